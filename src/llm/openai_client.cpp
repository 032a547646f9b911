/*
 * Sends a neutral chat request to a chat-completions endpoint and turns the answer back into
 * neutral types with placeholder tokens restored. `Send` and `SendStream` check the request, build
 * the HTTP request through one helper and turn error statuses into upstream errors. `Send` then
 * decodes a whole body and restores the text of its choices; `SendStream` gives the answer to a
 * stream reader, which uses `streamFrame` to take a payload apart and holds the caller's writer.
 * Neither call changes the client's own members; the token store and approver come from the
 * caller.
 */
#include "llm/detail/adapter.hpp"
#include "llm/detail/wire.hpp"
#include "llm/openai.hpp"
#include "util/detail/utf8.hpp"
#include "util/strfmt.hpp"

namespace velmora::openai {

namespace {

using llm::detail::Json;
namespace w = llm::detail;
using llm::detail::wrapped;

// The error text carries only the status, while anything the provider wrote goes into `body`.
// Callers that have no cleaned error text to keep leave `body` empty.
ir::Error upstream(int status, std::string body = {}) {
  return ir::UpstreamError(util::sprintf("openai: upstream: status %d", status), status,
                           std::move(body));
}

// Optional settings are left out rather than sent with a default, so the provider applies its own.
// The `stream` argument decides the stream member, not `req.Stream`, so the caller must have
// checked that the two agree.
Json wireRequest(const ir::ChatRequest& req, bool stream) {
  Json o = Json::object();
  o["model"] = req.Model;
  Json msgs = Json::array();
  for (const auto& m : req.Messages) {
    Json x = Json::object();
    x["role"] = m.Role;
    x["content"] = m.Content;
    msgs.push_back(std::move(x));
  }
  o["messages"] = std::move(msgs);
  // Zero means not set and is omitted, but a temperature of 0 is a real choice: the next test asks
  // whether the optional holds a value, so 0.0 is still sent.
  if (req.MaxTokens > 0) o["max_tokens"] = req.MaxTokens;
  if (req.Temperature) o["temperature"] = *req.Temperature;
  if (stream) o["stream"] = true;
  return o;
}

// The provider request, ready to send; `op` is "send" or "stream".
std::expected<http::Request, ir::Error> build(const ir::ChatRequest& req, std::string_view base,
                                              std::string_view style, std::string_view key,
                                              bool stream) {
  const std::string op = stream ? "openai: stream: " : "openai: send: ";
  std::string body = w::encode(wireRequest(req, stream));
  // The base is joined as it stands, so it has to carry any version segment and should not end in
  // a slash.
  http::Request r = w::jsonPost(std::string(base) + "/chat/completions", std::move(body));
  // An empty style stands for the adapter's default, which is "bearer" here. An unknown style
  // fails at this point, before anything is sent.
  if (auto ok = ir::SetAuthHeader(r.headers, style.empty() ? "bearer" : style, key); !ok)
    return std::unexpected(wrapped(op, ok.error()));
  if (stream) r.headers.emplace_back("Accept", "text/event-stream");
  return r;
}

}  // namespace

namespace detail {

// Maps the members by hand and stops at the first one of the wrong shape. The results are read
// first and checked afterwards, so the order of the checks decides which error is reported.
// Missing choices, message or usage are accepted and leave the defaults of the neutral types, for
// example zero token counts.
std::expected<ir::ChatResponse, util::Error> decodeAnswer(std::string_view body) {
  auto doc = w::decode(body);
  if (!doc) return std::unexpected(doc.error());
  const Json& v = *doc;
  if (auto ok = w::wantObject(v, "Go value of type openai.wireResponse"); !ok)
    return std::unexpected(ok.error());
  ir::ChatResponse out;
  auto id = w::getString(v, "id");
  auto model = w::getString(v, "model");
  if (!id) return std::unexpected(id.error());
  if (!model) return std::unexpected(model.error());
  out.ID = std::move(*id);
  out.Model = std::move(*model);
  auto choices = w::getArray(v, "choices");
  if (!choices) return std::unexpected(choices.error());
  // A null pointer means there is no array to read; the answer then has no choices and is not an
  // error.
  if (*choices != nullptr) {
    for (const Json& c : **choices) {
      if (auto ok = w::wantObject(c, "Go struct field wireResponse.choices"); !ok)
        return std::unexpected(ok.error());
      ir::ChatChoice ch;
      auto index = w::getInt(c, "index");
      auto finish = w::getString(c, "finish_reason");
      auto msg = w::getObject(c, "message");
      if (!index) return std::unexpected(index.error());
      if (!finish) return std::unexpected(finish.error());
      if (!msg) return std::unexpected(msg.error());
      ch.Index = *index;
      ch.FinishReason = std::move(*finish);
      if (*msg != nullptr) {
        auto role = w::getString(**msg, "role");
        auto content = w::getString(**msg, "content");
        if (!role) return std::unexpected(role.error());
        if (!content) return std::unexpected(content.error());
        ch.Message = {std::move(*role), std::move(*content)};
      }
      out.Choices.push_back(std::move(ch));
    }
  }
  auto usage = w::getObject(v, "usage");
  if (!usage) return std::unexpected(usage.error());
  if (*usage != nullptr) {
    auto p = w::getInt(**usage, "prompt_tokens");
    auto c = w::getInt(**usage, "completion_tokens");
    auto t = w::getInt(**usage, "total_tokens");
    if (!p) return std::unexpected(p.error());
    if (!c) return std::unexpected(c.error());
    if (!t) return std::unexpected(t.error());
    // The braces fill `CompletionUsage` by position: prompt, completion, total. Reordering its
    // fields would silently swap the counts.
    out.Usage = {*p, *c, *t};
  }
  return out;
}

// Returns true when the payload is the end marker and false when the stream goes on. Malformed
// payloads are reported through `reader.frameError`, while an error from `reader.text` is already
// an `ir::Error` and is passed on unchanged.
std::expected<bool, ir::Error> streamFrame(std::string_view payload, w::StreamReader& reader) {
  // The marker is not a JSON object, so it has to be caught before decoding.
  if (payload == "[DONE]") return true;
  auto doc = w::decode(payload);
  if (!doc) return std::unexpected(reader.frameError(doc.error()));
  auto frameErr = [&](const util::Error& e) { return std::unexpected(reader.frameError(e)); };
  if (auto ok = w::wantObject(*doc, "Go value of type openai.wireStreamChunk"); !ok)
    return frameErr(ok.error());
  auto choices = w::getArray(*doc, "choices");
  if (!choices) return frameErr(choices.error());
  if (*choices == nullptr) return false;
  for (const Json& c : **choices) {
    if (auto ok = w::wantObject(c, "Go struct field wireStreamChunk.choices"); !ok)
      return frameErr(ok.error());
    auto index = w::getInt(c, "index");
    auto finish = w::getString(c, "finish_reason");
    auto delta = w::getObject(c, "delta");
    if (!index) return frameErr(index.error());
    if (!finish) return frameErr(finish.error());
    if (!delta) return frameErr(delta.error());
    std::string content;
    if (*delta != nullptr) {
      auto t = w::getString(**delta, "content");
      if (!t) return frameErr(t.error());
      content = std::move(*t);
    }
    // The reason is recorded before the text is handed over. A choice with finish_reason "stop"
    // and no delta records "stop" and then passes empty text; a choice without a reason leaves the
    // recorded one alone.
    if (!finish->empty()) reader.finishReason(*finish);
    auto sent = reader.text(*index, content);
    // Wiped before the result is looked at, so the copy is cleared on failure as well.
    util::wipe(content);
    if (!sent) return std::unexpected(sent.error());
  }
  return false;
}

}  // namespace detail

// One shared instance, built on first use, which callers can hand to `ir::Error::is`.
const util::Error& ErrStreamingUnsupported() {
  static const util::Error e("openai: the method does not support streaming");
  return e;
}

std::string sanitizeErrorBody(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  bool inBad = false;
  for (std::size_t i = 0; i < body.size();) {
    const auto c = static_cast<unsigned char>(body[i]);
    if (c < 0x80) {
      inBad = false;
      out.push_back((c < 0x20 && c != '\n' && c != '\r' && c != '\t') || c == 0x7F ? '?' : char(c));
      ++i;
      continue;
    }
    const auto [r, n] = util::detail::decodeRune(body, i);
    // A length of zero marks an invalid sequence. Advancing by a single byte lets decoding resume
    // at the next valid character, and `inBad` keeps the rest of the run from adding more marks.
    if (n == 0) {
      if (!inBad) out.push_back('?');
      inBad = true;
      ++i;
      continue;
    }
    (void)r;
    inBad = false;
    out.append(body.substr(i, n));
    i += n;
  }
  return out;
}

Client::Client(std::string baseURL, std::string apiKey, std::string authStyle,
               std::shared_ptr<const llm::ProviderClient> http)
    : baseURL_(std::move(baseURL)),
      apiKey_(std::move(apiKey)),
      authStyle_(std::move(authStyle)),
      http_(http ? std::move(http) : llm::defaultProviderClient()) {}

Client NewClientAuth(std::string baseURL, std::string apiKey, std::string authStyle,
                     std::shared_ptr<const llm::ProviderClient> http) {
  // Only this factory fills in the default address; the constructor stores an empty base as given.
  // A null HTTP client is replaced in the constructor, so both ways of building a client cover
  // that case.
  if (baseURL.empty()) baseURL = DefaultBaseURL;
  return Client(std::move(baseURL), std::move(apiKey), std::move(authStyle), std::move(http));
}

std::expected<ir::ChatResponse, ir::Error> Client::Send(const util::Context& ctx,
                                                        const ir::ChatRequest& req,
                                                        redact::TokenStore& store,
                                                        redact::Approver& approver) const {
  if (auto refused = w::checkWholeRequest("openai", req, ErrStreamingUnsupported()))
    return std::unexpected(std::move(*refused));
  auto r = build(req, baseURL_, authStyle_, apiKey_, false);
  if (!r) return std::unexpected(r.error());
  auto answer = w::sendWhole(*http_, *r, ctx);
  if (!answer) {
    // A transport error goes back untouched because wrapping passes on only `err`, and the caller
    // needs the kind and the time-out flag.
    if (answer.error().kind == ir::ErrorKind::Transport) return std::unexpected(answer.error());
    return std::unexpected(
        wrapped("openai: send: reading the upstream response: ", answer.error().err));
  }
  if (!w::isSuccess(answer->status)) {
    // The cut at 512 bytes may split a multi-byte character; the cleaning step turns the leftover
    // bytes into one "?".
    const std::string_view start = std::string_view(answer->body).substr(0, maxErrorBody);
    return std::unexpected(upstream(static_cast<int>(answer->status), sanitizeErrorBody(start)));
  }
  // This must come before decoding, since a body holding just an error object could otherwise
  // decode as an answer without choices. A code of 429 is reported as 429, and an envelope without
  // a code (0) as 502.
  if (auto code = ir::DetectErrorEnvelope(answer->body))
    return std::unexpected(upstream(ir::EnvelopeStatus(*code)));
  auto decoded = detail::decodeAnswer(answer->body);
  // The decoded answer owns its strings, so the raw body can be wiped here, whether or not
  // decoding succeeded.
  util::wipe(answer->body);
  if (!decoded)
    return std::unexpected(
        wrapped("openai: send: parsing the upstream response: ", decoded.error()));
  for (auto& c : decoded->Choices) {
    auto restored = redact::Restore(ctx, util::asBytes(c.Message.Content), store, approver);
    // The tokenised text is wiped before the error check, then replaced by a copy of the restored
    // bytes, whose own buffer is wiped in turn. One failed choice fails the whole answer.
    util::wipe(c.Message.Content);
    if (!restored) return std::unexpected(wrapped("openai: send: restore: ", restored.error()));
    c.Message.Content.assign(util::asChars(*restored));
    util::wipeAndClear(*restored);
  }
  // `decoded` carries a different error type than the return value, so the response itself is
  // moved out.
  return std::move(*decoded);
}

std::expected<void, ir::Error> Client::SendStream(const util::Context& ctx,
                                                  const ir::ChatRequest& req,
                                                  redact::TokenStore& store,
                                                  redact::Approver& approver,
                                                  ir::StreamWriter& out) const {
  if (auto ok = req.Validate(); !ok)
    return std::unexpected(wrapped("openai: stream: invalid IR request: ", ok.error()));
  // The sentinel is wrapped along with its text, so callers can test for it instead of comparing
  // strings.
  if (!req.Stream)
    return std::unexpected(ir::Error(util::Error::wrapText(
        "openai: stream: " + ErrStreamingUnsupported().text() + " (Send required)",
        ErrStreamingUnsupported())));
  auto r = build(req, baseURL_, authStyle_, apiKey_, true);
  if (!r) return std::unexpected(r.error());
  w::StreamReader reader("openai", ctx, store, approver, out, detail::streamFrame);
  reader.requireEnd();  // "data: [DONE]"
  w::StreamRules rules;
  // The same 512-byte limit and cleaning as in `Send`, so both paths report an error answer alike.
  rules.keepErrorBody = maxErrorBody;
  rules.statusError = [](int status, std::string_view start) {
    return upstream(status, sanitizeErrorBody(start));
  };
  rules.notAStream = [](int status) { return upstream(status); };
  return w::runStream(*http_, *r, ctx, reader, rules);
}

}  // namespace velmora::openai
