// Shared pieces of the gateway tests: the rig and a small HTTP client against it.
#pragma once

#include <httplib.h>

#include <string>
#include <utility>
#include <vector>

#include "gateway_rig.hpp"
#include "util/json.hpp"

namespace velmora::gwtest {

using testing::GatewayRig;
using testing::ProviderScript;
using testing::ProviderShape;
using testing::RigOptions;

// A rig whose rate limit stays out of the way of a long test.
inline RigOptions unlimited(std::string profile = "all") {
  // The profile can still be chosen; only the limiter is raised, to a million requests both per
  // second and in one burst.
  return {.profile = std::move(profile), .tune = [](server::Config& c) {
            c.RateLimitPerSec = 1e6;
            c.RateLimitBurst = 1000000;
          }};
}

struct Reply {
  // Holds the HTTP status, or -1 when no answer arrived; the body then carries the transport
  // error.
  int status = 0;
  std::string body;
  httplib::Headers headers;
  // A body that does not parse becomes a null value, on which the lookups below find no key and
  // return an empty string.
  [[nodiscard]] util::Json json() const { return util::jsonParse(body).value_or(util::Json()); }
  [[nodiscard]] std::string errType() const {
    const auto j = json();
    // The key is tested first because indexing a constant JSON object with a missing key is not
    // allowed. A plain string error has no type.
    return j.contains("error") && j["error"].is_object() ? j["error"].value("type", "") : "";
  }
  [[nodiscard]] std::string errMsg() const {
    const auto j = json();
    if (!j.contains("error")) return "";
    // Errors come in two shapes: an object with a message, as for confirmations, or a bare string,
    // as from the redact route.
    return j["error"].is_object() ? j["error"].value("message", "") : j["error"].get<std::string>();
  }
  [[nodiscard]] std::string header(const std::string& k) const {
    auto it = headers.find(k);
    // An absent header and an empty one look the same to the caller.
    return it == headers.end() ? "" : it->second;
  }
};

inline Reply send(int port, const std::string& method, const std::string& path,
                  const std::string& body, httplib::Headers headers) {
  httplib::Client c("127.0.0.1", port);
  // Thirty seconds, so a hanging server fails the test instead of stalling it.
  c.set_read_timeout(30, 0);
  httplib::Request req;
  req.method = method;
  req.path = path;
  req.headers = std::move(headers);
  req.body = body;
  // A POST is marked as JSON even with an empty body.
  if (!body.empty() || method == "POST") req.set_header("Content-Type", "application/json");
  auto res = c.send(req);
  if (!res) return {-1, "transport: " + httplib::to_string(res.error()), {}};
  return {res->status, res->body, res->headers};
}

inline Reply post(GatewayRig& rig, const std::string& path, const std::string& body) {
  return send(rig.port(), "POST", path, body, {{"Authorization", "Bearer " + rig.token()}});
}
inline Reply get(GatewayRig& rig, const std::string& path) {
  return send(rig.port(), "GET", path, "", {{"Authorization", "Bearer " + rig.token()}});
}

inline std::string chatBody(const std::vector<std::string>& msgs, bool stream = false,
                            const std::string& model = "") {
  util::Json m = util::Json::array();
  for (const auto& t : msgs) m.push_back({{"role", "user"}, {"content", t}});
  util::Json b = {{"messages", m}};
  // Model and stream are left out, not sent empty or false, unless asked for.
  if (!model.empty()) b["model"] = model;
  if (stream) b["stream"] = true;
  return *util::jsonMarshal(b);
}

// The texts of the chat deltas of a server-sent-event answer, joined, and the error frame if any.
struct SseText {
  std::string text;
  std::string error;
  // Counts data frames other than [DONE], including error frames and ones that do not parse.
  int frames = 0;
};
inline SseText chatStreamText(const std::string& body) {
  SseText out;
  std::size_t pos = 0;
  while ((pos = body.find("data: ", pos)) != std::string::npos) {
    const auto end = body.find("\n\n", pos);
    // Skips the six characters of "data: ". For "data: {}" at position 0 the blank line is at 8,
    // so 8 - 0 - 6 = 2 characters remain. Without a closing blank line the length is huge and
    // substr cuts it at the end of the body.
    const std::string payload = body.substr(pos + 6, end - pos - 6);
    pos = end == std::string::npos ? body.size() : end;
    if (payload == "[DONE]") continue;
    ++out.frames;
    auto j = util::jsonParse(payload);
    if (!j) continue;
    if (j->contains("error")) {
      out.error = (*j)["error"].value("message", "");
      continue;
    }
    if (j->contains("choices"))
      for (const auto& c : (*j)["choices"]) {
        // Deltas without string content, such as one that only sets the role, add nothing.
        if (c.contains("delta") && c["delta"].contains("content") &&
            c["delta"]["content"].is_string())
          out.text += c["delta"]["content"].get<std::string>();
        // Plain completions carry the text directly in the choice.
        if (c.contains("text") && c["text"].is_string()) out.text += c["text"].get<std::string>();
      }
    // Responses-style events have no choices; their delta is itself the text.
    if (j->value("type", "") == "response.output_text.delta") out.text += j->value("delta", "");
  }
  return out;
}

}  // namespace velmora::gwtest
