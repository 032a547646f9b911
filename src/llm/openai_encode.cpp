/*
 * Writes answers in the client's dialect, either as one JSON document or as server-sent events.
 * The whole-answer encoders build a document from an `ir::ChatResponse` and end it with a line
 * feed. The stream encoders fix id, model and creation time when constructed, then take `Delta`
 * calls followed by `Close` or `ErrorStreaming`, and write through an `SseWriter` that sends the
 * headers before the first bytes. Chat and completion streams close with a "[DONE]" marker; the
 * responses stream instead numbers its events and gathers the text, because its closing events
 * repeat it.
 */
#include "llm/detail/wire.hpp"
#include "llm/openai.hpp"
#include "util/strfmt.hpp"

namespace velmora::openai {

namespace {

using llm::detail::encode;
using llm::detail::Json;

// Serves the chat and completion dialects; the responses dialect names the prompt and completion
// counts differently and builds its own object in `responseObject`.
Json usageJson(const ir::CompletionUsage& u) {
  Json o = Json::object();
  o["prompt_tokens"] = u.PromptTokens;
  o["completion_tokens"] = u.CompletionTokens;
  o["total_tokens"] = u.TotalTokens;
  return o;
}

// Delta and closing events must yield the same id for the same item, so both derive it here. Id
// "abc" with index 0 gives "msg_abc_0"; an empty id gives "msg_0", without a doubled underscore.
std::string outputItemID(std::string_view id, std::int64_t index) {
  if (id.empty()) return util::sprintf("msg_%lld", static_cast<long long>(index));
  return util::sprintf("msg_%s_%lld", std::string(id).c_str(), static_cast<long long>(index));
}

Json responseItem(const std::string& itemID, std::string_view status, const std::string& text) {
  Json part = Json::object();
  part["type"] = "output_text";
  part["text"] = text;
  part["annotations"] = Json::array();
  Json item = Json::object();
  item["type"] = "message";
  item["id"] = itemID;
  item["status"] = status;
  item["role"] = "assistant";
  item["content"] = Json::array({part});
  return item;
}

// Used for whole answers and for the stream's created, completed and failed events. `output` may
// be null when there is nothing to show, and a default `usage` is written as zeros, since the
// stream writer interface carries no token counts.
Json responseObject(std::string_view id, std::int64_t created, std::string_view status,
                    std::string_view model, Json output, const ir::CompletionUsage& usage) {
  Json o = Json::object();
  o["id"] = id;
  o["object"] = "response";
  o["created_at"] = created;
  o["status"] = status;
  o["model"] = model;
  o["output"] = std::move(output);
  // The details appear only with this status, which the callers derive from the finish reason
  // "length".
  if (status == "incomplete") o["incomplete_details"] = Json{{"reason", "max_output_tokens"}};
  Json u = Json::object();
  u["input_tokens"] = usage.PromptTokens;
  u["output_tokens"] = usage.CompletionTokens;
  u["total_tokens"] = usage.TotalTokens;
  o["usage"] = std::move(u);
  return o;
}

Json errorFrame(std::string_view type, std::string_view message) {
  Json e = Json::object();
  e["message"] = message;
  e["type"] = type;
  return Json{{"error", std::move(e)}};
}

}  // namespace

// An empty finish reason is written as it is, unlike in the stream encoder's `Close`, which puts
// "stop" in its place.
std::string EncodeResponse(const ir::ChatResponse& r, const util::Clock& clock) {
  Json o = Json::object();
  o["id"] = r.ID;
  o["object"] = "chat.completion";
  o["created"] = clock.now().unix();
  o["model"] = r.Model;
  // Starting from an explicit array makes an answer without choices encode as an empty list rather
  // than null.
  Json choices = Json::array();
  for (const auto& c : r.Choices) {
    Json m = Json::object();
    m["role"] = c.Message.Role;
    m["content"] = c.Message.Content;
    Json ch = Json::object();
    ch["index"] = c.Index;
    ch["message"] = std::move(m);
    ch["finish_reason"] = c.FinishReason;
    choices.push_back(std::move(ch));
  }
  o["choices"] = std::move(choices);
  o["usage"] = usageJson(r.Usage);
  return encode(o) + "\n";
}

std::string EncodeCompletionResponse(const ir::ChatResponse& r, const util::Clock& clock) {
  Json o = Json::object();
  o["id"] = r.ID;
  o["object"] = "text_completion";
  o["created"] = clock.now().unix();
  o["model"] = r.Model;
  Json choices = Json::array();
  for (const auto& c : r.Choices) {
    Json ch = Json::object();
    ch["text"] = c.Message.Content;
    ch["index"] = c.Index;
    // The neutral response has no such data, so the member is present but null.
    ch["logprobs"] = nullptr;
    ch["finish_reason"] = c.FinishReason;
    choices.push_back(std::move(ch));
  }
  o["choices"] = std::move(choices);
  o["usage"] = usageJson(r.Usage);
  return encode(o) + "\n";
}

std::string EncodeResponsesBody(const ir::ChatResponse& r, const util::Clock& clock) {
  // The status is settled over all choices before the items are built, because the items and the
  // response share it. With the finish reasons "stop" and "length", both items and the response
  // say "incomplete".
  bool incomplete = false;
  for (const auto& c : r.Choices) incomplete = incomplete || c.FinishReason == "length";
  const std::string_view status = incomplete ? "incomplete" : "completed";
  Json output = Json::array();
  for (const auto& c : r.Choices)
    output.push_back(responseItem(outputItemID(r.ID, c.Index), status, c.Message.Content));
  return encode(responseObject(r.ID, clock.now().unix(), status, r.Model, std::move(output),
                               r.Usage)) +
         "\n";
}

namespace detail {

void SseWriter::start() {
  auto& h = w_.Header();
  // Earlier values are removed whatever their letter case, since appending alone would leave the
  // header twice. The headers must be complete before `WriteHeader`.
  std::erase_if(h, [](const auto& kv) {
    return llm::detail::equalFold(kv.first, "Content-Type") ||
           llm::detail::equalFold(kv.first, "Cache-Control") ||
           llm::detail::equalFold(kv.first, "Connection");
  });
  h.emplace_back("Content-Type", "text/event-stream; charset=utf-8");
  h.emplace_back("Cache-Control", "no-cache");
  h.emplace_back("Connection", "keep-alive");
  w_.WriteHeader(200);
  // Set before the first write is tried, so `Started()` is true even if that write fails: by then
  // the status can no longer be changed.
  started_ = true;
}

// Sends the bytes without framing them, so the caller supplies the blank line that ends an event.
// Flushing after a write lets the client see a piece at once; a failed write returns without
// flushing.
std::expected<void, util::Error> SseWriter::raw(std::string_view bytes) {
  if (!started_) start();
  if (auto ok = w_.Write(bytes); !ok) return ok;
  w_.Flush();
  return {};
}

// The JSON must not contain a raw line feed, which would end the data line early.
std::expected<void, util::Error> SseWriter::frame(std::string_view json) {
  std::string f;
  // The 8 extra bytes are the 6 of "data: " and the 2 line feeds. With the exact size reserved,
  // the appends do not reallocate and leave an unwiped copy of the text behind.
  f.reserve(json.size() + 8);
  f.append("data: ").append(json).append("\n\n");
  auto ok = raw(f);
  util::wipe(f);
  return ok;
}

}  // namespace detail

// --- chat completions ---

StreamEncoder::StreamEncoder(StreamResponse& w, std::string id, std::string model,
                             const util::Clock& clock)
    : sse_(w), id_(std::move(id)), model_(std::move(model)), created_(clock.now().unix()) {}

namespace {
// Holds a single choice; pieces of several choices travel in separate chunks, told apart by their
// index.
Json chunk(std::string_view id, std::int64_t created, std::string_view model, Json choice) {
  Json o = Json::object();
  o["id"] = id;
  o["object"] = "chat.completion.chunk";
  o["created"] = created;
  o["model"] = model;
  o["choices"] = Json::array({std::move(choice)});
  return o;
}
}  // namespace

std::expected<void, util::Error> StreamEncoder::Delta(std::int64_t index, std::string_view text) {
  Json delta = Json::object();
  // Empty text gives an empty delta object instead of an empty content string.
  if (!text.empty()) delta["content"] = text;
  Json c = Json::object();
  c["index"] = index;
  c["delta"] = std::move(delta);
  // Null tells the client that the choice is still running; `Close` sends the actual reason.
  c["finish_reason"] = nullptr;
  std::string f = encode(chunk(id_, created_, model_, std::move(c)));
  auto ok = sse_.frame(f);
  util::wipe(f);
  return ok;
}

std::expected<void, util::Error> StreamEncoder::Close(std::string_view finishReason) {
  Json c = Json::object();
  c["index"] = 0;
  c["delta"] = Json::object();
  c["finish_reason"] = finishReason.empty() ? std::string_view("stop") : finishReason;
  // If the final chunk cannot be written, the end marker is not tried.
  if (auto ok = sse_.frame(encode(chunk(id_, created_, model_, std::move(c)))); !ok) return ok;
  return sse_.raw("data: [DONE]\n\n");
}

// As the first call on a stream this commits status 200 too, so a caller that wants to answer with
// an error status has to ask `Started()` beforehand.
std::expected<void, util::Error> StreamEncoder::ErrorStreaming(std::string_view type,
                                                               std::string_view message) {
  return sse_.frame(encode(errorFrame(type, message)));
}

// --- completions ---

CompletionStreamEncoder::CompletionStreamEncoder(StreamResponse& w, std::string id,
                                                 std::string model, const util::Clock& clock)
    : sse_(w), id_(std::move(id)), model_(std::move(model)), created_(clock.now().unix()) {}

namespace {
// `finish` is a JSON value rather than a string so that `Delta` can pass null and `Close` a
// reason.
Json completionChunk(std::string_view id, std::int64_t created, std::string_view model,
                     std::int64_t index, std::string_view text, Json finish) {
  Json c = Json::object();
  c["text"] = text;
  c["index"] = index;
  c["logprobs"] = nullptr;
  c["finish_reason"] = std::move(finish);
  Json o = Json::object();
  o["id"] = id;
  o["object"] = "text_completion";
  o["created"] = created;
  o["model"] = model;
  o["choices"] = Json::array({std::move(c)});
  return o;
}
}  // namespace

std::expected<void, util::Error> CompletionStreamEncoder::Delta(std::int64_t index,
                                                                std::string_view text) {
  std::string f = encode(completionChunk(id_, created_, model_, index, text, nullptr));
  auto ok = sse_.frame(f);
  util::wipe(f);
  return ok;
}

std::expected<void, util::Error> CompletionStreamEncoder::Close(std::string_view finishReason) {
  const std::string reason = finishReason.empty() ? "stop" : std::string(finishReason);
  if (auto ok = sse_.frame(encode(completionChunk(id_, created_, model_, 0, "", reason))); !ok)
    return ok;
  return sse_.raw("data: [DONE]\n\n");
}

std::expected<void, util::Error> CompletionStreamEncoder::ErrorStreaming(std::string_view type,
                                                                         std::string_view message) {
  return sse_.frame(encode(errorFrame(type, message)));
}

// --- responses ---

ResponsesStreamEncoder::ResponsesStreamEncoder(StreamResponse& w, std::string id, std::string model,
                                               const util::Clock& clock)
    : sse_(w), id_(std::move(id)), model_(std::move(model)), created_(clock.now().unix()) {}

// Covers a stream that is abandoned without `Close` or `ErrorStreaming`.
ResponsesStreamEncoder::~ResponsesStreamEncoder() {
  dropText();
}

// Wiping has to come first: `clear` only resets the length and would leave the bytes in the
// buffer.
void ResponsesStreamEncoder::dropText() noexcept {
  util::wipe(text_);
  text_.clear();
}

// Puts the type and the next sequence number in front of the event's own members. `rest` must not
// use those two names, or its values would replace them. The number is used up even if the write
// fails.
std::expected<void, util::Error> ResponsesStreamEncoder::send(std::string_view type,
                                                              const Json& rest) {
  Json o = Json::object();
  o["type"] = type;
  o["sequence_number"] = seq_++;
  for (auto it = rest.begin(); it != rest.end(); ++it) o[it.key()] = it.value();
  std::string f = encode(o);
  auto ok = sse_.frame(f);
  util::wipe(f);
  return ok;
}

std::expected<void, util::Error> ResponsesStreamEncoder::ensureCreated() {
  if (sentCreated_) return {};
  // Set before sending, so a failed created event is not tried again; the caller gets the error
  // and stops.
  sentCreated_ = true;
  return send(
      "response.created",
      Json{{"response", responseObject(id_, created_, "in_progress", model_, nullptr, {})}});
}

// The created event goes out ahead of the first piece. With two pieces the numbers run: created 0,
// deltas 1 and 2, then from `Close` text done 3 and completed 4.
std::expected<void, util::Error> ResponsesStreamEncoder::Delta(std::int64_t index,
                                                               std::string_view text) {
  if (auto ok = ensureCreated(); !ok) return ok;
  // Kept because `Close` has to repeat the full text in its last two events.
  text_.append(text);
  Json rest = Json::object();
  rest["item_id"] = outputItemID(id_, index);
  rest["output_index"] = index;
  rest["content_index"] = 0;
  rest["delta"] = text;
  return send("response.output_text.delta", rest);
}

std::expected<void, util::Error> ResponsesStreamEncoder::Close(std::string_view finishReason) {
  // The guard drops the text on all ways out, including the early returns. It runs after the
  // return expression has been evaluated, so the last event can still read `text_`.
  struct Drop {
    ResponsesStreamEncoder* e;
    ~Drop() { e->dropText(); }
  } drop{this};
  // A stream that closes without any piece still opens with the created event.
  if (auto ok = ensureCreated(); !ok) return ok;
  const std::string item = outputItemID(id_, 0);
  Json done = Json::object();
  done["item_id"] = item;
  done["output_index"] = 0;
  done["content_index"] = 0;
  done["text"] = text_;
  if (auto ok = send("response.output_text.done", done); !ok) return ok;
  // Reasons other than these two, the empty one included, count as "completed".
  const std::string_view status = finishReason == "failed"   ? "failed"
                                  : finishReason == "length" ? "incomplete"
                                                             : "completed";
  // Without any text there is no message item, and the output is null.
  Json output = text_.empty() ? Json(nullptr) : Json::array({responseItem(item, status, text_)});
  return send(
      "response.completed",
      Json{{"response", responseObject(id_, created_, status, model_, std::move(output), {})}});
}

// Ends the stream with a failed response, numbered after the events already sent. The text
// gathered so far is not repeated, and the guard wipes it even when the write fails.
std::expected<void, util::Error> ResponsesStreamEncoder::ErrorStreaming(std::string_view,
                                                                        std::string_view) {
  struct Drop {
    ResponsesStreamEncoder* e;
    ~Drop() { e->dropText(); }
  } drop{this};
  return send("response.failed",
              Json{{"response", responseObject(id_, created_, "failed", model_, nullptr, {})}});
}

}  // namespace velmora::openai
