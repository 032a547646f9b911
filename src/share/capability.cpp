// The link text: formatting and the parser's ordered checks.
#include <charconv>

#include "share/share.hpp"
#include "util/clock.hpp"
#include "util/codec.hpp"

namespace velmora::share {

namespace {

std::vector<std::string_view> splitBar(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t bar = text.find('|', start);
    if (bar == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, bar - start));
    start = bar + 1;
  }
}

// Hexadecimal of either letter case decoding to exactly `n` bytes; the decoded bytes are wiped
// when they are not the result (a key must not linger in a failed parse).
std::optional<core::SecretBytes> decodeExact(std::string_view hex, std::size_t n) {
  auto raw = util::hexDecode(hex);
  if (!raw) return std::nullopt;
  if (raw->size() != n) {
    util::wipe(*raw);
    return std::nullopt;
  }
  return core::SecretBytes(std::move(*raw));
}

std::optional<std::int64_t> parseInt64(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    // One sign only: from_chars would take a "-" after it.
    if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  }
  std::int64_t v = 0;
  const char* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, v, 10);
  if (ec != std::errc() || p != end) return std::nullopt;
  return v;
}

}  // namespace

// Made at its final size, so no growing copy of the key is freed on the way; the key's own hex
// is wiped.
std::string formatCapability(const shareCapability& c) {
  const std::string vid = util::hexEncode(c.ShareVaultID);
  const std::string iid = util::hexEncode(c.ItemID);
  std::string key = util::hexEncode(c.Kchan.view());
  const std::string exp = std::to_string(c.ExpiresAt);
  std::string out;
  out.reserve(capabilityScheme.size() + c.Server.size() + vid.size() + iid.size() + c.Token.size() +
              key.size() + exp.size() + shareCapabilityFields - 1);
  out.append(capabilityScheme).append("|").append(c.Server).append("|").append(vid);
  out.append("|").append(iid).append("|").append(c.Token).append("|").append(key);
  out.append("|").append(exp);
  util::wipe(key);
  return out;
}

Result<shareCapability> parseCapability(std::string_view text, std::int64_t nowUnix) {
  const auto parts = splitBar(text);
  if (parts.size() != shareCapabilityFields || parts[0] != capabilityScheme)
    return std::unexpected(util::Error("invalid link format"));
  if (parts[1].empty())
    return std::unexpected(util::Error("invalid link format: empty server address"));
  if (!sync::checkServerScheme(parts[1]))
    return std::unexpected(util::Error("invalid link format: the server must be https://"));
  shareCapability c;
  c.Server = std::string(parts[1]);
  auto vid = decodeExact(parts[2], 16);
  if (!vid) return std::unexpected(util::Error("invalid link format: vault identifier"));
  std::copy(vid->data(), vid->data() + 16, c.ShareVaultID.begin());
  auto iid = decodeExact(parts[3], 16);
  if (!iid) return std::unexpected(util::Error("invalid link format: record identifier"));
  std::copy(iid->data(), iid->data() + 16, c.ItemID.begin());
  if (parts[4].empty()) return std::unexpected(util::Error("invalid link format: empty token"));
  c.Token = std::string(parts[4]);
  auto key = decodeExact(parts[5], 32);
  if (!key) return std::unexpected(util::Error("invalid link format: envelope key"));
  c.Kchan = std::move(*key);
  auto exp = parseInt64(parts[6]);
  if (!exp) return std::unexpected(util::Error("invalid link format: storage lifetime"));
  if (util::isExpired(*exp, nowUnix))
    return std::unexpected(util::Error("the envelope has expired"));
  c.ExpiresAt = *exp;
  return c;
}

Status checkShareToken(std::string_view token) {
  for (unsigned char ch : token)
    if (ch < 0x20 || ch == 0x7f || ch == '|')
      return std::unexpected(util::Error("failed to read the sync server response"));
  return {};
}

}  // namespace velmora::share
