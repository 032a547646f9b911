/*
 * Builds coded errors from printf-style arguments: each public function hands its arguments and a
 * code to one shared formatter.
 */
#include "core/error.hpp"

#include <cstdarg>

#include "util/strfmt.hpp"

namespace velmora::core {
namespace {

Error vmake(ErrorCode code, const char* format, va_list ap) {
  return Error{code, util::vsprintf(format, ap)};
}

}  // namespace

// A variadic function cannot pass its `...` on, so each generated function opens its own va_list
// and must close it before returning; the error is built in between.
#define VELMORA_CORE_ERR_FN(name, code) \
  Error name(const char* format, ...) { \
    va_list ap;                         \
    va_start(ap, format);               \
    Error e = vmake(code, format, ap);  \
    va_end(ap);                         \
    return e;                           \
  }
VELMORA_CORE_ERR_FN(errKdf, ErrCodeKdf)
VELMORA_CORE_ERR_FN(errHkdf, ErrCodeHkdf)
VELMORA_CORE_ERR_FN(errAead, ErrCodeAead)
VELMORA_CORE_ERR_FN(errFormat, ErrCodeFormat)
VELMORA_CORE_ERR_FN(errCrypto, ErrCodeCrypto)
VELMORA_CORE_ERR_FN(errMAC, ErrCodeMAC)
#undef VELMORA_CORE_ERR_FN

Error NewError(ErrorCode code, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  Error e = vmake(code, format, ap);
  va_end(ap);
  return e;
}

}  // namespace velmora::core
