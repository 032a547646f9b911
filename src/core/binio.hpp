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

  [[nodiscard]] Result<std::uint8_t> u8();
  [[nodiscard]] Result<std::uint32_t> u32();
  [[nodiscard]] Result<std::uint64_t> u64();
  // The next n bytes, as a view into the input.
  [[nodiscard]] Result<util::ByteView> fixedBytes(std::uint64_t n);
  // A u64 length, then that many bytes.
  [[nodiscard]] Result<util::ByteView> bytes();
  [[nodiscard]] Result<bool> boolean();
  // Copies exactly dest.size() bytes into dest.
  [[nodiscard]] Status fixed(std::span<std::uint8_t> dest);

  std::size_t offset() const noexcept { return off_; }
  std::size_t remaining() const noexcept { return data_.size() - off_; }

 private:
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
