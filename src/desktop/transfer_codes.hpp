// Readers of the two device codes a camera may scan: the whole-vault hand-over code and the
// device pairing code. Both take the JSON object from the first "{" to the last "}" of the text,
// so a code may arrive wrapped in other text. Their refusal texts reach the user translated.
// Thread safety: pure functions. Ownership: the caller owns `pairingScan::Secret`.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "util/bytes.hpp"
#include "util/error.hpp"

namespace velmora::desktop {

inline constexpr int vaultQRVersion = 2;
inline constexpr std::size_t maxVaultAddrs = 8;
inline constexpr int pairingQRVersion = 1;

struct vaultQRPayload {
  int V = 0;
  std::string Kind;
  std::string Role;               // "give" or "take": the showing device's role
  std::vector<std::string> Addr;  // at most maxVaultAddrs
  std::string PIN;                // its form is checked by the caller
  std::string Name;
};

[[nodiscard]] std::expected<vaultQRPayload, util::Error> parseVaultQR(std::string_view text);

struct pairingScan {
  util::SecretBytes Secret;  // 32 bytes
  std::string Device;        // 32 hexadecimal characters, as written
  std::string Name;
  std::chrono::sys_seconds Expires{};
};

// Every refusal of a pairing code is, or wraps, this error.
[[nodiscard]] const util::Error& errNotPairingCode();

[[nodiscard]] std::expected<pairingScan, util::Error> parsePairingQR(std::string_view text);

}  // namespace velmora::desktop
