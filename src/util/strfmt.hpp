// Text formatting with Go's conventions: printf-style expansion, %q quoting (strconv.Quote), %x of
// bytes and %#x of integers. The error texts of the system are specified in these terms and the
// front end matches them by wording, so they must come out exactly.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/bytes.hpp"

namespace velmora::util {

// printf-style expansion into a std::string (checked by the compiler like printf).
[[nodiscard]] std::string sprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
[[nodiscard]] std::string vsprintf(const char* fmt, va_list ap)
    __attribute__((format(printf, 1, 0)));

// Go's strconv.Quote: a double-quoted string literal with Go escapes; invalid UTF-8 bytes become
// \x escapes, non-printable runes \u or \U escapes.
[[nodiscard]] std::string quote(std::string_view s);

// Go's %x of a byte string: lower-case hexadecimal, two digits a byte.
[[nodiscard]] std::string hexOf(ByteView b);
// Go's %#x of an unsigned integer: "0x" followed by lower-case hexadecimal without padding.
[[nodiscard]] std::string hexPrefixed(std::uint64_t v);

}  // namespace velmora::util
