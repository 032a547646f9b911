#include "util/error.hpp"

#include <cctype>
#include <cstring>

namespace velmora::util {

Error osError(std::string_view op, std::string_view path, int errnum) {
  // Go's errno texts are the C library's with a lower-case first letter.
  char buf[256];
  const char* msg = strerror_r(errnum, buf, sizeof buf);
  std::string text(msg != nullptr ? msg : "unknown error");
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  std::string out(op);
  if (!path.empty()) {
    out += ' ';
    out += path;
  }
  return Error(out + ": " + text);
}

}  // namespace velmora::util
