// Little-endian binary reader and writer shared by the vault file and the record codec. A byte
// string on the wire is a u64 length followed by that many bytes. The reader never reads past its
// input and never moves on a failure; lengths are checked against what is left before anything is
// allocated.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/error.hpp"
#include "util/bytes.hpp"

namespace velmora::core {

class binReader {
 public:
  explicit binReader(util::ByteView data) noexcept : data_(data) {}

  // The readers are inline: scans read a few dozen values from each of thousands of records.
  [[nodiscard]] Result<std::uint8_t> u8() {
    if (remaining() < 1) [[unlikely]]
      return std::unexpected(shortError());
    return data_[off_++];
  }
  [[nodiscard]] Result<std::uint32_t> u32() { return le<std::uint32_t>(); }
  [[nodiscard]] Result<std::uint64_t> u64() { return le<std::uint64_t>(); }
  // The next n bytes, as a view into the input.
  [[nodiscard]] Result<util::ByteView> fixedBytes(std::uint64_t n) {
    if (n > remaining()) [[unlikely]]
      return std::unexpected(tooLongError());
    auto out = data_.subspan(off_, static_cast<std::size_t>(n));
    off_ += static_cast<std::size_t>(n);
    return out;
  }
  // A u64 length, then that many bytes.
  [[nodiscard]] Result<util::ByteView> bytes() {
    // The common case in one check; anything short or too long takes the checked path.
    if (remaining() >= 8) [[likely]] {
      std::uint64_t n = 0;
      for (std::size_t i = 0; i < 8; ++i)
        n |= static_cast<std::uint64_t>(data_[off_ + i]) << (8 * i);
      if (n <= remaining() - 8) [[likely]] {
        auto out = data_.subspan(off_ + 8, static_cast<std::size_t>(n));
        off_ += 8 + static_cast<std::size_t>(n);
        return out;
      }
    }
    const std::size_t start = off_;
    auto n = u64();
    if (!n) [[unlikely]]
      return std::unexpected(n.error());
    auto b = fixedBytes(*n);
    if (!b) off_ = start;
    return b;
  }
  [[nodiscard]] Result<bool> boolean() {
    auto v = u8();
    if (!v) [[unlikely]]
      return std::unexpected(v.error());
    if (*v > 1) [[unlikely]] {
      --off_;
      return std::unexpected(invalidBool(*v));
    }
    return *v == 1;
  }
  // Copies exactly dest.size() bytes into dest.
  [[nodiscard]] Status fixed(std::span<std::uint8_t> dest);

  std::size_t offset() const noexcept { return off_; }
  std::size_t remaining() const noexcept { return data_.size() - off_; }

 private:
  template <class T>
  Result<T> le() {
    if (remaining() < sizeof(T)) [[unlikely]]
      return std::unexpected(shortError());
    T v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(data_[off_ + i]) << (8 * i);
    off_ += sizeof(T);
    return v;
  }
  [[nodiscard]] static Error shortError();
  [[nodiscard]] static Error tooLongError();
  [[nodiscard]] static Error invalidBool(std::uint8_t v);

  util::ByteView data_;
  std::size_t off_ = 0;
};

class binWriter {
 public:
  void fixed(util::ByteView b) { buf.insert(buf.end(), b.begin(), b.end()); }
  void u8(std::uint8_t v) { buf.push_back(v); }
  void u32(std::uint32_t v) { le(v, 4); }
  void u64(std::uint64_t v) { le(v, 8); }
  void bytes(util::ByteView b) {
    u64(b.size());
    fixed(b);
  }
  void str(std::string_view s) { bytes(util::asBytes(s)); }
  void boolean(bool v) { u8(v ? 1 : 0); }

  util::Bytes buf;

 private:
  void le(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) buf.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
};

}  // namespace velmora::core
