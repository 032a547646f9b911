// The seam between `Client` and libcurl. Everything that calls libcurl lives in the HTTP module,
// libvelmora-http.so, built from src/http/module/ and opened from beside the executable on the
// first request (util/module.hpp), so a process that never sends one never maps libcurl and the
// dozens of libraries behind it.
//
// The module is self-contained: it links libcurl (and libcrypto, for wiping) and calls none of
// our own code, so it works under any program of ours, tests included. Only types of the standard
// library and of http.hpp's plain structs cross the seam; the caller's code reaches the module
// only through the hooks in `CurlPlan`.
//
// Thread safety: a `CurlSession` serves one transfer at a time (the caller serialises them);
// `CurlApi`'s functions may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "http/http.hpp"

namespace velmora::http::detail {

// One transfer, its address already resolved, filtered and pinned by the caller.
struct CurlPlan {
  const Request* request = nullptr;
  const Options* options = nullptr;
  // "host:port:address" for libcurl's resolve list; empty for an IP literal.
  std::string pinned;
  bool tls = false;
  std::string caFile;
  std::chrono::milliseconds timeout{0};
  // Wakes the transfer's wait when requested; `ended` is asked between waits.
  std::stop_token stop;
  std::function<bool()> ended;
};

struct CurlOutcome {
  // libcurl reported the transfer done (successful or not).
  bool finished = false;
  bool headersTooLarge = false;
  // A phase limit ran out: "connect", "TLS handshake timeout" or "timeout awaiting response
  // headers".
  std::optional<std::string> phaseExpired;
  // libcurl's reason for a failed transfer; nothing for a success or an answer cut at its cap.
  std::optional<std::string> failure;
  // The failure was libcurl's own time-out.
  bool timedOut = false;
};

// One connection cache (libcurl's multi handle) and the easy handle reused by its requests.
class CurlSession {
 public:
  virtual ~CurlSession() = default;
  // Fills `response` (status, headers, body, truncated) as the transfer goes.
  [[nodiscard]] virtual CurlOutcome perform(const CurlPlan& plan, Response& response) = 0;
};

struct CurlApi {
  std::unique_ptr<CurlSession> (*newSession)();
  // `location` resolved against `base` as libcurl's URL parser does; nothing when it cannot.
  std::optional<std::string> (*resolveReference)(const std::string& base,
                                                 const std::string& location);
};

// The module, opened on first use. Error: "HTTP client unavailable: libvelmora-http.so could not
// be loaded: <the loader's reason>".
[[nodiscard]] std::expected<const CurlApi*, util::Error> curlApi();

}  // namespace velmora::http::detail

// The module's one entry point.
extern "C" const velmora::http::detail::CurlApi* velmora_http_module();
