// The explicit-address rule for addresses a person or a manifest names.
#include "http/http.hpp"
#include "util/trim.hpp"

namespace velmora::http {

// Trims and parses the text, then tests host, login and scheme in that order; the first rule
// broken decides the error.
std::expected<util::Url, util::Error> parseExplicitURL(std::string_view text) {
  const std::string_view t = util::trimSpace(text);
  // Input of spaces alone also ends here, as trimming empties it.
  if (t.empty())
    return std::unexpected(
        util::Error("no address given: network only by explicit action, with an explicit address"));
  auto u = util::Url::parse(t);
  if (!u) return std::unexpected(util::Error("address does not parse as a URL"));
  const std::string host = u->hostname();
  if (host.empty()) return std::unexpected(util::Error("address has no host"));
  if (u->user) return std::unexpected(util::Error("address must not contain a login and password"));
  // The scheme rule also weighs the host, which is known to be non-empty by now.
  if (auto c = checkExplicitScheme(u->scheme, host); !c) return std::unexpected(c.error());
  return std::move(*u);
}

}  // namespace velmora::http
