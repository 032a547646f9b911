// The placeholder token: its TYPE text, its HASH, and how much of a text's end may still become
// one.
#include <openssl/evp.h>

#include "redact/redact.hpp"
#include "util/strfmt.hpp"

namespace velmora::redact {

const util::Error& ErrBlocked() {
  static const util::Error e("redact: a blocking secret was found");
  return e;
}

const util::Error& ErrUnclosedToken() {
  static const util::Error e("redact: unclosed token at the end of the stream");
  return e;
}

const util::Error& ErrNoFreeHash() {
  static const util::Error e("redact: every short hash of the new token id is taken");
  return e;
}

namespace detail {

namespace {
constexpr std::string_view open = "{{";
constexpr std::string_view magic = "VELMORA:";
constexpr std::size_t maxTokenTypeLen = 32;
constexpr std::size_t maxTokenHashLen = 64;
constexpr std::size_t maxHoldBytes = 128;

bool typeByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool hashByte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}
}  // namespace

Digest sha256(ByteView b) {
  Digest d{};
  unsigned int n = 0;
  // SHA-256 of an in-memory buffer cannot fail short of memory exhaustion.
  if (EVP_Digest(b.data(), b.size(), d.data(), &n, EVP_sha256(), nullptr) != 1) std::abort();
  return d;
}

std::string tokenType(std::string_view findingType) {
  if (findingType.starts_with(scanner::TypeCustomPrefix)) return "CUSTOM";
  std::string out(findingType);
  for (char& c : out) {
    if (c == '-') c = '_';
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::optional<std::string> shortHash(const core::ID& id,
                                     const std::set<std::string, std::less<>>& taken) {
  const std::string full = util::hexOf(sha256(id));
  for (std::size_t n = shortHashMinLen; n <= full.size(); ++n) {
    std::string h = full.substr(0, n);
    if (!taken.contains(h)) return h;
  }
  return std::nullopt;
}

prefixKind classifyPrefix(std::string_view s) {
  if (!s.starts_with(open)) return prefixNone;
  std::string_view rest = s.substr(open.size());
  if (rest.size() < magic.size()) return magic.starts_with(rest) ? prefixPartial : prefixNone;
  if (!rest.starts_with(magic)) return prefixNone;
  rest.remove_prefix(magic.size());

  std::size_t t = 0;
  while (t < rest.size() && t <= maxTokenTypeLen && typeByte(rest[t])) ++t;
  if (t > maxTokenTypeLen) return prefixNone;
  if (t == rest.size()) return prefixPartial;
  if (t == 0 || rest[t] != ':') return prefixNone;
  rest.remove_prefix(t + 1);

  std::size_t h = 0;
  while (h < rest.size() && h <= maxTokenHashLen && hashByte(rest[h])) ++h;
  if (h > maxTokenHashLen) return prefixNone;
  if (h == rest.size()) return prefixPartial;
  if (h < shortHashMinLen || rest[h] != '}') return prefixNone;
  rest.remove_prefix(h);

  if (rest == "}") return prefixPartial;
  if (rest == "}}") return prefixComplete;
  return prefixNone;
}

std::size_t holdFrom(std::string_view buf) {
  const std::size_t n = buf.size();
  std::size_t hold = n;
  const std::size_t from = n > maxHoldBytes + 1 ? n - (maxHoldBytes + 1) : 0;
  for (std::size_t i = from; i + 1 < n; ++i) {
    if (buf[i] == '{' && buf[i + 1] == '{' && classifyPrefix(buf.substr(i)) == prefixPartial) {
      // A "{" right before the token decides whether it is restored; keep it with the token so
      // a stream ends up exactly as the whole text would.
      hold = (i > 0 && buf[i - 1] == '{') ? i - 1 : i;
      break;
    }
  }
  if (n > 0 && buf[n - 1] == '{' && (n == 1 || buf[n - 2] != '{')) hold = std::min(hold, n - 1);
  return hold;
}

}  // namespace detail
}  // namespace velmora::redact
