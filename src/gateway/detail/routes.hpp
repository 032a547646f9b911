// The route handlers and the answer writers shared by the server's files.
#pragma once

#include <string>
#include <string_view>

#include "gateway/detail/client_watch.hpp"
#include "gateway/gateway.hpp"
#include "llm/provider_client.hpp"
#include "util/json.hpp"

namespace velmora::server {

struct Routes {
  static void dispatch(const Server& s, const httplib::Request& req, httplib::Response& res);

  static void chat(const Server& s, const httplib::Request& req, httplib::Response& res);
  static void completions(const Server& s, const httplib::Request& req, httplib::Response& res);
  static void responses(const Server& s, const httplib::Request& req, httplib::Response& res);
  static void redact(const Server& s, const httplib::Request& req, httplib::Response& res);
  static void restore(const Server& s, const httplib::Request& req, httplib::Response& res);
  static void restoreChallenge(const Server& s, const httplib::Request& req,
                               httplib::Response& res);
  static void actionChallenge(const Server& s, const httplib::Request& req, httplib::Response& res);
  static void action(const Server& s, const httplib::Request& req, httplib::Response& res);
  static void findings(const Server& s, const httplib::Request& req, httplib::Response& res);
  static void healthz(const Server& s, const httplib::Request& req, httplib::Response& res);
  static void models(const Server& s, const httplib::Request& req, httplib::Response& res);

  // Records one finding in the feed and the log.
  static void record(const Server& s, std::string_view input, const scanner::Finding& f,
                     const std::string& hash, std::string_view logMsg);
  // Read access to the server's parts for the handlers' helpers.
  static const Config& cfg(const Server& s) { return s.cfg_; }
  static const engine::Engine& eng(const Server& s) { return *s.eng_; }
  static const util::Clock& clock(const Server& s) { return s.clock_; }
  static VaultTokenStore& store(const Server& s) { return *s.store_; }
  static bool modelAllowed(const Server& s, const std::string& requested,
                           const std::string& providerModel) {
    if (requested.empty()) return true;
    if (!providerModel.empty() && providerModel == requested) return true;
    return s.allowedModels_.contains(requested);
  }
  static void log(const Server& s, Level l, std::string_view msg, const LogAttrs& attrs = {}) {
    s.cfg_.Logger(l, msg, attrs);
  }
  static detail::ClientWatch& watch(const Server& s) { return *s.watch_; }
  static const std::shared_ptr<const llm::ProviderClient>& llm(const Server& s) { return s.llm_; }
  // A request's own context, ended by a shutdown that runs out of time.
  static util::Context requestContext(const Server& s) { return s.base_.withCancel(); }

  // One request being answered, for Shutdown to wait on; a stream keeps it until its end.
  class Flight {
   public:
    explicit Flight(const Server& s) : s_(s) {
      std::lock_guard lock(s_.flightMu_);
      ++s_.inflight_;
    }
    ~Flight() {
      std::lock_guard lock(s_.flightMu_);
      if (--s_.inflight_ == 0) s_.flightCv_.notify_all();
    }
    Flight(const Flight&) = delete;
    Flight& operator=(const Flight&) = delete;

   private:
    const Server& s_;
  };
};

namespace detail {

void writeJSON(httplib::Response& res, int status, const util::Json& v);
void writeOpenAIError(httplib::Response& res, int status, std::string_view msg,
                      std::string_view type);
void writePlainError(httplib::Response& res, int status, std::string_view msg);
// The body, or false once the answer (413 over `limit`) is written.
[[nodiscard]] bool readBody(const httplib::Request& req, httplib::Response& res,
                            std::int64_t limit);
// The first JSON value of the body as an object, or the reader's error text.
[[nodiscard]] std::expected<util::Json, std::string> readJSONObject(std::string_view body);
[[nodiscard]] std::string ms(util::Duration d);

}  // namespace detail
}  // namespace velmora::server
