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

[[nodiscard]] std::expected<vaultQRPayload, util::Error> parseVaultQR(std::string_view text);

// The pairing code's reader lives with the pairing invites; the code router reads through it.
using peers::errNotPairingCode;
using peers::pairingScan;
using peers::parsePairingQR;

}  // namespace velmora::desktop
