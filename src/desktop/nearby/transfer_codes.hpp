// Readers of the two device codes a camera may scan: the whole-vault hand-over code and the
// device pairing code. Both take the JSON object from the first "{" to the last "}" of the text,
// so a code may arrive wrapped in other text. Their refusal texts reach the user translated.
// Thread safety: pure functions. Ownership: the caller owns `pairingScan::Secret`.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "peers/peers.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"

namespace velmora::desktop {

inline constexpr int vaultQRVersion = 2;
inline constexpr std::size_t maxVaultAddrs = 8;

struct vaultQRPayload {
  int V = 0;
  std::string Kind;
  std::string Role;               // "give" or "take": the showing device's role
  std::vector<std::string> Addr;  // at most maxVaultAddrs
  std::string PIN;                // its form is checked by the caller
  std::string Name;
};

// Reads the JSON code and its typed form. A text that looks typed but whose checksum does not
// fit: "the code has a typo: check it and type it again".
[[nodiscard]] std::expected<vaultQRPayload, util::Error> parseVaultQR(std::string_view text);
// The compact code text, keys in the reader's order; "name" is left out when empty.
[[nodiscard]] std::string encodeVaultQR(const vaultQRPayload& p);

// The same code short enough to type (util/typed_code.hpp): the role, the port and the first
// address, and the whole 16-byte PIN, since the session's handshake is no PAKE and a shorter PIN
// could be guessed offline from a recorded handshake. Empty when the first address is no dotted
// IPv4 address with a port. `parseVaultQR` reads this form as well; the QR code and the copy
// button keep the long form, which names every address.
[[nodiscard]] std::string typedVaultCode(std::string_view role,
                                         const std::vector<std::string>& addrs, util::ByteView pin);

// The addresses of a scanned code that may be dialled: dotted IPv4 with a port of 1 to 65535, in
// the code's order. A code names whatever its maker wrote, so anything else is skipped rather than
// handed to the dialler. None left: "the code has no device address".
[[nodiscard]] std::expected<std::vector<std::string>, util::Error> dialableVaultAddrs(
    const std::vector<std::string>& addrs);

// One network interface as the address chooser sees it (injectable for tests).
struct netInterface {
  bool up = false;
  bool loopback = false;
  std::vector<std::string> ipv4;  // dotted addresses, in the system's order
};
// This device's interfaces, in the system's order; empty when they cannot be listed.
[[nodiscard]] std::vector<netInterface> listInterfaces();
// Up to maxVaultAddrs "ip:port" texts to announce: IPv4 only, no loopback, link-local or
// unspecified address, duplicates dropped, private addresses first (stable).
[[nodiscard]] std::vector<std::string> candidateAddrs(int port,
                                                      const std::vector<netInterface>& ifaces);
// 0 for a private (10/8, 172.16/12, 192.168/16) address, 1 for anything else.
[[nodiscard]] int addrRank(std::string_view addr);
// The port after the last colon, or 0 when it cannot be read.
[[nodiscard]] int portOfAddr(std::string_view addr);

// The pairing code's reader lives with the pairing invites; the code router reads through it.
using peers::errNotPairingCode;
using peers::pairingScan;
using peers::parsePairingQR;

}  // namespace velmora::desktop
