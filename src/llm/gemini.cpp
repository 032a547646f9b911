/*
 * Translates a chat request into a generateContent call and the answer back into the common form.
 * build() makes the HTTP request for both modes from the output of buildContents(), and
 * decodeAnswer() reads both a whole body and a single stream frame. Send() restores the first
 * candidate and returns it; SendStream() hands each frame to streamFrame(), which feeds a
 * StreamReader that restores and forwards the text. Two flags local to SendStream() record what
 * the frames carried and decide whether the stream counts as complete.
 */
#include "llm/gemini.hpp"

#include "llm/detail/adapter.hpp"
#include "llm/detail/wire.hpp"
#include "util/strfmt.hpp"
#include "util/url.hpp"

namespace velmora::gemini {

namespace {

using llm::detail::Json;
namespace w = llm::detail;
using llm::detail::wrapped;

// Carries only the status in its text; the provider's body is not passed along, so callers see
// nothing of it.
ir::Error upstream(int status) {
  return ir::UpstreamError(util::sprintf("gemini: upstream status %d", status), status);
}

struct Contents {
  std::string system;
  Json contents = Json::array();
};

// Splits the messages into one system text and a list of turns. System messages may stand anywhere
// and are joined in order; the others must start with a user message. Neighbours of the same role
// are merged, so the roles in the result strictly alternate: user "a", user "b", assistant "c"
// gives a user turn "a\n\nb" and a model turn "c".
std::expected<Contents, util::Error> buildContents(const std::vector<ir::Message>& in) {
  Contents c;
  // Points into the caller's vector, which therefore must not change while this function runs.
  std::vector<const ir::Message*> rest;
  bool firstSystem = true;
  for (const auto& m : in) {
    if (m.Role == ir::RoleSystem) {
      // A flag is used rather than a test for empty text, so an empty first system message still
      // counts and the second one is set off by a blank line.
      if (!firstSystem) c.system += "\n\n";
      c.system += m.Content;
      firstSystem = false;
    } else {
      rest.push_back(&m);
    }
  }
  if (rest.empty()) return std::unexpected(util::Error("gemini: no user/assistant messages"));
  if (rest.front()->Role != ir::RoleUser)
    return std::unexpected(util::Error("gemini: the first message must be user, got " +
                                       util::quote(rest.front()->Role)));
  std::string lastRole;
  for (const auto* m : rest) {
    const std::string role = m->Role == ir::RoleAssistant ? "model" : "user";
    if (!c.contents.empty() && lastRole == role) {
      // The last turn has exactly one part, made below, so index 0 is the whole text of that turn.
      auto& text = c.contents.back()["parts"][0]["text"];
      text = text.get<std::string>() + "\n\n" + m->Content;
      continue;
    }
    Json part = Json::object();
    part["text"] = m->Content;
    Json content = Json::object();
    content["role"] = role;
    content["parts"] = Json::array({std::move(part)});
    c.contents.push_back(std::move(content));
    lastRole = role;
  }
  return c;
}

std::expected<http::Request, ir::Error> build(const ir::ChatRequest& req, std::string_view base,
                                              std::string_view style, std::string_view key,
                                              bool stream) {
  auto c = buildContents(req.Messages);
  if (!c) return std::unexpected(ir::Error(c.error()));
  Json o = Json::object();
  o["contents"] = std::move(c->contents);
  // System messages that are all empty add up to an empty text only when there is just one of
  // them; then the field is left out.
  if (!c->system.empty()) {
    Json part = Json::object();
    part["text"] = c->system;
    o["systemInstruction"] = Json{{"parts", Json::array({std::move(part)})}};
  }
  // Zero MaxTokens means no limit is sent. Temperature is tested for presence, not value, so an
  // explicit 0 is sent. With neither set, generationConfig is left out altogether.
  if (req.MaxTokens > 0 || req.Temperature) {
    Json g = Json::object();
    if (req.MaxTokens > 0) g["maxOutputTokens"] = req.MaxTokens;
    if (req.Temperature) g["temperature"] = *req.Temperature;
    o["generationConfig"] = std::move(g);
  }
  std::string url =
      w::trimTrailingSlashes(base) +
      detail::generatePath(req.Model, stream ? "streamGenerateContent" : "generateContent");
  if (stream) url += "?alt=sse";
  http::Request r = w::jsonPost(std::move(url), w::encode(o));
  // The empty style has to be replaced here, since ir::SetAuthHeader() knows no rule for it and
  // would return an error.
  if (auto ok = ir::SetAuthHeader(r.headers, style.empty() ? "x-goog-api-key" : style, key); !ok)
    return std::unexpected(wrapped(stream ? "gemini: stream: " : "gemini: send: ", ok.error()));
  if (stream) r.headers.emplace_back("Accept", "text/event-stream");
  return r;
}

struct Candidate {
  std::string text;
  std::string finish;
};

struct Answer {
  std::vector<Candidate> candidates;
  std::string blockReason;
  ir::CompletionUsage usage;
  // Overwrites the candidate texts on every way out of the functions that hold an Answer, early
  // error returns included.
  ~Answer() {
    for (auto& c : candidates) util::wipe(c.text);
  }
};

// One answer object (whole answers and stream frames have the same shape).
std::expected<void, util::Error> decodeAnswer(std::string_view body, Answer& out) {
  auto doc = w::decode(body);
  if (!doc) return std::unexpected(doc.error());
  const Json& v = *doc;
  if (auto ok = w::wantObject(v, "Go value of type gemini.wireGenerateResponse"); !ok) return ok;
  auto candidates = w::getArray(v, "candidates");
  if (!candidates) return std::unexpected(candidates.error());
  if (*candidates != nullptr) {
    for (const Json& c : **candidates) {
      // A null entry passes as an empty object and still yields a candidate with no text and no
      // finish reason, so later entries keep their positions.
      if (auto ok = w::wantObject(c, "Go struct field wireGenerateResponse.candidates"); !ok)
        return ok;
      Candidate cand;
      auto finish = w::getString(c, "finishReason");
      if (!finish) return std::unexpected(finish.error());
      cand.finish = std::move(*finish);
      auto content = w::getObject(c, "content");
      if (!content) return std::unexpected(content.error());
      if (*content != nullptr) {
        // The role is read only to reject one of the wrong kind; its value is not used.
        if (auto role = w::getString(**content, "role"); !role)
          return std::unexpected(role.error());
        auto parts = w::getArray(**content, "parts");
        if (!parts) return std::unexpected(parts.error());
        if (*parts != nullptr) {
          for (const Json& p : **parts) {
            if (auto ok = w::wantObject(p, "Go struct field wireContent.parts"); !ok) return ok;
            auto t = w::getString(p, "text");
            if (!t) return std::unexpected(t.error());
            // The parts are joined without a separator: "Hel" and "lo" give "Hello". A part
            // without text adds nothing.
            cand.text += *t;
            util::wipe(*t);
          }
        }
      }
      out.candidates.push_back(std::move(cand));
    }
  }
  auto usage = w::getObject(v, "usageMetadata");
  if (!usage) return std::unexpected(usage.error());
  if (*usage != nullptr) {
    auto p = w::getInt(**usage, "promptTokenCount");
    auto c = w::getInt(**usage, "candidatesTokenCount");
    auto t = w::getInt(**usage, "totalTokenCount");
    if (!p) return std::unexpected(p.error());
    if (!c) return std::unexpected(c.error());
    if (!t) return std::unexpected(t.error());
    // Assigned only after all three counts were read, so a bad count leaves the usage untouched.
    // Absent counts become 0.
    out.usage = {*p, *c, *t};
  }
  auto feedback = w::getObject(v, "promptFeedback");
  if (!feedback) return std::unexpected(feedback.error());
  if (*feedback != nullptr) {
    auto b = w::getString(**feedback, "blockReason");
    if (!b) return std::unexpected(b.error());
    out.blockReason = std::move(*b);
  }
  return {};
}

}  // namespace

namespace detail {

// Runs the same decoder as the live paths and discards the answer, keeping only whether it could
// be read.
std::expected<void, util::Error> checkAnswer(std::string_view body) {
  Answer a;
  return decodeAnswer(body, a);
}

// Handles one frame and, when it succeeds, returns false even for a frame with a finish reason.
// More frames may follow, so the end is judged from sawFinish when the body is over. The flags are
// only ever set here, never reset, so they sum up the whole stream.
std::expected<bool, ir::Error> streamFrame(std::string_view payload, w::StreamReader& reader,
                                           bool& sawCandidates, bool& sawFinish) {
  Answer a;
  if (auto ok = decodeAnswer(payload, a); !ok)
    return std::unexpected(reader.frameError(ok.error()));
  // A frame without candidates is an error only if it names a block reason; otherwise, as with one
  // holding just usage counts, it is skipped.
  if (a.candidates.empty()) {
    if (!a.blockReason.empty()) {
      // Drops text still held back for earlier frames, so it is not flushed after a block.
      reader.wipe();
      return std::unexpected(
          ir::Error(util::Error("gemini: stream: the prompt was blocked (" + a.blockReason + ")")));
    }
    return false;
  }
  sawCandidates = true;
  for (std::size_t i = 0; i < a.candidates.size(); ++i) {
    if (!a.candidates[i].finish.empty()) {
      reader.finishReason(mapFinishReason(a.candidates[i].finish));
      sawFinish = true;
    }
    // The position in the array serves as the choice index, which selects the restorer that
    // continues this choice's text from the previous frame.
    if (auto ok = reader.text(static_cast<std::int64_t>(i), a.candidates[i].text); !ok)
      return std::unexpected(ok.error());
  }
  return false;
}

std::string generatePath(std::string_view model, std::string_view method) {
  // Both "models/m" and "m" lead to the same path; the prefix has to go before escaping, which
  // would otherwise treat its slash as part of the name.
  if (model.starts_with("models/")) model.remove_prefix(7);
  return "/v1beta/models/" + util::pathEscape(model) + ":" + std::string(method);
}

std::string mapFinishReason(std::string_view r) {
  if (r == "STOP") return "stop";
  if (r == "MAX_TOKENS") return "length";
  return std::string(r);
}

}  // namespace detail

const util::Error& ErrStreamingUnsupported() {
  static const util::Error e("gemini: the method does not support streaming");
  return e;
}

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
  if (auto refused = w::checkWholeRequest("gemini", req, ErrStreamingUnsupported()))
    return std::unexpected(std::move(*refused));
  auto r = build(req, baseURL_, authStyle_, apiKey_, false);
  if (!r) return std::unexpected(r.error());
  auto answer = w::receiveWhole(*http_, *r, ctx, upstream);
  if (!answer) return std::unexpected(answer.error());
  Answer a;
  auto decoded = decodeAnswer(answer->body, a);
  // Done before the result is checked, so the raw body is overwritten after a failed decode too.
  // The Answer holds its own copies of the strings.
  util::wipe(answer->body);
  if (!decoded) return std::unexpected(wrapped("gemini: decoding the response: ", decoded.error()));
  if (a.candidates.empty()) {
    if (!a.blockReason.empty())
      return std::unexpected(
          ir::Error(util::Error("gemini: the prompt was blocked (" + a.blockReason + ")")));
    return std::unexpected(ir::Error(util::Error("gemini: the response carries no candidates")));
  }
  // Only the first candidate is restored and returned; further ones are dropped with the Answer.
  auto restored = redact::Restore(ctx, util::asBytes(a.candidates[0].text), store, approver);
  if (!restored) return std::unexpected(ir::Error(restored.error()));
  ir::ChatResponse out;
  // Repeats the model the caller asked for, not a name taken from the response.
  out.Model = req.Model;
  out.Choices.push_back({0,
                         {std::string(ir::RoleAssistant), std::string(util::asChars(*restored))},
                         detail::mapFinishReason(a.candidates[0].finish)});
  util::wipeAndClear(*restored);
  out.Usage = a.usage;
  return out;
}

std::expected<void, ir::Error> Client::SendStream(const util::Context& ctx,
                                                  const ir::ChatRequest& req,
                                                  redact::TokenStore& store,
                                                  redact::Approver& approver,
                                                  ir::StreamWriter& out) const {
  if (auto ok = req.Validate(); !ok)
    return std::unexpected(wrapped("gemini: stream: invalid IR request: ", ok.error()));
  if (!req.Stream)
    return std::unexpected(ir::Error(util::Error::wrapText(
        "gemini: stream: " + ErrStreamingUnsupported().text() + " (Send required)",
        ErrStreamingUnsupported())));
  auto r = build(req, baseURL_, authStyle_, apiKey_, true);
  if (!r) return std::unexpected(r.error());
  // The lambdas below capture both flags by reference, so they are declared before the reader,
  // which keeps copies of those lambdas, and are destroyed after it.
  bool sawCandidates = false;
  bool sawFinish = false;
  const auto frame = [&](std::string_view payload, w::StreamReader& reader) {
    return detail::streamFrame(payload, reader, sawCandidates, sawFinish);
  };
  w::StreamReader reader("gemini", ctx, store, approver, out, frame);
  // Gemini has no closing frame: its last chunk is the one carrying a finish reason.
  reader.requireEnd([&] { return sawFinish; });
  w::StreamRules rules;
  rules.statusError = [](int status, std::string_view) { return upstream(status); };
  rules.notAStream = [](int status) { return upstream(status); };
  // Gives a body without candidates its own error. sawFinish would be false in that case too, as
  // streamFrame() sets it only after sawCandidates, so finish() alone could report just a missing
  // end marker.
  rules.beforeFinish = [&]() -> std::optional<ir::Error> {
    if (sawCandidates) return std::nullopt;
    return ir::Error(util::Error("gemini: stream: the stream carries no candidates"));
  };
  return w::runStream(*http_, *r, ctx, reader, rules);
}

}  // namespace velmora::gemini
