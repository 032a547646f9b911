// The one size rule for a record on its way to the sync server, shared by the vault core (which
// refuses to seal a larger record), the sync client (which never sends a larger put) and the sync
// server (whose body cap for a record put is exactly what the largest such record needs), so a
// record the app accepts is always one the server takes.
#pragma once

#include <cstddef>

namespace velmora::util {

// The sealed form of one record: nonce, encrypted record, tag.
inline constexpr std::size_t maxSealedRecordLen = 192 * 1024;

// The put body as the sync client writes it for the largest sealed record at the largest
// revision: {"ct":"<standard base64>","mac":"<44 characters>","rev":<up to 20 digits>}.
inline constexpr std::size_t base64Len(std::size_t n) {
  return (n + 2) / 3 * 4;
}
inline constexpr std::size_t maxRecordPutBody =
    sizeof(R"({"ct":")") - 1 + base64Len(maxSealedRecordLen) + sizeof(R"(","mac":")") - 1 + 44 +
    sizeof(R"(","rev":)") - 1 + 20 + sizeof("}") - 1;

}  // namespace velmora::util
