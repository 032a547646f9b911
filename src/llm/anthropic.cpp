/*
 * Turns a chat request into a POST to the Anthropic messages API and brings the answer back with
 * placeholder tokens restored. `Send` and `SendStream` check the request, then share `build`,
 * which relies on `buildMessages` to arrange the conversation. A whole answer passes through
 * `decodeAnswer` and then `redact::Restore`; a streamed one passes through `runStream`, with
 * `streamFrame` interpreting each event for the reader. Both methods are const and keep their
 * working state in locals.
 */
#include "llm/anthropic.hpp"

#include "llm/detail/adapter.hpp"
#include "llm/detail/wire.hpp"
#include "util/strfmt.hpp"

namespace velmora::anthropic {

namespace {

using llm::detail::Json;
namespace w = llm::detail;
using llm::detail::wrapped;

constexpr std::string_view kVersion = "2023-06-01";

// The one error for a refused whole answer, a refused stream and a 2xx answer that is no stream.
// It carries the number alone, as in "anthropic: upstream status 529", and none of the provider's
// text.
ir::Error upstream(int status) {
  return ir::UpstreamError(util::sprintf("anthropic: upstream status %d", status), status);
}

// `stream` changes three things: the body's flag, the Accept header and the prefix of a credential
// error. Message order errors come back without a prefix.
std::expected<http::Request, ir::Error> build(const ir::ChatRequest& req, std::string_view base,
                                              std::string_view style, std::string_view key,
                                              bool stream) {
  auto built = detail::buildMessages(req.Messages);
  if (!built) return std::unexpected(ir::Error(built.error()));
  Json o = Json::object();
  o["model"] = req.Model;
  // The API requires this field, so it is sent even when the request leaves it at zero or below.
  o["max_tokens"] = req.MaxTokens > 0 ? req.MaxTokens : DefaultMaxTokens;
  // The API takes system text as a top-level field, not as a message role.
  if (!built->system.empty()) o["system"] = built->system;
  // Tests for presence, not value, so an explicit temperature of 0 is still sent.
  if (req.Temperature) o["temperature"] = *req.Temperature;
  Json msgs = Json::array();
  for (const auto& m : built->messages) {
    Json x = Json::object();
    x["role"] = m.Role;
    x["content"] = m.Content;
    msgs.push_back(std::move(x));
  }
  o["messages"] = std::move(msgs);
  if (stream) o["stream"] = true;
  http::Request r = w::jsonPost(w::trimTrailingSlashes(base) + "/v1/messages", w::encode(o));
  r.headers.emplace_back("anthropic-version", std::string(kVersion));
  if (auto ok = ir::SetAuthHeader(r.headers, style.empty() ? "x-api-key" : style, key); !ok)
    return std::unexpected(
        wrapped(stream ? "anthropic: stream: " : "anthropic: send: ", ok.error()));
  if (stream) r.headers.emplace_back("Accept", "text/event-stream");
  return r;
}

// Puts the answer's text in `text` and leaves the choice's content empty, so that unrestored text
// never sits in the response. Blocks are appended to `text`, so the caller must pass it empty.
std::expected<ir::ChatResponse, util::Error> decodeAnswer(std::string_view body,
                                                          std::string& text) {
  auto doc = w::decode(body);
  if (!doc) return std::unexpected(doc.error());
  const Json& v = *doc;
  if (auto ok = w::wantObject(v, "Go value of type anthropic.wireMessagesResponse"); !ok)
    return std::unexpected(ok.error());
  ir::ChatResponse out;
  auto id = w::getString(v, "id");
  auto model = w::getString(v, "model");
  auto stop = w::getString(v, "stop_reason");
  auto content = w::getArray(v, "content");
  auto usage = w::getObject(v, "usage");
  for (const auto* e : {&id, &model, &stop})
    if (!*e) return std::unexpected(e->error());
  if (!content) return std::unexpected(content.error());
  if (!usage) return std::unexpected(usage.error());
  out.ID = std::move(*id);
  out.Model = std::move(*model);
  // A null pointer here is not an error: the answer then has one choice with no text.
  if (*content != nullptr) {
    for (const Json& block : **content) {
      if (auto ok = w::wantObject(block, "Go struct field wireMessagesResponse.content"); !ok)
        return std::unexpected(ok.error());
      auto type = w::getString(block, "type");
      auto t = w::getString(block, "text");
      if (!type) return std::unexpected(type.error());
      if (!t) return std::unexpected(t.error());
      // Text blocks join without a separator, "Hel" and "lo" giving "Hello"; blocks of other types
      // add nothing.
      if (*type == "text") text += *t;
      util::wipe(*t);
    }
  }
  std::int64_t in = 0, outTokens = 0;
  // Without a usage object both counts stay 0.
  if (*usage != nullptr) {
    auto i = w::getInt(**usage, "input_tokens");
    auto o = w::getInt(**usage, "output_tokens");
    if (!i) return std::unexpected(i.error());
    if (!o) return std::unexpected(o.error());
    in = *i;
    outTokens = *o;
  }
  // Exactly one choice is made, even for an empty answer; `Send` relies on it when it writes to
  // `Choices[0]`.
  out.Choices.push_back({0, {std::string(ir::RoleAssistant), {}}, detail::mapStopReason(*stop)});
  // The total is computed here from the two counts: 12 in and 30 out give 42.
  out.Usage = {in, outTokens, in + outTokens};
  return out;
}

}  // namespace

namespace detail {
// Handles one event: true means the message is complete, false means read on. The shared fields
// are type-checked before the event type is looked at, so a malformed field fails the stream even
// on an event that would be ignored.
std::expected<bool, ir::Error> streamFrame(std::string_view payload, w::StreamReader& reader) {
  auto doc = w::decode(payload);
  if (!doc) return std::unexpected(reader.frameError(doc.error()));
  const auto bad = [&](const util::Error& e) { return std::unexpected(reader.frameError(e)); };
  if (auto ok = w::wantObject(*doc, "Go value of type anthropic.wireStreamEvent"); !ok)
    return bad(ok.error());
  auto type = w::getString(*doc, "type");
  auto index = w::getInt(*doc, "index");
  auto delta = w::getObject(*doc, "delta");
  if (!type) return bad(type.error());
  if (!index) return bad(index.error());
  if (!delta) return bad(delta.error());
  std::string text, stop;
  // One delta object serves two events: `text` belongs to content_block_delta, `stop_reason` to
  // message_delta. Both are read here and the branches below use the one they need.
  if (*delta != nullptr) {
    auto dt = w::getString(**delta, "type");
    auto t = w::getString(**delta, "text");
    auto s = w::getString(**delta, "stop_reason");
    if (!dt) return bad(dt.error());
    if (!t) return bad(t.error());
    if (!s) return bad(s.error());
    text = std::move(*t);
    stop = std::move(*s);
  }
  if (*type == "content_block_delta") {
    auto ok = reader.text(*index, text);
    // Wiped before the result is checked, so success and failure both clear the local copy.
    util::wipe(text);
    if (!ok) return std::unexpected(ok.error());
  } else if (*type == "message_delta") {
    // A message_delta without a stop reason reports nothing, so an empty reason is not passed on.
    if (!stop.empty()) reader.finishReason(detail::mapStopReason(stop));
  } else if (*type == "message_stop") {
    util::wipe(text);
    return true;
  } else if (*type == "error") {
    // Text the reader still holds is dropped, not flushed, and the error has a fixed wording that
    // leaves out the provider's message.
    reader.wipe();
    return std::unexpected(
        ir::Error(util::Error("anthropic: stream: the upstream reported an error")));
  }
  // Events such as ping, message_start and content_block_stop end up here and are skipped, so a
  // new event type does not break the stream.
  util::wipe(text);
  return false;
}

// Runs the same decoder as `Send` and keeps only the verdict; the collected text is wiped either
// way.
std::expected<void, util::Error> checkAnswer(std::string_view body) {
  std::string text;
  auto r = decodeAnswer(body, text);
  util::wipe(text);
  if (!r) return std::unexpected(r.error());
  return {};
}

// For system A, user B, system C, user D, assistant E, the result is system "A\n\nC" and messages
// user "B\n\nD", assistant E. B and D become neighbours only once C is taken out, which is why
// system messages are separated before merging.
std::expected<Built, util::Error> buildMessages(const std::vector<ir::Message>& in) {
  Built b;
  // Points into `in`, so the messages are copied only when they enter the result.
  std::vector<const ir::Message*> rest;
  // Joined in order; the separator goes between parts even when one is empty.
  bool firstSystem = true;
  for (const auto& m : in) {
    if (m.Role == ir::RoleSystem) {
      if (!firstSystem) b.system += "\n\n";
      b.system += m.Content;
      firstSystem = false;
    } else {
      rest.push_back(&m);
    }
  }
  if (rest.empty()) return std::unexpected(util::Error("anthropic: no user/assistant messages"));
  if (rest.front()->Role != ir::RoleUser)
    return std::unexpected(util::Error("anthropic: the first message must be user, got " +
                                       util::quote(rest.front()->Role)));
  for (const auto* m : rest) {
    // Compares with the last merged message, so a run of any length collapses into one and no two
    // neighbours share a role.
    if (!b.messages.empty() && b.messages.back().Role == m->Role) {
      b.messages.back().Content += "\n\n" + m->Content;
    } else {
      b.messages.push_back(*m);
    }
  }
  return b;
}

std::string mapStopReason(std::string_view r) {
  if (r == "end_turn") return "stop";
  if (r == "max_tokens") return "length";
  return std::string(r);
}

}  // namespace detail

const util::Error& ErrStreamingUnsupported() {
  // Built on first use and shared by every call, so callers can match errors against this one
  // object.
  static const util::Error e("anthropic: the method does not support streaming");
  return e;
}

// An absent client is replaced here, but an empty base URL is not; only `NewClientAuth` fills that
// in. An empty `authStyle` is kept and resolved in `build`.
Client::Client(std::string baseURL, std::string apiKey, std::string authStyle,
               std::shared_ptr<const llm::ProviderClient> http)
    : baseURL_(std::move(baseURL)),
      apiKey_(std::move(apiKey)),
      authStyle_(std::move(authStyle)),
      http_(http ? std::move(http) : llm::defaultProviderClient()) {}

Client NewClientAuth(std::string baseURL, std::string apiKey, std::string authStyle,
                     std::shared_ptr<const llm::ProviderClient> http) {
  if (baseURL.empty()) baseURL = DefaultBaseURL;
  return Client(std::move(baseURL), std::move(apiKey), std::move(authStyle), std::move(http));
}

std::expected<ir::ChatResponse, ir::Error> Client::Send(const util::Context& ctx,
                                                        const ir::ChatRequest& req,
                                                        redact::TokenStore& store,
                                                        redact::Approver& approver) const {
  if (auto refused = w::checkWholeRequest("anthropic", req, ErrStreamingUnsupported()))
    return std::unexpected(std::move(*refused));
  auto r = build(req, baseURL_, authStyle_, apiKey_, false);
  if (!r) return std::unexpected(r.error());
  auto answer = w::receiveWhole(*http_, *r, ctx, upstream);
  if (!answer) return std::unexpected(answer.error());
  std::string text;
  auto decoded = decodeAnswer(answer->body, text);
  // The decoder has copied what it needs, so the raw body is wiped before its result is even
  // checked.
  util::wipe(answer->body);
  if (!decoded) {
    util::wipe(text);
    return std::unexpected(wrapped("anthropic: decoding the response: ", decoded.error()));
  }
  // Restoring runs on the joined text, so a token split across two content blocks is seen whole.
  auto restored = redact::Restore(ctx, util::asBytes(text), store, approver);
  util::wipe(text);
  if (!restored) return std::unexpected(ir::Error(restored.error()));
  decoded->Choices[0].Message.Content.assign(util::asChars(*restored));
  // The response now has its own copy of the restored text, so the buffer is cleared.
  util::wipeAndClear(*restored);
  return std::move(*decoded);
}

// Delivers the text through `out`; the return value tells only success or failure. The request
// must have `Stream` set, the reverse of what `Send` accepts.
std::expected<void, ir::Error> Client::SendStream(const util::Context& ctx,
                                                  const ir::ChatRequest& req,
                                                  redact::TokenStore& store,
                                                  redact::Approver& approver,
                                                  ir::StreamWriter& out) const {
  if (auto ok = req.Validate(); !ok)
    return std::unexpected(wrapped("anthropic: stream: invalid IR request: ", ok.error()));
  if (!req.Stream)
    return std::unexpected(ir::Error(util::Error::wrapText(
        "anthropic: stream: " + ErrStreamingUnsupported().text() + " (Send required)",
        ErrStreamingUnsupported())));
  auto r = build(req, baseURL_, authStyle_, apiKey_, true);
  if (!r) return std::unexpected(r.error());
  w::StreamReader reader("anthropic", ctx, store, approver, out, detail::streamFrame);
  reader.requireEnd();  // "event: message_stop"
  w::StreamRules rules;
  // `keepErrorBody` stays 0 because this callback ignores the start of the body; `runStream` then
  // stops at the first piece of an error answer.
  rules.statusError = [](int status, std::string_view) { return upstream(status); };
  rules.notAStream = [](int status) { return upstream(status); };
  return w::runStream(*http_, *r, ctx, reader, rules);
}

}  // namespace velmora::anthropic
