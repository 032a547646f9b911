// Byte strings and secret bytes.
//
// `Bytes` is the plain owning byte string used across the code base; `ByteView` is a read-only
// view. `SecretBytes` owns key material: it is move-only and wipes its storage when it is
// destroyed, reassigned or cleared, so a key never outlives its owner in memory. Thread safety:
// none beyond a value type's; share a `SecretBytes` across threads only behind a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::util {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Zeroes memory in a way the optimiser cannot remove (OPENSSL_cleanse underneath).
void wipe(void* data, std::size_t len) noexcept;
inline void wipe(std::span<std::uint8_t> b) noexcept {
  wipe(b.data(), b.size());
}
inline void wipe(std::string& s) noexcept {
  wipe(s.data(), s.size());
}
// Zeroes the contents and then empties the container.
inline void wipeAndClear(Bytes& b) noexcept {
  wipe(b);
  b.clear();
}

// Moves `from` into `to` and leaves no copy behind: `to`'s old content is wiped first, and a short
// string, which lives inside the object and is copied rather than handed over by a move, is wiped
// where it was.
inline void moveWiping(std::string& to, std::string& from) noexcept {
  if (&to == &from) return;
  wipe(to);
  const char* before = from.data();
  const std::size_t n = from.size();
  to = std::move(from);
  if (to.data() != before) wipe(const_cast<char*>(before), n);
  from.clear();
}

// Compares two secrets in time that depends only on their lengths.
[[nodiscard]] bool constantTimeEqual(ByteView a, ByteView b) noexcept;

inline ByteView asBytes(std::string_view s) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view asChars(ByteView b) noexcept {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
inline Bytes toBytes(std::string_view s) {
  return Bytes(s.begin(), s.end());
}
inline Bytes toBytes(ByteView b) {
  return Bytes(b.begin(), b.end());
}

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t n) : b_(n, 0) {}
  // Takes ownership of `b`'s storage; `b` is left empty.
  explicit SecretBytes(Bytes&& b) noexcept : b_(std::move(b)) {}
  static SecretBytes copyOf(ByteView v) { return SecretBytes(Bytes(v.begin(), v.end())); }

  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& o) noexcept : b_(std::move(o.b_)) { o.b_.clear(); }
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    if (this != &o) {
      wipe(b_);
      b_ = std::move(o.b_);
      o.b_.clear();
    }
    return *this;
  }
  ~SecretBytes() { wipe(b_); }

  [[nodiscard]] SecretBytes clone() const { return copyOf(b_); }
  void clear() noexcept { wipeAndClear(b_); }

  std::uint8_t* data() noexcept { return b_.data(); }
  const std::uint8_t* data() const noexcept { return b_.data(); }
  std::size_t size() const noexcept { return b_.size(); }
  bool empty() const noexcept { return b_.empty(); }
  std::span<std::uint8_t> span() noexcept { return b_; }
  ByteView view() const noexcept { return b_; }
  operator ByteView() const noexcept { return b_; }
  std::uint8_t& operator[](std::size_t i) noexcept { return b_[i]; }
  std::uint8_t operator[](std::size_t i) const noexcept { return b_[i]; }

 private:
  Bytes b_;
};

}  // namespace velmora::util
