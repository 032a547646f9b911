/*
 * Answers LLM API requests over real HTTP in the wire format of one provider shape, following a
 * script that tests can swap while the server runs. A request enters handle() on an httplib
 * thread, is recorded, and gets its own copy of the current script, whose mode selects a fixed
 * reply, a whole JSON answer or a stream. For an echo stream the text is cut into pieces of choice
 * index and text, and the frame builder of the shape wraps them in that provider's events. One
 * mutex covers the script and the request log; the atomic stop flag ends waits and streams during
 * destruction.
 */
#include "fake_providers.hpp"

#include <httplib.h>

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

namespace velmora::testing {

namespace {

using Json = nlohmann::ordered_json;

// The size test has to come first, because std::equal walks b by the length of a. The casts keep
// bytes above 127 from reaching tolower as negative values, for which it is undefined.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// An indent of -1 keeps the JSON on one line, as an event's data line needs. Cuts count bytes and
// can split a multi-byte character; the replace handler then writes U+FFFD where the default one
// would throw.
std::string dump(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The text a provider request asks about: its last message's.
std::string lastText(ProviderShape shape, const Json& req) {
  // A missing key, an empty parts array, a body that did not parse or content that is not a plain
  // string all throw here and end as empty text, so such a request still gets an answer in the
  // normal shape.
  try {
    if (shape == ProviderShape::Gemini) {
      const auto& contents = req.at("contents");
      if (contents.empty()) return {};
      return contents.back().at("parts").at(0).at("text").get<std::string>();
    }
    const auto& msgs = req.at("messages");
    if (msgs.empty()) return {};
    return msgs.back().at("content").get<std::string>();
  } catch (const Json::exception&) {
    return {};
  }
}

std::vector<std::string> cutText(const std::string& text, const ProviderScript& s) {
  std::vector<std::string> out;
  if (!s.cuts.empty()) {
    std::size_t from = 0;
    // Offsets past the end are clamped, and an offset that does not move forward adds nothing, so
    // no piece is empty. Cuts {2, 2, 9} on "hello" give "he" and "llo". Empty text gives no pieces
    // at all, which the frame builders have to handle.
    for (std::size_t c : s.cuts) {
      c = std::min(c, text.size());
      if (c > from) out.push_back(text.substr(from, c - from));
      from = std::max(from, c);
    }
    if (from < text.size()) out.push_back(text.substr(from));
    return out;
  }
  // Size 0 must leave here, since the loop below would never advance. Empty text gives one empty
  // piece. With a size of 2, "hello" becomes "he", "ll" and "o".
  if (s.piece == 0 || text.empty()) return {text};
  for (std::size_t i = 0; i < text.size(); i += s.piece) out.push_back(text.substr(i, s.piece));
  return out;
}

// The blank line ends the event; without it a client would join this data line to the next frame.
std::string dataLine(const Json& j) {
  return "data: " + dump(j) + "\n\n";
}

// --- whole answers ---

Json wholeAnswer(ProviderShape shape, const std::string& model, const std::string& text,
                 const std::string& finish) {
  // The usage numbers are constants and do not follow the text. An empty finish becomes the
  // shape's own normal word: "stop", "end_turn" or "STOP".
  switch (shape) {
    case ProviderShape::OpenAI:
      return Json{
          {"id", "chatcmpl-fake"},
          {"object", "chat.completion"},
          {"created", 1700000000},
          {"model", model},
          {"choices", Json::array({Json{{"index", 0},
                                        {"message", Json{{"role", "assistant"}, {"content", text}}},
                                        {"logprobs", nullptr},
                                        {"finish_reason", finish.empty() ? "stop" : finish}}})},
          {"usage", Json{{"prompt_tokens", 3}, {"completion_tokens", 5}, {"total_tokens", 8}}}};
    case ProviderShape::Anthropic:
      return Json{{"id", "msg_fake"},
                  {"type", "message"},
                  {"role", "assistant"},
                  {"model", model},
                  {"content", Json::array({Json{{"type", "text"}, {"text", text}}})},
                  {"stop_reason", finish.empty() ? "end_turn" : finish},
                  {"stop_sequence", nullptr},
                  {"usage", Json{{"input_tokens", 3}, {"output_tokens", 5}}}};
    case ProviderShape::Gemini:
      return Json{
          {"candidates",
           Json::array({Json{
               {"content", Json{{"parts", Json::array({Json{{"text", text}}})}, {"role", "model"}}},
               {"finishReason", finish.empty() ? "STOP" : finish},
               {"index", 0}}})},
          {"usageMetadata",
           Json{{"promptTokenCount", 3}, {"candidatesTokenCount", 5}, {"totalTokenCount", 8}}},
          {"modelVersion", model}};
  }
  return Json::object();
}

// --- streamed answers: the frames, each a complete event ---

std::vector<std::string> openaiFrames(const std::string& model,
                                      const std::vector<std::pair<int, std::string>>& pieces,
                                      const std::string& finish) {
  const auto chunk = [&](Json choice) {
    return dataLine(Json{{"id", "chatcmpl-fake"},
                         {"object", "chat.completion.chunk"},
                         {"created", 1700000000},
                         {"model", model},
                         {"choices", Json::array({std::move(choice)})}});
  };
  std::vector<std::string> out;
  // The role comes alone in the first chunk with empty content, so the text chunks after it carry
  // only content.
  out.push_back(chunk(Json{{"index", 0},
                           {"delta", Json{{"role", "assistant"}, {"content", ""}}},
                           {"finish_reason", nullptr}}));
  for (const auto& [i, p] : pieces)
    out.push_back(
        chunk(Json{{"index", i}, {"delta", Json{{"content", p}}}, {"finish_reason", nullptr}}));
  // Only choice 0 gets a finish reason, even when the pieces also held text for choice 1.
  out.push_back(chunk(Json{{"index", 0},
                           {"delta", Json::object()},
                           {"finish_reason", finish.empty() ? "stop" : finish}}));
  // The end marker is a bare word and not JSON, so it bypasses dataLine().
  out.push_back("data: [DONE]\n\n");
  return out;
}

std::string event(std::string_view name, const Json& j) {
  return "event: " + std::string(name) + "\n" + dataLine(j);
}

std::vector<std::string> anthropicFrames(const std::string& model,
                                         const std::vector<std::pair<int, std::string>>& pieces,
                                         const std::string& finish) {
  std::vector<std::string> out;
  out.push_back(
      event("message_start",
            Json{{"type", "message_start"},
                 {"message", Json{{"id", "msg_fake"},
                                  {"type", "message"},
                                  {"role", "assistant"},
                                  {"model", model},
                                  {"content", Json::array()},
                                  {"stop_reason", nullptr},
                                  {"stop_sequence", nullptr},
                                  {"usage", Json{{"input_tokens", 3}, {"output_tokens", 1}}}}}}));
  // Indexes whose block is already open, in order of first appearance. A block has to be opened
  // before its first delta and only once, so pieces for 1 and then 0 give start 1, delta 1, start
  // 0, delta 0, and after the loop stop 1, stop 0.
  std::vector<int> started;
  for (const auto& [i, p] : pieces) {
    if (std::find(started.begin(), started.end(), i) == started.end()) {
      started.push_back(i);
      out.push_back(event("content_block_start",
                          Json{{"type", "content_block_start"},
                               {"index", i},
                               {"content_block", Json{{"type", "text"}, {"text", ""}}}}));
    }
    out.push_back(
        event("content_block_delta", Json{{"type", "content_block_delta"},
                                          {"index", i},
                                          {"delta", Json{{"type", "text_delta"}, {"text", p}}}}));
  }
  // With no pieces the message still opens and closes one empty text block, as an empty answer
  // would.
  if (started.empty()) {
    out.push_back(event("content_block_start",
                        Json{{"type", "content_block_start"},
                             {"index", 0},
                             {"content_block", Json{{"type", "text"}, {"text", ""}}}}));
    started.push_back(0);
  }
  for (int i : started)
    out.push_back(event("content_block_stop", Json{{"type", "content_block_stop"}, {"index", i}}));
  out.push_back("event: ping\ndata: {\"type\": \"ping\"}\n\n");
  out.push_back(event("message_delta",
                      Json{{"type", "message_delta"},
                           {"delta", Json{{"stop_reason", finish.empty() ? "end_turn" : finish},
                                          {"stop_sequence", nullptr}}},
                           {"usage", Json{{"output_tokens", 5}}}}));
  out.push_back(event("message_stop", Json{{"type", "message_stop"}}));
  return out;
}

std::vector<std::string> geminiFrames(const std::string& model,
                                      const std::vector<std::pair<int, std::string>>& pieces,
                                      const std::string& finish) {
  std::vector<std::string> out;
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    const auto& [i, p] = pieces[k];
    Json candidates = Json::array();
    // A frame lists candidates 0 up to the piece's index, with empty text for those below it. A
    // piece for index 1 therefore yields candidate 0 with "" and candidate 1 with the text.
    for (int j = 0; j <= i; ++j) {
      Json c{{"content",
              Json{{"parts", Json::array({Json{{"text", j == i ? p : ""}}})}, {"role", "model"}}},
             {"index", j}};
      // This shape has no closing event: the finish word travels with the last piece, on that
      // piece's candidate only.
      if (k + 1 == pieces.size() && j == i) c["finishReason"] = finish.empty() ? "STOP" : finish;
      candidates.push_back(std::move(c));
    }
    out.push_back(dataLine(
        Json{{"candidates", std::move(candidates)},
             {"usageMetadata",
              Json{{"promptTokenCount", 3}, {"candidatesTokenCount", 5}, {"totalTokenCount", 8}}},
             {"modelVersion", model}}));
  }
  // Without pieces the loop wrote nothing, so one empty frame carries the finish word. Every
  // builder thus returns at least one frame, which the pop_back() in handle() relies on.
  if (pieces.empty())
    out.push_back(dataLine(Json{
        {"candidates",
         Json::array({Json{
             {"content", Json{{"parts", Json::array({Json{{"text", ""}}})}, {"role", "model"}}},
             {"finishReason", finish.empty() ? "STOP" : finish},
             {"index", 0}}})}}));
  return out;
}

}  // namespace

std::vector<std::string> RecordedRequest::headerValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers)
    if (equalFold(k, name)) out.push_back(v);
  return out;
}

// Gives the first match only; nullopt tells an absent header from one sent with an empty value.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equalFold(k, name)) return v;
  return std::nullopt;
}

FakeProvider::FakeProvider(ProviderShape shape)
    : shape_(shape), server_(std::make_unique<httplib::Server>()) {
  const auto h = [this](const httplib::Request& req, httplib::Response& res) {
    handle(&req, &res);
  };
  // Frames go out as written: a slow drip must not wait for the peer's delayed ACK.
  server_->set_tcp_nodelay(true);
  server_->Post(R"(/.*)", h);
  server_->Get(R"(/.*)", h);
  // Binding before the thread starts fixes the port, so base() is valid once the constructor
  // returns.
  port_ = server_->bind_to_any_port("127.0.0.1");
  // Started in the constructor body, when all members exist, including the mutex and stop flag
  // declared after thread_. The loop below holds the constructor until the server runs, so a test
  // can connect at once.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeProvider::~FakeProvider() {
  // Set before stop() so that a hanging answer or a slow drip notices it and returns; the join
  // would otherwise wait for them to run their course.
  stopping_ = true;
  server_->stop();
  thread_.join();
}

// Applies to requests recorded after this call; an answer already under way keeps the copy it
// took.
void FakeProvider::script(ProviderScript s) {
  std::lock_guard lock(mu_);
  script_ = std::move(s);
}

std::vector<RecordedRequest> FakeProvider::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::string FakeProvider::base() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void FakeProvider::handle(const void* reqp, void* resp) {
  const auto& req = *static_cast<const httplib::Request*>(reqp);
  auto& res = *static_cast<httplib::Response*>(resp);
  // Handled before the recording below, so reading the log adds no entry to it, and no script mode
  // can change this answer.
  if (req.method == "GET" && req.path == "/_fake/requests") {
    // What reached the fake so far, for tests in other languages.
    Json all = Json::array();
    for (const auto& r : requests()) {
      Json headers = Json::array();
      for (const auto& [k, v] : r.headers) headers.push_back(Json::array({k, v}));
      all.push_back(Json{{"method", r.method},
                         {"path", r.path},
                         {"query", r.query},
                         {"headers", std::move(headers)},
                         {"body", r.body}});
    }
    res.set_content(dump(all), "application/json");
    return;
  }
  RecordedRequest rec;
  rec.method = req.method;
  // Split from the raw target, because httplib decodes req.path. "/v1/x?a=b" gives "/v1/x" and
  // "a=b"; without a "?" the whole target is the path.
  const auto q = req.target.find('?');
  rec.path = req.target.substr(0, q);
  rec.query = q == std::string::npos ? "" : req.target.substr(q + 1);
  for (const auto& [k, v] : req.headers) rec.headers.emplace_back(k, v);
  rec.body = req.body;
  ProviderScript s;
  {
    // Recording and copying the script share one lock, which is released before any sleep or
    // write, so a slow answer does not block script() or requests().
    std::lock_guard lock(mu_);
    requests_.push_back(rec);
    s = script_;
  }
  // With exceptions off, bad JSON gives a discarded value. It is not an object, so the request
  // counts as not streaming and its model is empty, except for Gemini, which takes both from the
  // path.
  Json body = Json::parse(req.body, nullptr, false);
  const bool stream = shape_ == ProviderShape::Gemini
                          ? rec.path.find(":streamGenerateContent") != std::string::npos
                          : (body.is_object() && body.value("stream", false));
  // For Gemini, "/v1beta/models/m1:generateContent" is cut after the last slash and then at the
  // colon, which leaves "m1".
  std::string model = shape_ == ProviderShape::Gemini
                          ? rec.path.substr(rec.path.rfind('/') + 1)
                          : (body.is_object() ? body.value("model", "") : "");
  if (const auto colon = model.find(':');
      shape_ == ProviderShape::Gemini && colon != std::string::npos)
    model.resize(colon);
  // Tests whether the optional is set, so a scripted empty string still replaces the echo.
  const std::string text = s.text ? *s.text : lastText(shape_, body);

  using Mode = ProviderScript::Mode;
  switch (s.mode) {
    case Mode::Status:
      res.status = s.status;
      res.set_content(s.body, "application/json");
      return;
    case Mode::Envelope:
      res.status = 200;
      res.set_content(s.body, "application/json");
      return;
    case Mode::Redirect:
      res.status = 302;
      res.set_header("Location", "/elsewhere");
      res.set_content("moved", "text/plain");
      return;
    case Mode::Hang:
      // Polls the stop flag every 10 ms, for about ten seconds at most, so destruction is not held
      // up by a client that is still waiting.
      for (int i = 0; i < 1000 && !stopping_; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      res.status = 504;
      return;
    default:
      break;
  }
  // A request that did not ask for a stream gets the whole answer here even under the stream-only
  // modes, such as Drop or RawStream.
  if (!stream || s.mode == Mode::StreamAsJson) {
    res.status = 200;
    res.set_content(dump(wholeAnswer(shape_, model, text, s.finish)), "application/json");
    return;
  }

  std::vector<std::string> frames;
  if (s.mode == Mode::LongLine) {
    frames.push_back("data: " + std::string((1 << 20) + 16, 'x') + "\n\n");
  } else if (s.mode == Mode::RawStream) {
    // Size 0 sends the body in one write. An empty body makes n zero too, but then the loop does
    // not run. Ten bytes with a size of 4 go out as 4, 4 and 2.
    const std::size_t n = s.piece == 0 ? s.body.size() : s.piece;
    for (std::size_t i = 0; i < s.body.size(); i += n) frames.push_back(s.body.substr(i, n));
  } else {
    std::vector<std::pair<int, std::string>> pieces;
    if (s.mode == Mode::ChoiceOrder) {
      pieces = {{1, "one"}, {0, "zero"}};
    } else {
      for (auto& p : cutText(text, s)) pieces.emplace_back(0, std::move(p));
    }
    switch (shape_) {
      case ProviderShape::OpenAI:
        frames = openaiFrames(model, pieces, s.finish);
        break;
      case ProviderShape::Anthropic:
        frames = anthropicFrames(model, pieces, s.finish);
        break;
      case ProviderShape::Gemini:
        frames = geminiFrames(model, pieces, s.finish);
        break;
    }
  }
  // Removes "[DONE]" for OpenAI and message_stop for Anthropic. Gemini's last frame holds the last
  // text piece and the finish word, so both go.
  if (s.mode == Mode::CutShort) frames.pop_back();
  // Zero means no drop, so a scripted dropAfter of 0 is raised to 1. A value above the number of
  // frames lets the stream end normally.
  const std::size_t dropAt = s.mode == Mode::Drop ? std::max<std::size_t>(s.dropAfter, 1) : 0;
  res.status = 200;
  // The provider runs after handle() has returned, so it owns the frames and copies the drip
  // instead of referring to locals.
  res.set_chunked_content_provider(
      "text/event-stream", [frames = std::move(frames), drip = s.drip, dropAt, this](
                               std::size_t, httplib::DataSink& sink) {
        for (std::size_t i = 0; i < frames.size(); ++i) {
          if (drip.count() > 0) std::this_thread::sleep_for(drip);
          // Returning false makes httplib close the connection without the final chunk, so the
          // client sees a broken stream, not a finished one.
          if (stopping_ || !sink.write(frames[i].data(), frames[i].size())) return false;
          if (dropAt != 0 && i + 1 == dropAt) return false;
        }
        // Writes the terminating chunk, which marks a clean end even when CutShort took the last
        // frame away.
        sink.done();
        return true;
      });
}

}  // namespace velmora::testing
