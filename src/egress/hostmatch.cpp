#include <optional>

#include "egress/egress.hpp"
#include "egress/text.hpp"
#include "util/url.hpp"

namespace velmora::hostmatch {

namespace {

std::optional<util::Url> withHTTPS(std::string_view text) {
  auto u = util::Url::parse("https://" + std::string(text));
  if (!u) return std::nullopt;
  return std::move(*u);
}

}  // namespace

std::string Normalize(std::string_view text) {
  const std::string_view s = egress::detail::trimSpace(text);
  if (s.empty()) return {};
  bool schemeAdded = false;
  std::optional<util::Url> u;
  if (auto parsed = util::Url::parse(s);
      parsed && !(parsed->scheme.empty() && parsed->host.empty()))
    u = std::move(*parsed);
  if (!u) {
    // A bare host, perhaps with a path.
    u = withHTTPS(s);
    if (!u) return {};
    schemeAdded = true;
  }
  if (!u->scheme.empty() && u->host.empty()) {
    // "name:port" reads as a scheme with an opaque rest; only a dotted name can be a host here.
    if (u->scheme.find('.') == std::string::npos) return {};
    u = withHTTPS(s);
    if (!u) return {};
    schemeAdded = true;
  }
  if (u->scheme != "http" && u->scheme != "https") return {};
  // "user@host" without a scheme is more likely an e-mail address than a URL.
  if (schemeAdded && u->user) return {};
  std::string_view h;
  const std::string name = egress::detail::lower(u->hostname());
  h = name;
  if (h.starts_with("www.")) h.remove_prefix(4);
  return std::string(egress::detail::dropTrailingDot(h));
}

}  // namespace velmora::hostmatch
