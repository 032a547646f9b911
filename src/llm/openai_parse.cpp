/*
 * Turns the JSON bodies of three OpenAI-style requests (chat completion, completion, response)
 * into one ir::ChatRequest, or a ParseError with a message for the client. Each parser hands
 * decodeBody a callback that copies fields out while the decoded document is alive; rules about
 * meaning, such as required fields, known roles and negative limits, run after it returns. So a
 * malformed body or a field read with the wrong type is reported before an unsupported or missing
 * one. Each parse works on local state, and the order of the checks decides which error a client
 * sees when several apply.
 */
#include "llm/detail/wire.hpp"
#include "llm/openai.hpp"
#include "util/strfmt.hpp"

namespace velmora::openai {

namespace {

using llm::detail::Json;
namespace w = llm::detail;

// Shared by the chat and response parsers, which put the position in front, as in "messages[2]:
// content must be a string ...".
constexpr std::string_view kContentReason =
    "content must be a string (an array of parts is not supported)";

// The returned std::unexpected converts to an expected of any value type, so decodeBody and the
// parsers can all return it directly.
std::unexpected<ParseError> fail(std::string msg) {
  return std::unexpected(ParseError{std::move(msg)});
}

// One JSON object (or null) of the body, with the typed reads of `read` applied before the test
// for trailing data, as a Go decoder reports a field of the wrong kind first.
template <class Read>
std::expected<void, ParseError> decodeBody(std::string_view body, std::string_view typeName,
                                           Read&& read) {
  // Tested before decoding so that a body of nothing but whitespace gets its own message instead
  // of a JSON syntax error.
  if (w::trimSpace(body).empty()) return fail("empty request body");
  auto first = w::decodeFirst(body);
  if (!first) return fail("invalid JSON: " + first.error().text());
  const Json& v = first->first;
  // A body of null passes here, and member() then finds no field in it, so the reads yield
  // defaults and the parser ends with its own "field is required" error.
  if (auto ok = w::wantObject(v, std::string("Go value of type ") + std::string(typeName)); !ok)
    return fail("invalid JSON: " + ok.error().text());
  if (auto ok = read(v); !ok) return fail("invalid JSON: " + ok.error().text());
  // The second half of the pair is the offset just past the first value. For {"a":1} x it is 7,
  // the rest trims to "x", and the body is refused; trailing whitespace alone is accepted.
  if (!w::trimSpace(body.substr(first->second)).empty()) return fail("trailing data after JSON");
  return {};
}

// A message's content: absent or null is the empty text, a string its text, anything else
// refused (the caller adds the position).
std::optional<std::string> contentText(const Json* c) {
  // Callers that must tell an absent content from a null one have to test the pointer first,
  // because both give an empty string here.
  if (c == nullptr || c->is_null()) return std::string();
  if (c->is_string()) return c->get<std::string>();
  return std::nullopt;
}

// The optionals keep "not given" apart from an explicit 0 until fromCommon, and let the parsers
// test for a negative limit only when one was sent.
struct Common {
  std::string model;
  std::optional<std::int64_t> maxTokens;
  std::optional<double> temperature;
  bool stream = false;
};

// Reads stop at the first field of the wrong kind, in the order model, limit, temperature, stream.
// The limit's name is a parameter because the response request calls it max_output_tokens. c is
// assigned only once all four reads succeed, so a failure leaves it untouched.
std::expected<void, util::Error> readCommon(const Json& v, std::string_view maxName, Common& c) {
  auto model = w::getString(v, "model");
  if (!model) return std::unexpected(model.error());
  auto max = w::getOptInt(v, maxName);
  if (!max) return std::unexpected(max.error());
  auto temp = w::getOptNumber(v, "temperature");
  if (!temp) return std::unexpected(temp.error());
  auto stream = w::getBool(v, "stream");
  if (!stream) return std::unexpected(stream.error());
  c = Common{std::move(*model), *max, *temp, *stream};
  return {};
}

ir::ChatRequest fromCommon(const Common& c) {
  ir::ChatRequest r;
  r.Model = c.model;
  // An absent limit and an explicit 0 both become 0. Temperature stays optional, so a temperature
  // of 0 remains distinct from none. Negative limits are not filtered here; each parser checks for
  // them before returning.
  r.MaxTokens = c.maxTokens.value_or(0);
  r.Temperature = c.temperature;
  r.Stream = c.stream;
  return r;
}

}  // namespace

std::expected<ir::ChatRequest, ParseError> ParseChatCompletion(std::string_view body) {
  Common common;
  // content borrows from keep and stays null until decoding has succeeded.
  struct Raw {
    std::string role;
    const Json* content;
  };
  std::vector<Raw> raw;
  Json keep;  // owns the decoded document the raw contents point into
  auto ok = decodeBody(
      body, "openai.wireChatRequest", [&](const Json& v) -> std::expected<void, util::Error> {
        if (auto c = readCommon(v, "max_tokens", common); !c) return c;
        auto msgs = w::getArray(v, "messages");
        if (!msgs) return std::unexpected(msgs.error());
        // The callback's v belongs to decodeBody and dies when it returns, so the array is copied
        // out. Null or absent messages become an empty array, which the check for an empty raw
        // refuses later.
        keep = *msgs != nullptr ? **msgs : Json::array();
        for (const Json& m : keep) {
          if (auto o = w::wantObject(m, "Go struct field wireChatRequest.messages"); !o)
            return std::unexpected(o.error());
          auto role = w::getString(m, "role");
          if (!role) return std::unexpected(role.error());
          // One entry is pushed per element, so raw[i] and keep[i] describe the same message. A
          // null element passes wantObject and gets an empty role.
          raw.push_back({std::move(*role), nullptr});
        }
        return {};
      });
  if (!ok) return std::unexpected(ok.error());
  // Content is looked up but not type-checked during decoding, so its error can carry the
  // message's index. keep must not change from here on, or these pointers dangle.
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i].content = w::member(keep[i], "content");
  if (raw.empty()) return fail("the messages field is required");
  ir::ChatRequest r = fromCommon(common);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const auto& role = raw[i].role;
    // Role values are compared exactly, unlike field names, which member() matches without regard
    // to case. A message with no role has an empty one and is refused here too.
    if (role != ir::RoleUser && role != ir::RoleSystem && role != ir::RoleAssistant)
      return fail(util::sprintf("messages[%zu]: unknown role %s", i, util::quote(role).c_str()));
    auto text = contentText(raw[i].content);
    if (!text)
      return fail(util::sprintf("messages[%zu]: %s", i, std::string(kContentReason).c_str()));
    r.Messages.push_back({role, std::move(*text)});
  }
  // Comes after the message loop, so a request with both a bad message and a negative max_tokens
  // is told about the message.
  if (common.maxTokens && *common.maxTokens < 0) return fail("max_tokens cannot be negative");
  return r;
}

std::expected<ir::ChatRequest, ParseError> ParseCompletion(std::string_view body) {
  Common common;
  Json prompt;
  // A default-constructed Json is null, so the flag is what separates an absent prompt, which is
  // refused, from an explicit null, which is accepted as empty text.
  bool hasPrompt = false;
  auto ok = decodeBody(body, "openai.wireCompletionRequest",
                       [&](const Json& v) -> std::expected<void, util::Error> {
                         if (auto c = readCommon(v, "max_tokens", common); !c) return c;
                         if (const Json* p = w::member(v, "prompt")) {
                           hasPrompt = true;
                           prompt = *p;
                         }
                         return {};
                       });
  if (!ok) return std::unexpected(ok.error());
  if (!hasPrompt) return fail("the prompt field is required");
  std::string text;
  if (prompt.is_string())
    text = prompt.get<std::string>();
  else if (!prompt.is_null())
    return fail("prompt must be a string (an array of prompts is not supported)");
  if (common.maxTokens && *common.maxTokens < 0) return fail("max_tokens cannot be negative");
  ir::ChatRequest r = fromCommon(common);
  // The prompt becomes a chat of exactly one user message, even when its text is empty.
  r.Messages.push_back({std::string(ir::RoleUser), std::move(text)});
  return r;
}

std::expected<ir::ChatRequest, ParseError> ParseResponse(std::string_view body) {
  Common common;
  std::string instructions, previous;
  Json input, tools, conversation;
  // These flags record presence, since an absent field and an explicit null would both leave a
  // null Json behind.
  bool hasInput = false, hasTools = false, hasConversation = false;
  auto ok = decodeBody(body, "openai.wireResponseRequest",
                       [&](const Json& v) -> std::expected<void, util::Error> {
                         if (auto c = readCommon(v, "max_output_tokens", common); !c) return c;
                         auto ins = w::getString(v, "instructions");
                         if (!ins) return std::unexpected(ins.error());
                         instructions = std::move(*ins);
                         auto prev = w::getString(v, "previous_response_id");
                         if (!prev) return std::unexpected(prev.error());
                         previous = std::move(*prev);
                         if (const Json* p = w::member(v, "input")) hasInput = true, input = *p;
                         if (const Json* p = w::member(v, "tools")) hasTools = true, tools = *p;
                         if (const Json* p = w::member(v, "conversation"))
                           hasConversation = true, conversation = *p;
                         return {};
                       });
  if (!ok) return std::unexpected(ok.error());
  // Absent, null and [] all mean no tools and pass; an array with even one entry is refused rather
  // than silently ignored.
  if (hasTools && !tools.is_null()) {
    if (!tools.is_array()) return fail("tools must be an array (not supported by the gateway)");
    if (!tools.empty()) return fail("tools are not supported: the gateway answers in text only");
  }
  // getString gives an empty string for an absent, null or "" id, so all three count as no earlier
  // response.
  if (!previous.empty())
    return fail("previous_response_id is not supported: the gateway keeps no conversation state");
  if (hasConversation && !conversation.is_null())
    return fail("conversation is not supported: the gateway keeps no conversation state");
  if (!hasInput) return fail("the input field is required");

  ir::ChatRequest r = fromCommon(common);
  // A null input that is present counts as one empty user message, whereas an absent one was
  // refused just above.
  if (input.is_string() || input.is_null()) {
    r.Messages.push_back(
        {std::string(ir::RoleUser), input.is_string() ? input.get<std::string>() : std::string()});
  } else {
    if (!input.is_array()) return fail("input must be a string or an array of message items");
    if (input.empty()) return fail("the input array is empty");
    for (std::size_t i = 0; i < input.size(); ++i) {
      const Json& item = input[i];
      // A null item gets through this test, reads as having an empty type and role, and then fails
      // as an unknown role at its index.
      if (!item.is_object() && !item.is_null())
        return fail("input must be a string or an array of message items");
      auto type = w::getString(item, "type");
      auto role = w::getString(item, "role");
      // A type or role that is not a string gets the general input message; the detail from
      // getString is dropped.
      if (!type || !role) return fail("input must be a string or an array of message items");
      // An item without a type is taken as a message, so {"role":"user","content":"hi"} is enough.
      if (!type->empty() && *type != "message")
        return fail(util::sprintf("input[%zu]: item type %s is not supported", i,
                                  util::quote(*type).c_str()));
      std::string mapped;
      // developer has no counterpart of its own here and is folded into the system role. Anything
      // else, including an empty role, is refused with its index.
      if (*role == "user")
        mapped = ir::RoleUser;
      else if (*role == "assistant")
        mapped = ir::RoleAssistant;
      else if (*role == "system" || *role == "developer")
        mapped = ir::RoleSystem;
      else
        return fail(util::sprintf("input[%zu]: unknown role %s", i, util::quote(*role).c_str()));
      const Json* content = w::member(item, "content");
      // Stricter than the chat parser: a missing content is an error here, while an explicit null
      // still gives empty text.
      if (content == nullptr) return fail(util::sprintf("input[%zu]: content is required", i));
      auto text = contentText(content);
      if (!text)
        return fail(util::sprintf("input[%zu]: %s", i, std::string(kContentReason).c_str()));
      r.Messages.push_back({std::move(mapped), std::move(*text)});
    }
  }
  // Inserted at the front after the input is read, so instructions precede any system item in the
  // input. Instructions "Be brief" with input "hi" give a system message and then a user message.
  if (!instructions.empty())
    r.Messages.insert(r.Messages.begin(), {std::string(ir::RoleSystem), instructions});
  if (common.maxTokens && *common.maxTokens < 0)
    return fail("max_output_tokens cannot be negative");
  return r;
}

}  // namespace velmora::openai
