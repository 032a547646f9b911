// The vault core's coded error.
//
// Every vault operation returns `std::expected<T, core::Error>`; the code says what kind of failure
// it was (the desktop service and the front end act on it), the message is the complete text. Other
// layers convert a core error into a `util::Error` (implicitly) to wrap it; `CodeOf` of such a
// value still answers as long as no layer has put a prefix in front of it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "util/error.hpp"

namespace velmora::core {

enum ErrorCode : std::uint32_t {
  ErrCodeKdf = 0,
  ErrCodeHkdf = 1,
  ErrCodeAead = 2,
  ErrCodeUnlock = 3,
  ErrCodeLocked = 4,
  ErrCodeFormat = 5,
  ErrCodeUnknownItem = 6,
  ErrCodeCrypto = 7,
  ErrCodeIo = 8,     // reserved
  ErrCodeSerde = 9,  // reserved
  ErrCodeProtected = 10,
  ErrCodeMAC = 11,
};

struct Error {
  ErrorCode code;
  std::string msg;

  const std::string& text() const noexcept { return msg; }
  bool operator==(const Error&) const = default;
  operator util::Error() const { return util::Error::withCode(code, msg); }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline const Error ErrUnlock{ErrCodeUnlock, "unlock: wrong password or corrupted vault"};
inline const Error ErrLocked{ErrCodeLocked, "vault is locked"};
inline const Error ErrUnknownItem{ErrCodeUnknownItem, "item not found"};
inline const Error ErrProtectedItem{ErrCodeProtected,
                                    "the item is protected: an internal service record"};
// A record whose sealed form is larger than the sync server takes (util/record_limits.hpp).
inline const Error ErrRecordTooLarge{
    ErrCodeSerde,
    "the record is too large to sync: its encrypted form would exceed 192 KiB (remove fields or "
    "shorten them)"};
inline const Error errInternalKind{ErrCodeProtected,
                                   "the internal record kind is unavailable through ordinary CRUD"};

// A new error whose message is the printf-style expansion of `format`.
[[nodiscard]] Error NewError(ErrorCode code, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
[[nodiscard]] Error errKdf(const char* format, ...) __attribute__((format(printf, 1, 2)));
[[nodiscard]] Error errHkdf(const char* format, ...) __attribute__((format(printf, 1, 2)));
[[nodiscard]] Error errAead(const char* format, ...) __attribute__((format(printf, 1, 2)));
[[nodiscard]] Error errFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
[[nodiscard]] Error errCrypto(const char* format, ...) __attribute__((format(printf, 1, 2)));
[[nodiscard]] Error errMAC(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The code of the error value itself; an error that wraps a core error behind another layer's
// prefix has none.
[[nodiscard]] inline std::optional<ErrorCode> CodeOf(const Error& e) noexcept {
  return e.code;
}
[[nodiscard]] inline std::optional<ErrorCode> CodeOf(const util::Error& e) noexcept {
  if (auto c = e.code(); c && *c <= ErrCodeMAC) return static_cast<ErrorCode>(*c);
  return std::nullopt;
}

template <class E>
bool hasCode(const E& e, ErrorCode code) noexcept {
  auto c = CodeOf(e);
  return c && *c == code;
}
template <class E>
bool IsUnlock(const E& e) noexcept {
  return hasCode(e, ErrCodeUnlock);
}
template <class E>
bool IsLocked(const E& e) noexcept {
  return hasCode(e, ErrCodeLocked);
}
template <class E>
bool IsFormat(const E& e) noexcept {
  return hasCode(e, ErrCodeFormat);
}
template <class E>
bool IsProtected(const E& e) noexcept {
  return hasCode(e, ErrCodeProtected);
}
template <class E>
bool IsUnknownItem(const E& e) noexcept {
  return hasCode(e, ErrCodeUnknownItem);
}

}  // namespace velmora::core
