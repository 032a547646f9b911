// The HTTP module, libvelmora-http.so: every call into libcurl (see http/curl_module.hpp). It
// links nothing of ours, so it keeps its few string helpers to itself.
#include <curl/curl.h>
#include <malloc.h>
#include <openssl/crypto.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "http/curl_module.hpp"
#include "util/ascii.hpp"
#include "util/trim.hpp"

namespace velmora::http::detail {
namespace {

void wipe(void* p, std::size_t n) {
  if (p != nullptr && n != 0) OPENSSL_cleanse(p, n);
}

// libcurl copies headers (bearer tokens, keys) and bodies into buffers of its own, grows them and
// frees them: every block it frees is wiped first.
void wipingFree(void* p) {
  if (p != nullptr) wipe(p, ::malloc_usable_size(p));
  std::free(p);
}

void* wipingRealloc(void* p, std::size_t n) {
  if (p == nullptr) return std::malloc(n);
  void* q = std::malloc(n == 0 ? 1 : n);
  if (q == nullptr) return nullptr;
  std::memcpy(q, p, std::min(n, ::malloc_usable_size(p)));
  wipingFree(p);
  return q;
}

char* wipingStrdup(const char* s) {
  const std::size_t n = std::strlen(s) + 1;
  auto* out = static_cast<char*>(std::malloc(n));
  if (out != nullptr) std::memcpy(out, s, n);
  return out;
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init_mem(CURL_GLOBAL_DEFAULT, std::malloc, wipingFree, wipingRealloc, wipingStrdup,
                         std::calloc);
  });
}

struct Transfer {
  Response* response = nullptr;
  std::size_t maxBody = 0;
  std::size_t headerBytes = 0;
  bool headersTooLarge = false;
  // Phase limits, watched from the progress callback.
  CURL* easy = nullptr;
  const Options* options = nullptr;
  bool tls = false;
  std::chrono::steady_clock::time_point start{};
  bool headersDone = false;
  const char* phaseExpired = nullptr;
  // libcurl stamps the connection only once TLS stands too, so the socket itself tells when the
  // TCP connection is up.
  curl_socket_t socket = CURL_SOCKET_BAD;
  std::optional<std::chrono::steady_clock::time_point> tcpUp;
};

int onSocket(void* user, curl_socket_t fd, curlsocktype) {
  static_cast<Transfer*>(user)->socket = fd;
  return CURL_SOCKOPT_OK;
}

// libcurl stamps each phase (microseconds from the start, 0 until reached); the callback compares
// the phase under way with its own limit and ends the transfer when it has run out.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  using std::chrono::microseconds;
  const auto now = std::chrono::steady_clock::now();
  curl_off_t connected = 0, sent = 0;
  curl_easy_getinfo(t->easy, CURLINFO_CONNECT_TIME_T, &connected);
  curl_easy_getinfo(t->easy, CURLINFO_PRETRANSFER_TIME_T, &sent);
  if (!t->tcpUp && t->socket != CURL_SOCKET_BAD) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(t->socket, reinterpret_cast<sockaddr*>(&peer), &len) == 0) t->tcpUp = now;
  }
  const Options& o = *t->options;
  auto over = [&](std::chrono::milliseconds limit, std::chrono::steady_clock::time_point since) {
    return limit.count() > 0 && now - since > limit;
  };
  if (sent != 0) {
    if (!t->headersDone && over(o.headerTimeout, t->start + microseconds(sent)))
      t->phaseExpired = "timeout awaiting response headers";
  } else if (connected == 0 && !t->tcpUp) {
    if (over(o.connectTimeout, t->start)) t->phaseExpired = "connect";
  } else if (t->tls && connected == 0 && t->tcpUp) {
    if (over(o.tlsTimeout, *t->tcpUp)) t->phaseExpired = "TLS handshake timeout";
  }
  return t->phaseExpired != nullptr ? 1 : 0;
}

std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  if (t->options->onBody) {
    if (t->response->status == 0) {
      long status = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
      t->response->status = status;
    }
    if (!t->options->onBody(*t->response, std::string_view(data, len))) {
      t->response->truncated = true;
      return 0;
    }
    return len;
  }
  std::string& body = t->response->body;
  const std::size_t room = t->maxBody - std::min(t->maxBody, body.size());
  if (len > room) {
    body.append(data, room);
    t->response->truncated = true;
    return 0;  // ends the transfer: the rest is never read
  }
  body.append(data, len);
  return len;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  t->headerBytes += len;
  if (t->headerBytes > t->options->maxHeaderBytes) {
    t->headersTooLarge = true;
    return 0;
  }
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    t->response->headers.clear();  // an interim answer (100 Continue) or a new one
    // "HTTP/1.1 100 Continue": the final answer's headers are still to come.
    const auto sp = line.find(' ');
    t->headersDone = false;
    if (sp != std::string_view::npos && line.substr(sp + 1).starts_with('1')) return len;
    t->headersDone = true;
    return len;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  t->response->headers.emplace_back(std::string(util::trimSpace(line.substr(0, colon))),
                                    std::string(util::trimSpace(line.substr(colon + 1))));
  return len;
}

// Header lines carry bearer tokens and keys: the list's copies are wiped before libcurl frees
// them.
struct SlistDeleter {
  void operator()(curl_slist* l) const {
    for (curl_slist* n = l; n != nullptr; n = n->next)
      if (n->data != nullptr) wipe(n->data, std::strlen(n->data));
    curl_slist_free_all(l);
  }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void append(Slist& list, const std::string& item) {
  curl_slist* next = curl_slist_append(list.get(), item.c_str());
  if (next != nullptr) {
    (void)list.release();
    list.reset(next);
  }
}

// "Name: value" (or "Name;" for an empty value, which libcurl sends as an empty header), made at
// its final size and wiped once libcurl holds its own copy.
void appendHeader(Slist& list, std::string_view name, std::string_view value) {
  std::string line;
  line.reserve(name.size() + 2 + value.size());
  line.append(name);
  if (value.empty()) {
    line.push_back(';');
  } else {
    line.append(": ").append(value);
  }
  append(list, line);
  wipe(line.data(), line.size());
}

class Session final : public CurlSession {
 public:
  Session() : multi_(curl_multi_init()), easy_(curl_easy_init()) {}
  ~Session() override {
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  CurlOutcome perform(const CurlPlan& plan, Response& response) override;

 private:
  CURLM* multi_;
  CURL* easy_;
};

CurlOutcome Session::perform(const CurlPlan& plan, Response& response) {
  CurlOutcome out;
  if (multi_ == nullptr || easy_ == nullptr) {
    out.finished = true;
    out.failure = "cannot start libcurl";
    return out;
  }
  const Request& request = *plan.request;
  const Options& options = *plan.options;
  CURL* easy = easy_;
  curl_easy_reset(easy);  // the connection cache lives in the multi handle and survives this

  Transfer transfer;
  transfer.response = &response;
  transfer.maxBody = options.maxBody;
  transfer.easy = easy;
  transfer.options = &options;
  transfer.tls = plan.tls;
  const bool phaseLimits = options.connectTimeout.count() > 0 || options.tlsTimeout.count() > 0 ||
                           options.headerTimeout.count() > 0;
  std::array<char, CURL_ERROR_SIZE> errbuf{};

  Slist resolve;
  if (!plan.pinned.empty()) append(resolve, plan.pinned);
  Slist headers;
  bool hasContentType = false;
  for (const auto& [k, v] : request.headers) {
    if (util::equalFold(k, "Content-Type")) hasContentType = true;
    appendHeader(headers, k, v);
  }
  append(headers, "Expect:");  // no 100-continue round trip
  if (request.body && !hasContentType) append(headers, "Content-Type:");

  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf.data());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // Small requests and stream frames go out at once rather than waiting on Nagle's timer.
  curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");  // "" also overrides the *_proxy variables
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(plan.timeout.count()));
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(plan.timeout.count()));
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!plan.caFile.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, plan.caFile.c_str());
  if (resolve) curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve.get());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  if (options.decompress) curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  if (phaseLimits) {
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, onSocket);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, &transfer);
  }
  if (request.method == "GET" && !request.body) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    if (request.body) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body->size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->data());
    }
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  // Driven through the multi handle so that a cancellation wakes the wait at once.
  transfer.start = std::chrono::steady_clock::now();
  curl_multi_add_handle(multi_, easy);
  CURLcode result = CURLE_OK;
  {
    std::stop_callback wake(plan.stop, [m = multi_] { curl_multi_wakeup(m); });
    for (;;) {
      int running = 0;
      if (curl_multi_perform(multi_, &running) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        out.finished = true;
        break;
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
          result = msg->data.result;
          out.finished = true;
        }
      }
      if (out.finished || running == 0) break;
      if (plan.ended()) break;
      // With phase limits the callback must get its turn while nothing arrives.
      curl_multi_poll(multi_, nullptr, 0, phaseLimits ? 50 : 1000, nullptr);
      if (plan.ended()) break;
    }
  }
  curl_multi_remove_handle(multi_, easy);
  // The lists die with this call; the handle must not point at them any more.
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(easy, CURLOPT_RESOLVE, nullptr);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);

  out.headersTooLarge = transfer.headersTooLarge;
  if (transfer.phaseExpired != nullptr) out.phaseExpired = transfer.phaseExpired;
  out.timedOut = result == CURLE_OPERATION_TIMEDOUT;
  if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && response.truncated))
    out.failure = errbuf[0] != '\0' ? std::string(errbuf.data()) : curl_easy_strerror(result);
  if (out.finished && !out.failure) {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    response.status = status;
  }
  return out;
}

std::unique_ptr<CurlSession> newSession() {
  globalInit();
  return std::make_unique<Session>();
}

std::optional<std::string> resolveReference(const std::string& base, const std::string& location) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<std::string> out;
  char* full = nullptr;
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK) {
    out = full;
    curl_free(full);
  }
  curl_url_cleanup(u);
  return out;
}

}  // namespace
}  // namespace velmora::http::detail

extern "C" __attribute__((visibility("default"))) const velmora::http::detail::CurlApi*
velmora_http_module() {
  static constexpr velmora::http::detail::CurlApi api{
      .newSession = velmora::http::detail::newSession,
      .resolveReference = velmora::http::detail::resolveReference,
  };
  return &api;
}
