#include <curl/curl.h>
#include <malloc.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stop_token>

#include "http/http.hpp"
#include "util/bytes.hpp"
#include "util/strfmt.hpp"
#include "util/trim.hpp"
#include "util/url.hpp"

namespace velmora::http {

namespace {

// libcurl copies headers (bearer tokens, keys) and bodies into buffers of its own, grows them and
// frees them: every block it frees is wiped first.
void wipingFree(void* p) {
  if (p != nullptr) util::wipe(p, ::malloc_usable_size(p));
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

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The request's address for error texts: no query, which may carry a signature or a key.
std::string displayUrl(std::string_view url) {
  return std::string(url.substr(0, url.find_first_of("?#")));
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
  t->response->headers.emplace_back(util::trimSpace(line.substr(0, colon)),
                                    util::trimSpace(line.substr(colon + 1)));
  return len;
}

// Header lines carry bearer tokens and keys: the list's copies are wiped before libcurl frees
// them.
struct SlistDeleter {
  void operator()(curl_slist* l) const {
    for (curl_slist* n = l; n != nullptr; n = n->next)
      if (n->data != nullptr) util::wipe(n->data, std::strlen(n->data));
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
  util::wipe(line);
}

std::uint16_t defaultPort(std::string_view scheme) {
  return scheme == "https" ? 443 : 80;
}

}  // namespace

const util::Error& ErrTimeout() {
  static const util::Error e("i/o timeout");
  return e;
}

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equalFold(k, name)) return v;
  return std::nullopt;
}

std::expected<std::vector<util::IpAddr>, util::Error> systemResolve(std::string_view host,
                                                                    std::uint16_t /*port*/) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string h(host);
  const int rc = getaddrinfo(h.c_str(), nullptr, &hints, &res);
  if (rc != 0)
    return std::unexpected(util::Error("lookup " + h + ": " + std::string(gai_strerror(rc))));
  std::vector<util::IpAddr> out;
  for (const addrinfo* p = res; p != nullptr; p = p->ai_next) {
    util::IpAddr ip;
    if (p->ai_family == AF_INET) {
      std::array<std::uint8_t, 4> b{};
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(p->ai_addr)->sin_addr, 4);
      ip = util::IpAddr::from4(b);
    } else if (p->ai_family == AF_INET6) {
      std::array<std::uint8_t, 16> b{};
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(p->ai_addr)->sin6_addr, 16);
      ip = util::IpAddr::from16(b);
    }
    if (ip.isValid() && std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  }
  freeaddrinfo(res);
  if (out.empty()) return std::unexpected(util::Error("lookup " + h + ": no such host"));
  return out;
}

struct Client::Impl {
  ClientConfig config;
  std::mutex mu;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
};

Client::Client(ClientConfig config) : impl_(std::make_unique<Impl>()) {
  globalInit();
  impl_->config = std::move(config);
  impl_->multi = curl_multi_init();
  impl_->easy = curl_easy_init();
}

Client::~Client() {
  if (impl_->easy != nullptr) curl_easy_cleanup(impl_->easy);
  if (impl_->multi != nullptr) curl_multi_cleanup(impl_->multi);
}

std::expected<Response, util::Error> Client::send(const Request& request, const util::Context& ctx,
                                                  const Options& options) {
  const std::string where = request.method + " " + util::quote(displayUrl(request.url));
  const auto fail = [&](std::string_view why) {
    return std::unexpected(util::Error(where + ": " + std::string(why)));
  };
  if (impl_->multi == nullptr || impl_->easy == nullptr) return fail("cannot start libcurl");
  if (request.method.empty() || request.method.find_first_of(" \t\r\n") != std::string::npos)
    return fail("invalid method");
  for (const auto& [k, v] : request.headers)
    if (k.empty() || k.find_first_of(":\r\n") != std::string::npos ||
        v.find_first_of("\r\n") != std::string::npos)
      return fail("invalid header field");

  auto url = util::Url::parse(request.url);
  if (!url)
    return std::unexpected(util::Error::wrapText(where + ": " + url.error().text(), url.error()));
  if (url->scheme != "http" && url->scheme != "https")
    return fail("unsupported protocol scheme " + util::quote(url->scheme));
  const std::string host = url->hostname();
  if (host.empty()) return fail("no host in request URL");
  std::uint16_t port = defaultPort(url->scheme);
  if (!url->port().empty()) {
    const unsigned long p = std::stoul(url->port());  // digits only, checked by the parser
    if (p == 0 || p > 65535) return fail("invalid port");
    port = static_cast<std::uint16_t>(p);
  }
  if (auto e = ctx.err())
    return std::unexpected(util::Error::wrapText(where + ": " + e->text(), *e));

  // Resolve, filter and pin: the connection goes to the address the filter agreed to.
  std::vector<util::IpAddr> candidates;
  const bool literal = util::IpAddr::parse(host).has_value();
  if (literal) {
    candidates.push_back(*util::IpAddr::parse(host));
  } else {
    auto found =
        impl_->config.resolver ? impl_->config.resolver(host, port) : systemResolve(host, port);
    if (!found)
      return std::unexpected(
          util::Error::wrapText(where + ": " + found.error().text(), found.error()));
    candidates = std::move(*found);
  }
  std::optional<util::IpAddr> chosen;
  std::optional<util::Error> refused;
  for (const auto& ip : candidates) {
    if (impl_->config.filter) {
      if (auto ok = impl_->config.filter(host, ip); !ok) {
        if (!refused) refused = ok.error();
        continue;
      }
    }
    chosen = ip;
    break;
  }
  if (!chosen) {
    if (refused)
      return std::unexpected(util::Error::wrapText(where + ": " + refused->text(), *refused));
    return fail("lookup " + host + ": no such host");
  }

  std::lock_guard lock(impl_->mu);
  CURL* easy = impl_->easy;
  curl_easy_reset(easy);  // the connection cache lives in the multi handle and survives this

  Response response;
  response.url = request.url;
  Transfer transfer;
  transfer.response = &response;
  transfer.maxBody = options.maxBody;
  transfer.easy = easy;
  transfer.options = &options;
  transfer.tls = url->scheme == "https";
  const bool phaseLimits = options.connectTimeout.count() > 0 || options.tlsTimeout.count() > 0 ||
                           options.headerTimeout.count() > 0;
  std::array<char, CURL_ERROR_SIZE> errbuf{};

  Slist resolve;
  if (!literal) {
    const std::string addr = chosen->is6() ? "[" + chosen->toString() + "]" : chosen->toString();
    append(resolve, host + ":" + std::to_string(port) + ":" + addr);
  }
  Slist headers;
  bool hasContentType = false;
  for (const auto& [k, v] : request.headers) {
    if (equalFold(k, "Content-Type")) hasContentType = true;
    appendHeader(headers, k, v);
  }
  append(headers, "Expect:");  // no 100-continue round trip
  if (request.body && !hasContentType) append(headers, "Content-Type:");

  // Time left: the option's limit, shortened by the context's deadline.
  auto timeout = options.timeout;
  bool deadlineBound = false;
  if (auto dl = ctx.deadline()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *dl - std::chrono::steady_clock::now());
    if (left < timeout) {
      timeout = std::max(left, std::chrono::milliseconds(1));
      deadlineBound = true;
    }
  }

  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf.data());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // Small requests and stream frames go out at once rather than waiting on Nagle's timer.
  curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");  // "" also overrides the *_proxy variables
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!impl_->config.caFile.empty())
    curl_easy_setopt(easy, CURLOPT_CAINFO, impl_->config.caFile.c_str());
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
  curl_multi_add_handle(impl_->multi, easy);
  CURLcode result = CURLE_OK;
  bool finished = false;
  {
    std::stop_callback wake(ctx.stopToken(), [m = impl_->multi] { curl_multi_wakeup(m); });
    for (;;) {
      int running = 0;
      if (curl_multi_perform(impl_->multi, &running) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        finished = true;
        break;
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(impl_->multi, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
          result = msg->data.result;
          finished = true;
        }
      }
      if (finished || running == 0) break;
      if (ctx.done()) break;
      // With phase limits the callback must get its turn while nothing arrives.
      curl_multi_poll(impl_->multi, nullptr, 0, phaseLimits ? 50 : 1000, nullptr);
      if (ctx.done()) break;
    }
  }
  curl_multi_remove_handle(impl_->multi, easy);
  // The lists die with this call; the handle must not point at them any more.
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(easy, CURLOPT_RESOLVE, nullptr);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);

  if (auto e = ctx.err())
    return std::unexpected(util::Error::wrapText(where + ": " + e->text(), *e));
  // libcurl may give up a moment before the context's own clock says so.
  if (deadlineBound && result == CURLE_OPERATION_TIMEDOUT)
    return std::unexpected(util::Error::wrapText(where + ": " + util::errDeadlineExceeded().text(),
                                                 util::errDeadlineExceeded()));
  if (!finished) return fail("transfer did not finish");
  if (transfer.headersTooLarge) return fail("answer headers too large");
  if (transfer.phaseExpired != nullptr) {
    if (std::string_view(transfer.phaseExpired) == "connect") {
      const std::string addr = chosen->is6() ? "[" + chosen->toString() + "]" : chosen->toString();
      return fail("dial tcp " + addr + ":" + std::to_string(port) + ": i/o timeout");
    }
    return fail(transfer.phaseExpired);
  }
  if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && response.truncated)) {
    const std::string why =
        errbuf[0] != '\0' ? std::string(errbuf.data()) : curl_easy_strerror(result);
    if (result == CURLE_OPERATION_TIMEDOUT)
      return std::unexpected(util::Error::wrapText(where + ": " + why, ErrTimeout()));
    return fail(why);
  }
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  response.status = status;
  return response;
}

std::expected<std::string, util::Error> redirectTarget(const Response& response) {
  const auto location = response.header("Location");
  if (!location || location->empty())
    return std::unexpected(util::Error("http: redirect without a Location"));
  CURLU* u = curl_url();
  if (u == nullptr) return std::unexpected(util::Error("http: cannot parse the redirect"));
  std::string out;
  char* full = nullptr;
  if (curl_url_set(u, CURLUPART_URL, response.url.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, location->c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK) {
    out = full;
    curl_free(full);
  }
  curl_url_cleanup(u);
  if (out.empty())
    return std::unexpected(
        util::Error("http: invalid redirect Location " + util::quote(*location)));
  return out;
}

namespace {

std::string origin(std::string_view raw) {
  auto u = util::Url::parse(raw);
  if (!u) return {};
  std::string port = u->port();
  if (port.empty()) port = std::to_string(defaultPort(u->scheme));
  std::string host = u->hostname();
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return u->scheme + "://" + host + ":" + port;
}

}  // namespace

std::expected<Response, util::Error> followRedirects(Client& client, Request request,
                                                     const HopCheck& check, int maxHops,
                                                     const util::Context& ctx,
                                                     const Options& options) {
  const std::string first = origin(request.url);
  for (int hop = 0;; ++hop) {
    auto r = client.send(request, ctx, options);
    if (!r || !isRedirect(r->status)) return r;
    if (hop >= maxHops)
      return std::unexpected(
          util::Error(util::sprintf("http: stopped after %d redirects", maxHops)));
    auto next = redirectTarget(*r);
    if (!next) return std::unexpected(next.error());
    if (auto ok = check(request.url, *next); !ok) return std::unexpected(ok.error());
    if (r->status == 301 || r->status == 302 || r->status == 303) {
      if (request.method != "HEAD") request.method = "GET";
      request.body.reset();
      std::erase_if(request.headers, [](const auto& h) {
        return equalFold(h.first, "Content-Type") || equalFold(h.first, "Content-Length");
      });
    }
    if (origin(*next) != first)
      std::erase_if(request.headers, [](const auto& h) {
        return equalFold(h.first, "Authorization") || equalFold(h.first, "Cookie");
      });
    request.url = std::move(*next);
  }
}

bool isLoopbackHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (equalFold(host, "localhost")) return true;
  auto ip = util::IpAddr::parse(host);
  return ip && ip->isLoopback();
}

std::expected<void, util::Error> checkExplicitScheme(std::string_view scheme,
                                                     std::string_view host) {
  if (scheme == "https") return {};
  if (scheme == "http") {
    if (isLoopbackHost(host)) return {};
    return std::unexpected(util::Error("https only: http is allowed only for localhost"));
  }
  return std::unexpected(
      util::Error("unsupported scheme " + util::quote(scheme) + ": https required"));
}

}  // namespace velmora::http
