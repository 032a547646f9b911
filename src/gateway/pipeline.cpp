// The proxy routes: inspect and tokenize a client's chat request, send it to the provider the
// policy routes it to, and answer in the client's own dialect, whole or streamed.
#include <condition_variable>
#include <deque>
#include <thread>

#include "gateway/detail/routes.hpp"
#include "llm/anthropic.hpp"
#include "llm/gemini.hpp"
#include "llm/openai.hpp"
#include "util/bytes.hpp"
#include "util/strfmt.hpp"

namespace velmora::server {

namespace {

using ParseFn = std::expected<ir::ChatRequest, openai::ParseError> (*)(std::string_view);
using EncodeFn = std::string (*)(const ir::ChatResponse&, const util::Clock&);
using StreamFn = std::unique_ptr<openai::ClientStream> (*)(openai::StreamResponse&,
                                                           std::string model);

// What differs between the three routes: the parser, the encoder of a whole answer and the maker
// of a stream encoder. The rest of Pipeline is common to them, and the name only prefixes log
// lines.
struct Shape {
  std::string_view name;
  ParseFn parse;
  EncodeFn encode;
  StreamFn newStream;
};

template <class Enc>
std::unique_ptr<openai::ClientStream> makeStream(openai::StreamResponse& w, std::string model) {
  return std::make_unique<Enc>(w, "", std::move(model));
}

const Shape chatShape{"chat", &openai::ParseChatCompletion, &openai::EncodeResponse,
                      &makeStream<openai::StreamEncoder>};
const Shape completionsShape{"completions", &openai::ParseCompletion,
                             &openai::EncodeCompletionResponse,
                             &makeStream<openai::CompletionStreamEncoder>};
const Shape responsesShape{"responses", &openai::ParseResponse, &openai::EncodeResponsesBody,
                           &makeStream<openai::ResponsesStreamEncoder>};

// One provider adapter as the pipeline sees it.
class Adapter {
 public:
  virtual ~Adapter() = default;
  [[nodiscard]] virtual std::expected<ir::ChatResponse, ir::Error> Send(
      const util::Context& ctx, const ir::ChatRequest& req, redact::TokenStore& store,
      redact::Approver& appr) const = 0;
  [[nodiscard]] virtual std::expected<void, ir::Error> SendStream(const util::Context& ctx,
                                                                  const ir::ChatRequest& req,
                                                                  redact::TokenStore& store,
                                                                  redact::Approver& appr,
                                                                  ir::StreamWriter& out) const = 0;
};

// Puts a provider client behind Adapter by holding it as a value, so the clients need no common
// base, only Send and SendStream with matching parameters.
template <class C>
class AdapterOf final : public Adapter {
 public:
  explicit AdapterOf(C c) : c_(std::move(c)) {}
  std::expected<ir::ChatResponse, ir::Error> Send(const util::Context& ctx,
                                                  const ir::ChatRequest& req,
                                                  redact::TokenStore& store,
                                                  redact::Approver& appr) const override {
    return c_.Send(ctx, req, store, appr);
  }
  std::expected<void, ir::Error> SendStream(const util::Context& ctx, const ir::ChatRequest& req,
                                            redact::TokenStore& store, redact::Approver& appr,
                                            ir::StreamWriter& out) const override {
    return c_.SendStream(ctx, req, store, appr, out);
  }

 private:
  C c_;
};

// Builds the client for a provider entry. An empty adapter name means "openai", and an empty auth
// style is passed on as it is; an unknown one is refused before the key is copied.
std::expected<std::unique_ptr<Adapter>, util::Error> adapterFor(
    const core::GatewayProvider& p, std::shared_ptr<const llm::ProviderClient> c) {
  if (!ir::AuthStyleKnown(p.AuthStyle) && !p.AuthStyle.empty())
    return std::unexpected(util::Error("unknown auth style " + util::quote(p.AuthStyle)));
  std::string key(util::asChars(p.APIKey.view()));
  std::unique_ptr<Adapter> a;
  if (p.Adapter.empty() || p.Adapter == "openai")
    a = std::make_unique<AdapterOf<openai::Client>>(
        openai::NewClientAuth(p.BaseURL, key, p.AuthStyle, std::move(c)));
  else if (p.Adapter == "anthropic")
    a = std::make_unique<AdapterOf<anthropic::Client>>(
        anthropic::NewClientAuth(p.BaseURL, key, p.AuthStyle, std::move(c)));
  else if (p.Adapter == "gemini")
    a = std::make_unique<AdapterOf<gemini::Client>>(
        gemini::NewClientAuth(p.BaseURL, key, p.AuthStyle, std::move(c)));
  // The local key copy is wiped before the null check, so the unknown adapter return leaves none
  // behind either.
  util::wipe(key);
  if (!a) return std::unexpected(util::Error("unknown adapter " + util::quote(p.Adapter)));
  return a;
}

// Picks the first enabled provider of the policy's route and the default. With route "fast" and
// default "main", a missing or disabled "fast" leads to "main"; if both names are equal the vault
// is asked once, and an empty name is skipped.
std::expected<core::GatewayProvider, util::Error> resolveProvider(const core::Vault& v,
                                                                  const std::string& route,
                                                                  const std::string& def) {
  std::vector<std::string> tried;
  for (const auto& name : {route, def}) {
    if (name.empty() || std::find(tried.begin(), tried.end(), name) != tried.end()) continue;
    tried.push_back(name);
    auto p = v.GetGatewayProvider(name);
    if (!p) {
      // Only an unknown name moves on to the default. Another vault error ends the search, so a
      // failing vault is not reported as a missing provider or quietly answered by a different
      // one.
      if (core::IsUnknownItem(p.error())) continue;
      return std::unexpected(util::Error(p.error()));
    }
    if (!p->Enabled) continue;
    return std::move(*p);
  }
  return std::unexpected(util::Error("no LLM provider is enabled"));
}

// Folds only the ASCII letters of the first argument, whatever the locale. The second must already
// be lower case: "Content-Type" matches "content-type", but with the arguments swapped it would
// not.
bool sameFold(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// Wipes the request's message texts, which may hold the values before redaction.
void wipeMessages(ir::ChatRequest& r) {
  for (auto& m : r.Messages) util::wipe(m.Content);
}

// A streamed answer: the adapter runs on a worker and its frames go through a queue to the
// HTTP worker that writes them, so the handler can still answer with an ordinary error when the
// call fails before the first frame.
struct StreamJob final : public openai::StreamResponse {
  // Guards the queue, the status, the three flags and err, which the worker and the HTTP side
  // share while the call runs.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> chunks;
  http::Headers headers;
  int status = 200;
  // Set by the first queued frame and never reset. From then on a failure can only be told inside
  // the stream, since the handler stops waiting and takes the status.
  bool started = false;
  bool finished = false;
  bool gone = false;
  std::optional<ir::Error> err;

  // Members end in reverse order, so the store goes before the session it refers to, and the
  // encoder before the headers and queue it writes to.
  std::shared_ptr<engine::Session> session;
  std::unique_ptr<engine::SessionStore> store;
  ir::ChatRequest req;
  core::GatewayProvider provider;
  std::unique_ptr<Adapter> adapter;
  std::unique_ptr<openai::ClientStream> enc;
  util::Context llmCtx = util::Context::background();
  std::thread worker;
  // Declared last, so they end first: the client stops being watched, then Shutdown may go on.
  std::shared_ptr<Routes::Flight> flight;
  detail::ClientWatch::Guard watch;

  // Cancelling first makes the join short, as the provider call need not run to its end. The
  // wiping comes after the join because the worker uses the session, the provider and the request
  // until it returns.
  ~StreamJob() override {
    llmCtx.cancel();
    if (worker.joinable()) worker.join();
    session->Wipe();
    provider.APIKey.clear();
    wipeMessages(req);
    for (auto& c : chunks) util::wipe(c);
  }

  // Hands out the map without the lock, and serveStream reads it once a frame is queued, so an
  // encoder must have set its headers before its first Write.
  http::Headers& Header() override { return headers; }
  void WriteHeader(int s) override {
    std::lock_guard lock(mu);
    status = s;
  }
  // Queues a copy of the frame and never waits for the client. Once the client is gone it fails,
  // which tells the encoder that further output is pointless. The notify wakes the handler waiting
  // for a first frame or the content provider waiting for the next.
  std::expected<void, util::Error> Write(std::string_view bytes) override {
    std::lock_guard lock(mu);
    if (gone) return std::unexpected(util::Error("the client went away"));
    chunks.emplace_back(bytes);
    started = true;
    cv.notify_all();
    return {};
  }
  // Nothing to do: Write has already queued the frame and woken the reader.
  void Flush() override {}
};

}  // namespace

static void runPipeline(const Server& s, const httplib::Request& hreq, httplib::Response& res,
                        const Shape& shape);
void Routes::chat(const Server& s, const httplib::Request& req, httplib::Response& res) {
  runPipeline(s, req, res, chatShape);
}
void Routes::completions(const Server& s, const httplib::Request& req, httplib::Response& res) {
  runPipeline(s, req, res, completionsShape);
}
void Routes::responses(const Server& s, const httplib::Request& req, httplib::Response& res) {
  runPipeline(s, req, res, responsesShape);
}

namespace {

// One request through the pipeline; local to this file like the shapes it runs on.
struct Pipeline {
  const Server& s;
  const Shape& shape;
  std::string name;

  void log(Level l, std::string_view what, const LogAttrs& a = {}) const {
    Routes::log(s, l, name + ": " + std::string(what), a);
  }

  // The seam guard: a secret split over two messages is refused whatever the policy says.
  std::expected<bool, util::Error> seamGuard(const util::Context& ctx,
                                             const std::vector<ir::Message>& msgs,
                                             const std::vector<scanner::Findings>& found) const {
    // A single message has no seam.
    if (msgs.size() < 2) return false;
    for (std::size_t i = 0; i + 1 < msgs.size(); ++i) {
      const auto& c = msgs[i].Content;
      // The cheap test comes first: a message that ends like the start of a secret blocks the
      // request, unless its own findings already cover that tail. This needs found[i] to belong to
      // msgs[i]. The last message is not tested, as nothing follows it.
      if (c.empty() || !scanner::HasSecretPrefixTail(util::asBytes(c))) continue;
      if (detail::coveredTail(found[i], c.size())) continue;
      Routes::log(s, Level::Info, "chat: a message ends inside a secret seed",
                  {{"msg", std::to_string(i)}});
      return true;
    }
    // Joined without a separator, so that a secret cut in two becomes whole again for the scanner.
    // The bounds are the offsets of the seams: messages of 5, 3 and 4 bytes give 5 and 8.
    std::string joined;
    std::vector<std::int64_t> bounds;
    for (std::size_t i = 0; i < msgs.size(); ++i) {
      joined += msgs[i].Content;
      if (i + 1 < msgs.size()) bounds.push_back(static_cast<std::int64_t>(joined.size()));
    }
    auto f =
        Routes::eng(s).Scan(ctx.withTimeout(Routes::cfg(s).Timeouts.Scan), util::asBytes(joined));
    // Wiped before the result is looked at, so a failed scan leaves no joined copy either.
    util::wipe(joined);
    if (!f) return std::unexpected(f.error());
    // A finding crosses a seam only if it has bytes on both sides. With seams at 5 and 8, a
    // finding from 3 to 7 crosses the first, while one from 5 to 8 fills the second message
    // exactly and crosses neither.
    for (const auto& x : *f)
      for (std::size_t b = 0; b < bounds.size(); ++b)
        if (x.Start < bounds[b] && bounds[b] < x.End) {
          Routes::log(s, Level::Info, "chat: a finding crosses a message boundary",
                      {{"seam", std::to_string(b)}, {"type", x.Type}});
          return true;
        }
    return false;
  }

  // Takes one request from body to answer. The order matters: all messages are scanned and the
  // seams checked before any text is changed, and the provider is called only after each message
  // was redacted. An early return answers with an error and leaves the cleanup to the local
  // wipers.
  void run(const httplib::Request& hreq, httplib::Response& res) const {
    const auto& cfg = Routes::cfg(s);
    const auto& eng = Routes::eng(s);
    if (hreq.method != "POST")
      return detail::writeOpenAIError(res, 405, "method not allowed", "invalid_request");
    const auto start = std::chrono::steady_clock::now();
    if (!detail::readBody(hreq, res, cfg.MaxBodyBytes)) return;
    // Shared so that a streamed answer can keep the session past this handler.
    std::shared_ptr<engine::Session> session =
        engine::NewSession(engine::sessionTTL, Routes::clock(s));
    struct Wiper {
      engine::Session& s;
      // Cleared when a stream takes the session over. The destructor must then leave the reference
      // alone, since a stream that failed before its first frame has already destroyed the
      // session.
      bool armed = true;
      ~Wiper() {
        if (armed) s.Wipe();
      }
    } wiper{*session};
    auto parsed = shape.parse(hreq.body);
    if (!parsed)
      return detail::writeOpenAIError(res, 400, parsed.error().text(), "invalid_request");
    ir::ChatRequest req = std::move(*parsed);
    // Declared after the request, so it runs while the request still exists. When a stream has
    // moved the request away, the job's destructor wipes the texts instead.
    struct MsgWiper {
      ir::ChatRequest& r;
      ~MsgWiper() { wipeMessages(r); }
    } msgWiper{req};
    // Ties the log lines and recorded findings of one request together without storing its body.
    const std::string hash = detail::sha256Hex(hreq.body);
    log(Level::Debug, "request", {{"hash", hash}});
    const util::Context ctx = Routes::requestContext(s);
    // A client that hangs up stops the work done for it, the provider call above all.
    detail::ClientWatch::Guard watch = Routes::watch(s).watch(hreq, ctx);

    std::vector<scanner::Findings> found;
    scanner::Findings all;
    for (const auto& m : req.Messages) {
      // The timeout starts anew for each message, so with 30 seconds three messages may take up to
      // 90 together. One failed scan refuses the whole request, because an unscanned message must
      // not go out.
      auto f = eng.Scan(ctx.withTimeout(cfg.Timeouts.Scan), util::asBytes(m.Content));
      if (!f) {
        log(Level::Error, "scan failed", {{"hash", hash}, {"err", f.error().text()}});
        return detail::writeOpenAIError(res, 500, "scan failed", "internal_error");
      }
      all.insert(all.end(), f->begin(), f->end());
      found.push_back(std::move(*f));
    }
    auto blocked = seamGuard(ctx, req.Messages, found);
    if (!blocked) {
      log(Level::Error, "seam check failed", {{"hash", hash}, {"err", blocked.error().text()}});
      return detail::writeOpenAIError(res, 500, "scan failed", "internal_error");
    }
    if (*blocked) {
      log(Level::Warn, "blocked (a secret at a message seam)", {{"hash", hash}});
      return detail::writeOpenAIError(res, 422, "a blocking secret was found", "blocked");
    }
    const std::string route = cfg.Policies->RouteFor(all);
    // Recorded before the redaction below, because the findings describe the original text and its
    // offsets no longer fit once tokens replace values. It also keeps the findings of a request
    // that is then blocked.
    for (std::size_t i = 0; i < req.Messages.size(); ++i)
      for (const auto& f : found[i])
        Routes::record(s, req.Messages[i].Content, f, hash, name + ": finding");
    // One session spans all messages, so a later message can look up a value that an earlier one
    // already had tokenized, and the answer may bring back tokens from any of them.
    for (std::size_t i = 0; i < req.Messages.size(); ++i) {
      auto& content = req.Messages[i].Content;
      auto r = eng.RedactFindings(util::asBytes(content), found[i], *session);
      if (!r) {
        if (r.error().is(redact::ErrBlocked())) {
          log(Level::Warn, "blocked", {{"hash", hash}, {"route", route}});
          return detail::writeOpenAIError(res, 422, "a blocking secret was found", "blocked");
        }
        log(Level::Error, "redact failed", {{"hash", hash}, {"err", r.error().text()}});
        return detail::writeOpenAIError(res, 500, "tokenization failed", "internal_error");
      }
      // The original is wiped before the assignment, which could otherwise leave its bytes in a
      // released or only partly overwritten buffer.
      util::wipe(content);
      content.assign(util::asChars(r->Output));
      util::wipeAndClear(r->Output);
    }
    auto provider = resolveProvider(*cfg.Vault, route, cfg.Policies->DefaultRoute());
    if (!provider) {
      log(Level::Error, "no LLM provider",
          {{"hash", hash}, {"route", route}, {"err", provider.error().text()}});
      return detail::writeOpenAIError(res, 503, "no LLM provider is configured", "no_llm_provider");
    }
    struct KeyWiper {
      core::GatewayProvider& p;
      ~KeyWiper() { p.APIKey.clear(); }
    } keyWiper{*provider};
    // Checked before an empty model name is filled in, so the check sees what the client really
    // asked for beside the provider's own model.
    if (!Routes::modelAllowed(s, req.Model, provider->Model)) {
      log(Level::Warn, "the model is outside the allowlist",
          {{"hash", hash}, {"model", req.Model}});
      return detail::writeOpenAIError(
          res, 400, "the model is not available: the allowlist is set by the vault owner",
          "model_not_allowed");
    }
    if (req.Model.empty()) req.Model = provider->Model;
    // The provider's time starts here, so scanning does not use it up. It derives from ctx, so a
    // client that hangs up ends this call as well.
    const util::Context llmCtx = ctx.withTimeout(cfg.Timeouts.LLM);
    auto adapter = adapterFor(*provider, Routes::llm(s));
    if (!adapter) {
      log(Level::Error, "the provider configuration was rejected",
          {{"adapter", provider->Adapter},
           {"auth_style", provider->AuthStyle},
           {"err", adapter.error().text()},
           {"hash", hash}});
      return detail::writeOpenAIError(res, 500, "the provider configuration was rejected",
                                      "internal_error");
    }
    if (req.Stream) {
      // The stream outlives this handler; the job wipes the session when it ends.
      wiper.armed = false;
      // From here the job owns the session, request, provider and adapter, and the locals are
      // moved from. The watch moves too, so a hang-up is still noticed after the handler returns,
      // and the flight makes Shutdown wait for the stream.
      auto job = std::make_shared<StreamJob>();
      job->session = std::move(session);
      job->req = std::move(req);
      job->provider = std::move(*provider);
      job->adapter = std::move(*adapter);
      job->llmCtx = llmCtx;
      job->flight = std::make_shared<Routes::Flight>(s);
      job->watch = std::move(watch);
      return serveStream(res, std::move(job), hash, start);
    }
    auto store = eng.Store(*session);
    auto resp = (*adapter)->Send(llmCtx, req, *store, session->Approver());
    llmCtx.cancel();
    if (!resp) {
      const ir::Error& e = resp.error();
      // Asks ctx and not llmCtx, which was cancelled just above and would make each failure look
      // like a hang-up. An expired provider timeout therefore goes on to the error kinds below.
      if (ctx.done()) {
        // The client hung up or the server is shutting down; whoever is left gets the 502.
        log(Level::Warn, "the request was cancelled",
            {{"hash", hash}, {"err", ctx.err().value_or(util::errCanceled()).text()}});
        return detail::writeOpenAIError(res, 502, "the provider is unreachable",
                                        "upstream_unreachable");
      }
      // The provider's status goes to the log only; the client gets a fixed text.
      if (e.kind == ir::ErrorKind::Upstream) {
        log(Level::Error, "upstream error", {{"hash", hash}, {"status", std::to_string(e.status)}});
        return detail::writeOpenAIError(res, 502, "the upstream provider reported an error",
                                        "upstream_error");
      }
      if (e.kind == ir::ErrorKind::Transport) {
        log(Level::Error, "the provider is unreachable",
            {{"hash", hash}, {"err", e.text()}, {"timeout", e.timeout ? "true" : "false"}});
        return detail::writeOpenAIError(res, 502, "the provider is unreachable",
                                        "upstream_unreachable");
      }
      log(Level::Error, "LLM error", {{"hash", hash}, {"err", e.text()}});
      return detail::writeOpenAIError(res, 500, "the LLM call failed", "internal_error");
    }
    std::string body = shape.encode(*resp, Routes::clock(s));
    // The encoder has put the restored texts into the body, so the response's own copies are no
    // longer needed.
    for (auto& c : resp->Choices) util::wipe(c.Message.Content);
    res.status = 200;
    res.set_content(std::move(body), "application/json");
    log(Level::Info, "done",
        {{"hash", hash},
         {"route", route},
         {"provider", provider->Name},
         {"model", req.Model},
         {"latency_ms", detail::ms(std::chrono::steady_clock::now() - start)}});
  }

  // Starts the worker, then waits for its first frame or its end. A call that failed before any
  // frame gets an ordinary HTTP error, and dropping the job then joins the worker. Otherwise the
  // content provider keeps the job alive until the response is finished.
  void serveStream(httplib::Response& res, std::shared_ptr<StreamJob> job, const std::string& hash,
                   std::chrono::steady_clock::time_point start) const {
    // The store and the encoder must be in place before the thread starts, as the worker reads
    // them without the lock.
    job->store = Routes::eng(s).Store(*job->session);
    job->enc = shape.newStream(*job, job->req.Model);
    // The worker gets a plain pointer. A shared one could make the worker the last owner, and the
    // job's destructor would then have the thread join itself. The pointer stays valid because
    // that destructor joins before any member ends.
    StreamJob* j = job.get();
    // A copy, because this Pipeline is a temporary that ends with the handler while the worker may
    // go on logging. The server and shape it refers to must outlive the stream.
    const Pipeline self = *this;
    j->worker = std::thread([j, self, hash, start] {
      auto r =
          j->adapter->SendStream(j->llmCtx, j->req, *j->store, j->session->Approver(), *j->enc);
      if (r) {
        self.log(Level::Info, "the stream was served",
                 {{"hash", hash},
                  {"model", j->req.Model},
                  {"latency_ms", detail::ms(std::chrono::steady_clock::now() - start)}});
      } else {
        const ir::Error& e = r.error();
        const bool upstream = e.kind == ir::ErrorKind::Upstream;
        const bool unclosed = !upstream && e.is(redact::ErrUnclosedToken());
        if (upstream)
          self.log(Level::Error, "upstream error (stream)",
                   {{"hash", hash}, {"status", std::to_string(e.status)}});
        else if (e.kind == ir::ErrorKind::Transport)
          self.log(Level::Error, "the provider is unreachable (stream)",
                   {{"hash", hash}, {"err", e.text()}, {"timeout", e.timeout ? "true" : "false"}});
        else
          self.log(Level::Error, "LLM stream error", {{"hash", hash}, {"err", e.text()}});
        // Before the first frame the handler can still send a proper status, so nothing is written
        // here. After it, the error must be a frame, queued before finished is set or the reader
        // could close the stream without it. The lock is not held yet because Write takes it.
        if (j->enc->Started())
          (void)j->enc->ErrorStreaming(
              upstream ? "upstream_error" : (unclosed ? "unclosed_token" : "internal_error"),
              "the stream was interrupted");
      }
      // The error and finished change under one lock, so the handler that wakes on finished also
      // sees the error.
      std::lock_guard lock(j->mu);
      if (!r) j->err = r.error();
      j->finished = true;
      j->cv.notify_all();
    });
    {
      std::unique_lock lock(j->mu);
      j->cv.wait(lock, [&] { return j->started || j->finished; });
      if (!j->started) {
        const ir::Error& e = *j->err;
        if (e.kind == ir::ErrorKind::Upstream)
          return detail::writeOpenAIError(res, 502, "the upstream provider reported an error",
                                          "upstream_error");
        if (e.kind == ir::ErrorKind::Transport)
          return detail::writeOpenAIError(res, 502, "the provider is unreachable",
                                          "upstream_unreachable");
        if (e.is(redact::ErrUnclosedToken()))
          return detail::writeOpenAIError(
              res, 502, "the provider stream broke off inside an unclosed token", "unclosed_token");
        return detail::writeOpenAIError(res, 500, "the LLM call failed", "internal_error");
      }
      // The status is taken once, after the first frame; a later WriteHeader no longer reaches the
      // client.
      res.status = j->status;
    }
    std::string contentType = "text/event-stream";
    for (const auto& [k, v] : j->headers) {
      if (sameFold(k, "content-type"))
        contentType = v;
      else
        res.set_header(k, v);
    }
    res.set_chunked_content_provider(
        contentType,
        [job](std::size_t, httplib::DataSink& sink) {
          std::unique_lock lock(job->mu);
          // A client that hangs up while nothing comes is noticed by the watch, which cancels
          // the provider call; the worker then finishes and wakes this wait.
          job->cv.wait(lock, [&] { return !job->chunks.empty() || job->finished; });
          // The lock is dropped while a frame goes to the socket, so a slow client does not stop
          // the worker from queueing more. Each frame is wiped once written, since it may hold
          // restored values.
          while (!job->chunks.empty()) {
            std::string c = std::move(job->chunks.front());
            job->chunks.pop_front();
            lock.unlock();
            const bool ok = sink.write(c.data(), c.size());
            util::wipe(c);
            lock.lock();
            if (!ok) {
              // The client went away: stop the provider call at once.
              job->gone = true;
              // With gone set, further writes by the encoder fail, and the cancel ends a provider
              // call that is waiting for data and would not write at all.
              job->llmCtx.cancel();
              return false;
            }
          }
          // The loop ends with the queue empty and the lock held, and the worker sets finished
          // after its last frame, so nothing can be lost here. If it is not finished, returning
          // true makes the library call again for more.
          if (job->finished) sink.done();
          return true;
        },
        [job](bool) { job->llmCtx.cancel(); });
  }
};

}  // namespace

static void runPipeline(const Server& s, const httplib::Request& hreq, httplib::Response& res,
                        const Shape& shape) {
  Pipeline{s, shape, std::string(shape.name)}.run(hreq, res);
}

}  // namespace velmora::server
