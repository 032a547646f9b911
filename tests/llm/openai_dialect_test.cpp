/*
 * Pins the OpenAI-style wire format in both directions: three parsers turn JSON bodies into the
 * shared chat request, and the encoders write a chat response back, whole or as a stream. Parsing
 * runs mostly from tables through runParseCases, while encoding is largely compared byte for byte.
 * That works because the encoders take their time from fixedClock, so the created fields don't
 * change between runs. The stream encoders write into a CapturedResponse, which keeps headers,
 * body and flush count. A stream is a run of Delta calls ended by one Close, or an ErrorStreaming
 * in place of a normal end.
 */
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "llm/openai.hpp"

namespace velmora::openai {
namespace {

using llmtest::CapturedResponse;

// Stands still at 1700000000, the value expected in the created fields below. It is static, so the
// returned reference stays valid for as long as an encoder may use it.
const util::FakeClock& fixedClock() {
  static const util::FakeClock c(util::Time::fromUnix(1700000000));
  return c;
}

using Parser = std::expected<ir::ChatRequest, ParseError> (*)(std::string_view);

struct ParseCase {
  Parser parse;
  std::string body;
  std::string err;  // empty: parses
  std::vector<ir::Message> msgs{};
};

// A case with an err must fail with exactly that text; one without must parse to msgs. A failed
// ASSERT leaves only this function, so the cases after it are skipped but the calling test goes
// on.
void runParseCases(const std::vector<ParseCase>& cases) {
  for (const auto& c : cases) {
    auto r = c.parse(c.body);
    if (!c.err.empty()) {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().text(), "openai: parse: " + c.err) << c.body;
      continue;
    }
    ASSERT_TRUE(r) << c.body << " -> " << r.error().text();
    EXPECT_EQ(r->Messages, c.msgs) << c.body;
  }
}

TEST(OpenAIParse, ChatCompletions) {
  const std::string reason = "content must be a string (an array of parts is not supported)";
  // An empty or blank body, broken JSON and trailing data each have their own message. An error in
  // a message names its index, counted from 0. Missing or null content is read as empty text,
  // while an array of parts is refused.
  runParseCases({
      {ParseChatCompletion, "", "empty request body"},
      {ParseChatCompletion, "  \n", "empty request body"},
      {ParseChatCompletion, R"({"messages":[{"role":"user","content":"a"}]} {})",
       "trailing data after JSON"},
      {ParseChatCompletion, R"({"messages":[{"role":"user","content":"a"}]} x)",
       "trailing data after JSON"},
      {ParseChatCompletion, R"({"messages":[)", "invalid JSON: unexpected end of JSON input"},
      {ParseChatCompletion, R"({"model":5,"messages":[]})",
       "invalid JSON: json: cannot unmarshal number into field \"model\" of type string"},
      {ParseChatCompletion, R"({"model":"m"})", "the messages field is required"},
      {ParseChatCompletion, R"({"messages":[]})", "the messages field is required"},
      {ParseChatCompletion, R"({"messages":[{"role":"user","content":[{"type":"text"}]}]})",
       "messages[0]: " + reason},
      {ParseChatCompletion, R"({"messages":[{"role":"user","content":"a"},{"role":"tool"}]})",
       "messages[1]: unknown role \"tool\""},
      {ParseChatCompletion, R"({"messages":[{"role":"developer","content":"a"}]})",
       "messages[0]: unknown role \"developer\""},
      {ParseChatCompletion, R"({"messages":[{"role":"user","content":"a"}],"max_tokens":-1})",
       "max_tokens cannot be negative"},
      {ParseChatCompletion,
       R"({"messages":[{"role":"system","content":null},{"role":"user"},{"role":"assistant","content":"<&>"}]})",
       "",
       {{"system", ""}, {"user", ""}, {"assistant", "<&>"}}},
      // Member names match without letter case; the last matching one wins.
      {ParseChatCompletion,
       R"({"MESSAGES":[{"Role":"user","CONTENT":"x"}],"messages":[{"role":"user","content":"y"}]})",
       "",
       {{"user", "y"}}},
  });
  // The remaining fields. A max_tokens of 0 is accepted, and 0.5 has an exact binary form, so it
  // can be compared with ==.
  auto r = ParseChatCompletion(
      R"({"model":"gpt","max_tokens":0,"temperature":0.5,"stream":true,"messages":[{"role":"user","content":"hi"}]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Model, "gpt");
  EXPECT_EQ(r->MaxTokens, 0);
  EXPECT_EQ(r->Temperature, 0.5);
  EXPECT_TRUE(r->Stream);
  auto plain =
      ParseChatCompletion(R"({"messages":[{"role":"user","content":"hi"}],"temperature":null})");
  ASSERT_TRUE(plain);
  // A null temperature counts as not set, which is not the same as 0.
  EXPECT_FALSE(plain->Temperature);
}

// Both forms end in the same message list as a chat request. A prompt becomes one user message. In
// the Responses form, instructions become a leading system message, and the role developer turns
// into system, although the chat form above refuses it.
TEST(OpenAIParse, CompletionsAndResponses) {
  const std::string reason = "content must be a string (an array of parts is not supported)";
  // Null and missing differ: a null prompt or input gives an empty user message, a missing one is
  // an error. Features the gateway can't serve are refused only when they ask for something, so an
  // empty tools array and a null conversation pass.
  runParseCases({
      {ParseCompletion, R"({"model":"m"})", "the prompt field is required"},
      {ParseCompletion, R"({"prompt":["a","b"]})",
       "prompt must be a string (an array of prompts is not supported)"},
      {ParseCompletion, R"({"prompt":"a","max_tokens":-2})", "max_tokens cannot be negative"},
      {ParseCompletion, R"({"prompt":null})", "", {{"user", ""}}},
      {ParseCompletion, R"({"prompt":"say hi"})", "", {{"user", "say hi"}}},
      {ParseCompletion, "{} {}", "trailing data after JSON"},

      {ParseResponse, R"({"input":"x","tools":[],"conversation":null})", "", {{"user", "x"}}},
      {ParseResponse, R"({"input":"x","tools":[{"type":"function"}]})",
       "tools are not supported: the gateway answers in text only"},
      {ParseResponse, R"({"input":"x","tools":{}})",
       "tools must be an array (not supported by the gateway)"},
      {ParseResponse, R"({"input":"x","previous_response_id":"resp_1"})",
       "previous_response_id is not supported: the gateway keeps no conversation state"},
      {ParseResponse, R"({"input":"x","conversation":"c1"})",
       "conversation is not supported: the gateway keeps no conversation state"},
      {ParseResponse, R"({"model":"m"})", "the input field is required"},
      {ParseResponse, R"({"input":5})", "input must be a string or an array of message items"},
      {ParseResponse, R"({"input":[]})", "the input array is empty"},
      {ParseResponse, R"({"input":[{"type":"function_call","role":"user","content":"x"}]})",
       "input[0]: item type \"function_call\" is not supported"},
      {ParseResponse, R"({"input":[{"role":"user","content":"a"},{"role":"tool","content":"b"}]})",
       "input[1]: unknown role \"tool\""},
      {ParseResponse, R"({"input":[{"role":"user"}]})", "input[0]: content is required"},
      {ParseResponse, R"({"input":[{"role":"user","content":[{"type":"input_text"}]}]})",
       "input[0]: " + reason},
      {ParseResponse, R"({"input":"x","max_output_tokens":-1})",
       "max_output_tokens cannot be negative"},
      {ParseResponse,
       R"({"input":[{"role":"developer","content":"d"},{"type":"message","role":"user","content":"u"}]})",
       "",
       {{"system", "d"}, {"user", "u"}}},
      {ParseResponse,
       R"({"instructions":"be brief","input":"q"})",
       "",
       {{"system", "be brief"}, {"user", "q"}}},
      {ParseResponse, R"({"input":null})", "", {{"user", ""}}},
  });
  // The Responses name for the limit lands in the same MaxTokens field.
  auto r = ParseResponse(R"({"input":"q","max_output_tokens":7})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->MaxTokens, 7);
}

// The model and the first text contain <, > and &, which the encoders must escape, and the three
// usage numbers differ so that swapped fields would show. The first choice ends with "stop"
// whatever secondReason is.
ir::ChatResponse twoChoices(std::string id, std::string secondReason) {
  ir::ChatResponse r;
  r.ID = std::move(id);
  r.Model = "m<1>";
  r.Choices = {{0, {"assistant", "a&b"}, "stop"}, {1, {"assistant", "c"}, std::move(secondReason)}};
  r.Usage = {1, 2, 3};
  return r;
}

TEST(OpenAIEncode, WholeAnswersByteForByte) {
  EXPECT_EQ(
      EncodeResponse(twoChoices("c1", "length"), fixedClock()),
      R"({"id":"c1","object":"chat.completion","created":1700000000,"model":"m\u003c1\u003e","choices":[{"index":0,"message":{"role":"assistant","content":"a\u0026b"},"finish_reason":"stop"},{"index":1,"message":{"role":"assistant","content":"c"},"finish_reason":"length"}],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})"
      "\n");
  // This form has the text directly in the choice, next to a null logprobs. An empty id is still
  // written.
  EXPECT_EQ(
      EncodeCompletionResponse(twoChoices("", "stop"), fixedClock()),
      R"({"id":"","object":"text_completion","created":1700000000,"model":"m\u003c1\u003e","choices":[{"text":"a\u0026b","index":0,"logprobs":null,"finish_reason":"stop"},{"text":"c","index":1,"logprobs":null,"finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})"
      "\n");
  // One choice that ends with "length" makes the whole response incomplete. Both items carry that
  // status, even the first, which ended with "stop".
  EXPECT_EQ(
      EncodeResponsesBody(twoChoices("r1", "length"), fixedClock()),
      R"({"id":"r1","object":"response","created_at":1700000000,"status":"incomplete","model":"m\u003c1\u003e","output":[{"type":"message","id":"msg_r1_0","status":"incomplete","role":"assistant","content":[{"type":"output_text","text":"a\u0026b","annotations":[]}]},{"type":"message","id":"msg_r1_1","status":"incomplete","role":"assistant","content":[{"type":"output_text","text":"c","annotations":[]}]}],"incomplete_details":{"reason":"max_output_tokens"},"usage":{"input_tokens":1,"output_tokens":2,"total_tokens":3}})"
      "\n");
  ir::ChatResponse none;
  EXPECT_TRUE(
      EncodeResponsesBody(twoChoices("", "stop"), fixedClock())
          .starts_with(
              R"({"id":"","object":"response","created_at":1700000000,"status":"completed",)"));
  // With an empty id, that part and its underscore drop out of the item id: msg_1 instead of
  // msg_r1_1.
  EXPECT_NE(EncodeResponsesBody(twoChoices("", "stop"), fixedClock()).find(R"("id":"msg_1")"),
            std::string::npos);
  // Without choices the output is an empty array, not null.
  EXPECT_NE(EncodeResponsesBody(none, fixedClock()).find(R"("output":[],"usage")"),
            std::string::npos);
}

// The status and headers wait for the first frame, so until Started() is true a caller can still
// answer with an ordinary error status.
TEST(OpenAIEncode, ChatStreamSendsHeadersWithTheFirstFrameAndFlushesEach) {
  CapturedResponse w;
  StreamEncoder enc(w, "c1", "m", fixedClock());
  EXPECT_FALSE(enc.Started());
  ASSERT_TRUE(enc.Delta(1, "<hi>"));
  EXPECT_TRUE(enc.Started());
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers, (http::Headers{{"Content-Type", "text/event-stream; charset=utf-8"},
                                      {"Cache-Control", "no-cache"},
                                      {"Connection", "keep-alive"}}));
  // Empty text still makes a frame, with an empty delta object.
  ASSERT_TRUE(enc.Delta(0, ""));
  // An empty reason is written as "stop", and the close frame has index 0 although choice 1 sent
  // text as well.
  ASSERT_TRUE(enc.Close(""));
  const std::string head =
      R"({"id":"c1","object":"chat.completion.chunk","created":1700000000,"model":"m","choices":[)";
  EXPECT_EQ(w.body, "data: " + head +
                        R"({"index":1,"delta":{"content":"\u003chi\u003e"},"finish_reason":null}]})"
                        "\n\n"
                        "data: " +
                        head +
                        R"({"index":0,"delta":{},"finish_reason":null}]})"
                        "\n\n"
                        "data: " +
                        head +
                        R"({"index":0,"delta":{},"finish_reason":"stop"}]})"
                        "\n\n"
                        "data: [DONE]\n\n");
  // Two deltas, the close frame and the [DONE] marker, each flushed so that the client need not
  // wait for the next one.
  EXPECT_EQ(w.flushes, 4);

  CapturedResponse e;
  StreamEncoder failing(e, "c1", "m", fixedClock());
  // Only the error frame is written. No [DONE] follows, so a client can't take the stream for
  // complete.
  ASSERT_TRUE(failing.ErrorStreaming("upstream_error", "the stream was interrupted"));
  EXPECT_EQ(e.body,
            R"(data: {"error":{"message":"the stream was interrupted","type":"upstream_error"}})"
            "\n\n");

  CapturedResponse broken;
  // The very first write fails, which here is the finish chunk sent by Close.
  broken.failWriteAt = 0;
  StreamEncoder closing(broken, "c1", "m", fixedClock());
  ASSERT_FALSE(closing.Close("length"));
  EXPECT_EQ(broken.body, "");  // no end marker after a failed chunk
}

TEST(OpenAIEncode, CompletionStream) {
  CapturedResponse w;
  CompletionStreamEncoder enc(w, "x", "m", fixedClock());
  ASSERT_TRUE(enc.Delta(0, "hi"));
  // The close frame has an empty text next to its reason, where the chat form has an empty delta
  // object.
  ASSERT_TRUE(enc.Close("length"));
  const std::string head =
      R"({"id":"x","object":"text_completion","created":1700000000,"model":"m","choices":[)";
  EXPECT_EQ(w.body, "data: " + head +
                        R"({"text":"hi","index":0,"logprobs":null,"finish_reason":null}]})"
                        "\n\n"
                        "data: " +
                        head +
                        R"({"text":"","index":0,"logprobs":null,"finish_reason":"length"}]})"
                        "\n\n"
                        "data: [DONE]\n\n");
}

// Numbers start at 0 and run on through the stream. A created event goes out before the first
// delta and Close adds two more, so two deltas make five events, 0 to 4.
TEST(OpenAIEncode, ResponsesStreamNumbersEveryEvent) {
  CapturedResponse w;
  ResponsesStreamEncoder enc(w, "r1", "m", fixedClock());
  ASSERT_TRUE(enc.Delta(0, "Hel"));
  ASSERT_TRUE(enc.Delta(1, "lo"));
  ASSERT_TRUE(enc.Close("stop"));
  // No token counts are passed to the stream encoder in this test, so the usage blocks hold zeros.
  const std::string zeroUsage = R"("usage":{"input_tokens":0,"output_tokens":0,"total_tokens":0})";
  // Each delta names the item of its own choice. The closing events carry "Hel" and "lo" joined as
  // "Hello" under msg_r1_0.
  const std::string want =
      R"(data: {"type":"response.created","sequence_number":0,"response":{"id":"r1","object":"response","created_at":1700000000,"status":"in_progress","model":"m","output":null,)" +
      zeroUsage + "}}\n\n" +
      R"(data: {"type":"response.output_text.delta","sequence_number":1,"item_id":"msg_r1_0","output_index":0,"content_index":0,"delta":"Hel"})"
      "\n\n" +
      R"(data: {"type":"response.output_text.delta","sequence_number":2,"item_id":"msg_r1_1","output_index":1,"content_index":0,"delta":"lo"})"
      "\n\n" +
      R"(data: {"type":"response.output_text.done","sequence_number":3,"item_id":"msg_r1_0","output_index":0,"content_index":0,"text":"Hello"})"
      "\n\n" +
      R"(data: {"type":"response.completed","sequence_number":4,"response":{"id":"r1","object":"response","created_at":1700000000,"status":"completed","model":"m","output":[{"type":"message","id":"msg_r1_0","status":"completed","role":"assistant","content":[{"type":"output_text","text":"Hello","annotations":[]}]}],)" +
      zeroUsage + "}}\n\n";
  EXPECT_EQ(w.body, want);

  CapturedResponse f;
  ResponsesStreamEncoder failing(f, "r2", "m", fixedClock());
  // The message passed in does not appear in the body, so a client learns only that the response
  // failed. The event has number 0, with no created event before it.
  ASSERT_TRUE(failing.ErrorStreaming("upstream_error", "secret detail"));
  EXPECT_EQ(
      f.body,
      R"(data: {"type":"response.failed","sequence_number":0,"response":{"id":"r2","object":"response","created_at":1700000000,"status":"failed","model":"m","output":null,)" +
          zeroUsage + "}}\n\n");

  CapturedResponse l;
  ResponsesStreamEncoder length(l, "", "m", fixedClock());
  // A Close without a delta leaves output null, and "length" gives the same incomplete details as
  // in a whole answer.
  ASSERT_TRUE(length.Close("length"));
  EXPECT_NE(
      l.body.find(
          R"("status":"incomplete","model":"m","output":null,"incomplete_details":{"reason":"max_output_tokens"})"),
      std::string::npos);
}

}  // namespace
}  // namespace velmora::openai
