// A URI reader with the rules of Go's net/url Parse, as far as otpauth links need them: the same
// inputs are refused (control bytes, bad percent escapes, bad ports, characters a host may not
// hold, bad user info), and path, host and query come out percent-decoded the same way. Internal to
// the package.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::desktop::detail {

struct Uri {
  std::string scheme;    // lower case
  std::string opaque;    // for "scheme:rest" without a slash
  std::string host;      // decoded, port included
  std::string path;      // decoded
  std::string rawQuery;  // as written
};

// Nothing on any input Go's url.Parse refuses.
[[nodiscard]] std::optional<Uri> parseUri(std::string_view raw);

// Go's url.ParseQuery, keeping what decodes and dropping what does not (as URL.Query does).
[[nodiscard]] std::map<std::string, std::vector<std::string>> parseQuery(std::string_view q);

}  // namespace velmora::desktop::detail
