/*
 * Holds the provider-neutral rules around a chat call: checking a request, setting the credential
 * header, building the two kinds of upstream error and spotting an error sent as a JSON body.
 * DetectErrorEnvelope() finds such a body and gives its code, which EnvelopeStatus() can turn into
 * an HTTP status. The functions share no mutable state.
 */
#include "llm/ir.hpp"

#include <algorithm>
#include <charconv>

#include "llm/detail/wire.hpp"
#include "util/strfmt.hpp"

namespace velmora::ir {

using llm::detail::equalFold;
using llm::detail::Json;

// Stops at the first problem found. Roles are compared exactly, so "User" is refused. MaxTokens
// may be 0.
std::expected<void, util::Error> ChatRequest::Validate() const {
  if (Messages.empty()) return std::unexpected(util::Error("ir: empty Messages"));
  for (std::size_t i = 0; i < Messages.size(); ++i) {
    const auto& r = Messages[i].Role;
    if (r != RoleUser && r != RoleSystem && r != RoleAssistant)
      return std::unexpected(util::Error(
          util::sprintf("ir: messages[%zu]: unknown role %s", i, util::quote(r).c_str())));
  }
  if (MaxTokens < 0) return std::unexpected(util::Error("ir: MaxTokens cannot be negative"));
  return {};
}

Error UpstreamTransportError(const util::Error& cause) {
  Error e(util::Error::wrapText("ir: the provider is unreachable", cause));
  e.kind = ErrorKind::Transport;
  // A deadline can show up as the context's own error or as the HTTP layer's, so either one marks
  // the failure as a timeout.
  e.timeout = cause.is(util::errDeadlineExceeded()) || cause.is(http::ErrTimeout());
  return e;
}

Error UpstreamError(std::string text, int status, std::string body) {
  Error e{util::Error(std::move(text))};
  e.kind = ErrorKind::Upstream;
  e.status = status;
  e.body = std::move(body);
  return e;
}

bool AuthStyleKnown(std::string_view style) {
  return style.empty() ||
         std::find(std::begin(AuthStyles), std::end(AuthStyles), style) != std::end(AuthStyles);
}

// Sets the credential for one style. The style is looked up before anything is erased, so an
// unknown style leaves the headers as they were. With "bearer" an empty key adds no header, while
// the other styles add theirs with an empty value.
std::expected<void, util::Error> SetAuthHeader(http::Headers& headers, std::string_view style,
                                               std::string_view apiKey) {
  struct Rule {
    std::string_view style, header;
  };
  static constexpr Rule rules[] = {{"bearer", "Authorization"},
                                   {"x-api-key", "X-Api-Key"},
                                   {"x-goog-api-key", "X-Goog-Api-Key"}};
  const Rule* chosen = nullptr;
  for (const auto& r : rules)
    if (r.style == style) chosen = &r;
  if (chosen == nullptr)
    return std::unexpected(util::Error("ir: unknown auth style " + util::quote(style)));
  // Every credential header goes, the chosen one included, so that exactly one kind leaves.
  std::erase_if(headers, [](const auto& h) {
    return std::any_of(std::begin(rules), std::end(rules),
                       [&](const Rule& r) { return equalFold(h.first, r.header); });
  });
  if (chosen->style == "bearer") {
    if (!apiKey.empty()) headers.emplace_back("Authorization", "Bearer " + std::string(apiKey));
  } else {
    headers.emplace_back(std::string(chosen->header), std::string(apiKey));
  }
  return {};
}

namespace {

// The grammar of a JSON number (what Go's json.Number accepts inside a string).
bool isJsonNumber(std::string_view s) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > from;
  };
  if (i < s.size() && s[i] == '-') ++i;
  // A leading zero must stand alone: for "012" the scan stops after the 0 and the final length
  // check fails.
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

// The whole text must be consumed and fit into 64 bits. "-7" gives -7; "1.5" and "1e3" stop early
// and give nothing, as does a number too large for the type.
std::optional<std::int64_t> parseInt64(std::string_view s) {
  std::int64_t v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// Returns the error code if the body looks like an error, 0 if it is one without a usable code,
// and nothing otherwise. {"code":"401","msg":"bad key"} gives 401, {"type":"error"} gives 0 and
// {"code":0,"msg":"ok"} gives nothing.
std::optional<std::int64_t> DetectErrorEnvelope(std::string_view body) {
  const std::string trimmed = llm::detail::trimSpace(body);
  if (trimmed.empty() || trimmed.front() != '{') return std::nullopt;
  auto doc = util::jsonParse(trimmed);
  if (!doc || !doc->is_object()) return std::nullopt;
  const Json& o = *doc;
  const auto m = [&](std::string_view n) { return llm::detail::member(o, n); };

  // "code": a number or a text holding one; its decimal integer value when it has one.
  bool hasCode = false;
  // Kept apart from hasCode: a code such as 1.5, or one above INT64_MAX, is present but has no
  // value here.
  std::optional<std::int64_t> code;
  if (const Json* c = m("code"); c != nullptr && !c->is_null()) {
    hasCode = true;
    if (c->is_number_integer()) {
      if (c->is_number_unsigned()) {
        if (c->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
          code = static_cast<std::int64_t>(c->get<std::uint64_t>());
      } else {
        code = c->get<std::int64_t>();
      }
    } else if (c->is_number_float()) {
      // A fraction or an exponent: a number, but not a decimal integer.
    } else if (c->is_string()) {
      const auto& s = c->get_ref<const std::string&>();
      if (!isJsonNumber(s)) return std::nullopt;
      code = parseInt64(s);
    } else {
      return std::nullopt;
    }
  }
  std::string msg, type;
  for (auto [name, out] : {std::pair{"msg", &msg}, std::pair{"type", &type}}) {
    const Json* v = m(name);
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_string()) return std::nullopt;
    *out = v->get<std::string>();
  }
  // Any of these members, even a null one, marks the body as an ordinary answer and outweighs an
  // error member.
  if (m("choices") != nullptr || m("content") != nullptr || m("id") != nullptr) return std::nullopt;
  const Json* err = m("error");
  if (type == "error" || (err != nullptr && !err->is_null())) return code.value_or(0);
  if (hasCode && !msg.empty()) {
    if (!code) return std::nullopt;
    // Bodies with a code and a message also report success, so 0 and 200 to 299 are not errors.
    if (*code == 0 || (*code >= 200 && *code <= 299)) return std::nullopt;
    return *code;
  }
  return std::nullopt;
}

// Keeps codes that can be an HTTP status and maps the rest to 502: 429 stays 429, while 0 and 1002
// become 502.
int EnvelopeStatus(std::int64_t code) {
  return code >= 100 && code <= 599 ? static_cast<int>(code) : 502;
}

}  // namespace velmora::ir
