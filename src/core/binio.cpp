/*
 * Holds the out-of-line parts of the binary reader: its error values and the read that copies into
 * a caller's buffer.
 */
#include "core/binio.hpp"

#include <algorithm>

namespace velmora::core {
namespace {
const Error kShort{ErrCodeFormat, "unexpected end of data"};
const Error kTooLong{ErrCodeFormat, "length exceeds the available data"};
}  // namespace

Error binReader::shortError() {
  return kShort;
}
Error binReader::tooLongError() {
  return kTooLong;
}
Error binReader::invalidBool(std::uint8_t v) {
  return errFormat("invalid bool: %d", v);
}

Status binReader::fixed(std::span<std::uint8_t> dest) {
  // A short input fails here before anything is copied, so dest stays untouched.
  auto b = fixedBytes(dest.size());
  if (!b) return std::unexpected(b.error());
  std::copy(b->begin(), b->end(), dest.begin());
  return {};
}

}  // namespace velmora::core
