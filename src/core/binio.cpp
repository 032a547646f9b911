#include "core/binio.hpp"

#include <algorithm>

namespace velmora::core {
namespace {
const Error kShort{ErrCodeFormat, "unexpected end of data"};
const Error kTooLong{ErrCodeFormat, "length exceeds the available data"};
}  // namespace

Result<std::uint8_t> binReader::u8() {
  if (remaining() < 1) return std::unexpected(kShort);
  return data_[off_++];
}

Result<std::uint32_t> binReader::u32() {
  if (remaining() < 4) return std::unexpected(kShort);
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(data_[off_ + i]) << (8 * i);
  off_ += 4;
  return v;
}

Result<std::uint64_t> binReader::u64() {
  if (remaining() < 8) return std::unexpected(kShort);
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(data_[off_ + i]) << (8 * i);
  off_ += 8;
  return v;
}

Result<util::ByteView> binReader::fixedBytes(std::uint64_t n) {
  if (n > remaining()) return std::unexpected(kTooLong);
  auto out = data_.subspan(off_, static_cast<std::size_t>(n));
  off_ += static_cast<std::size_t>(n);
  return out;
}

Result<util::ByteView> binReader::bytes() {
  const std::size_t start = off_;
  auto n = u64();
  if (!n) return std::unexpected(n.error());
  auto b = fixedBytes(*n);
  if (!b) off_ = start;
  return b;
}

Result<bool> binReader::boolean() {
  auto v = u8();
  if (!v) return std::unexpected(v.error());
  if (*v > 1) {
    --off_;
    return std::unexpected(errFormat("invalid bool: %d", *v));
  }
  return *v == 1;
}

Status binReader::fixed(std::span<std::uint8_t> dest) {
  auto b = fixedBytes(dest.size());
  if (!b) return std::unexpected(b.error());
  std::copy(b->begin(), b->end(), dest.begin());
  return {};
}

}  // namespace velmora::core
