#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <limits>
#include <set>
#include <thread>

#include <httplib.h>

#include "httpd/httpd.hpp"
#include "shell/shell.hpp"
#include "util/bytes.hpp"
#include "util/strfmt.hpp"
#include "util/url.hpp"

namespace velmora::shell {
namespace {

constexpr std::string_view CallPath = "/__velmora/call";
constexpr std::string_view OpPath = "/__velmora/op";
constexpr std::string_view EventsPath = "/__velmora/events";
constexpr std::size_t MaxRequestBody = 16u << 20;
constexpr auto PingEvery = std::chrono::seconds(15);

// Sends `data` as it is, with its length. A whole body of a text type would be compressed by the
// server for a client that accepts brotli, at its highest level: tens of milliseconds of CPU for
// each script or sheet, on every page load, for nothing on loopback. `keep` holds what `data`
// views until the reply is sent (the embedded assets need nothing held).
void sendUncompressed(httplib::Response& res, std::string_view data, std::string_view type,
                      std::shared_ptr<const void> keep = nullptr) {
  if (data.empty()) return res.set_content(std::string(), std::string(type));
  res.set_content_provider(data.size(), std::string(type),
                           [data, keep = std::move(keep)](std::size_t offset, std::size_t length,
                                                          httplib::DataSink& sink) {
                             return sink.write(data.data() + offset, length);
                           });
}

// Sends `body` straight from the pieces it was written in, one after another, rather than from a
// joined copy or a copy in the server's buffer; they are wiped once the server is done with them
// (the text wipes itself as it goes): a reply may carry every secret value of the vault.
void sendWiped(httplib::Response& res, util::JsonText body, const char* type) {
  const std::size_t size = body.size();
  if (size == 0) return res.set_content(std::string(), type);
  auto owned = std::make_shared<util::JsonText>(std::move(body));
  res.set_content_provider(
      size, type,
      [owned](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        // The span asked for (all of it, or the range a client named) goes out piece by piece.
        const std::size_t end = offset + length;
        std::size_t at = 0;
        for (const std::string& piece : owned->pieces()) {
          const std::size_t from = std::max(offset, at), to = std::min(end, at + piece.size());
          if (from < to && !sink.write(piece.data() + (from - at), to - from)) return false;
          at += piece.size();
          if (at >= end) break;
        }
        return true;
      },
      [owned](bool) { *owned = util::JsonText(); });
}

// Appends to a buffer that holds secrets: when it must grow, the old storage is wiped before it
// is freed.
void appendWiping(std::string& buf, const char* data, std::size_t n) {
  if (buf.size() + n > buf.capacity()) {
    std::string bigger;
    bigger.reserve(std::max(buf.size() + n, 2 * buf.capacity()));
    bigger.append(buf);
    util::wipe(buf);
    buf.swap(bigger);
  }
  buf.append(data, n);
}

// One page's event stream. A newer stream for the same window closes the older one.
struct Stream {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> frames;
  bool closed = false;
  bool greeted = false;

  void push(std::string frame) {
    {
      std::lock_guard lk(mu);
      if (closed) return;
      frames.push_back(std::move(frame));
    }
    cv.notify_all();
  }
  void close() {
    {
      std::lock_guard lk(mu);
      closed = true;
    }
    cv.notify_all();
  }
};

// What a connection may hold: its head within five seconds (from the accept for its first
// request), its body within thirty; only 127.0.0.1, localhost and [::1] with our port as Host
// reach the routes, which then want 127.0.0.1 exactly. An event stream that its page keeps
// reading is never cut.
httpd::Options listenerOptions() {
  httpd::Options o;
  o.headDeadline = std::chrono::seconds(5);
  o.bodyDeadline = std::chrono::seconds(30);
  o.idle = std::chrono::seconds(30);
  o.loopbackHostOnly = true;
  return o;
}

std::string sseFrame(std::string_view name, std::string_view data) {
  std::string n;
  for (char c : name)
    if (c != '\r' && c != '\n') n += c;
  // nlohmann's compact output never holds a raw line break, so one data line carries it.
  return "event: " + n + "\ndata: " + std::string(data) + "\n\n";
}

std::expected<std::string, util::Error> newToken() {
  util::SecretBytes raw(32);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1)
    return std::unexpected(util::Error("shell: no random source for the access token"));
  return util::hexOf(raw.view());
}

bool isNonce(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Browser mode's file exchange: a private folder for the files pages upload and the files
// made for them to download. Each file lives in a folder of its own with a random name, so two
// files of one name never meet and no name is guessed. Thread safety: internally locked.
class Exchange {
 public:
  explicit Exchange(std::string dir) : dir_(std::move(dir)) {}
  ~Exchange() { clear(); }

  // Makes the folder private and empty (a crash may have left files behind).
  std::expected<void, util::Error> open() {
    if (dir_.empty()) return {};
    clear();
    if (::mkdir(dir_.c_str(), 0700) != 0)
      return std::unexpected(util::osError("mkdir", dir_, errno));
    return {};
  }
  bool enabled() const { return !dir_.empty(); }

  // A new, empty place for a file called `name`, which is taken as a base name only.
  std::expected<std::string, util::Error> slot(std::string_view name) {
    if (dir_.empty()) return std::unexpected(util::Error("file exchange is not available"));
    std::string base(name.substr(
        name.find_last_of('/') == std::string_view::npos ? 0 : name.find_last_of('/') + 1));
    if (base.empty() || base == "." || base == ".." || base.size() > 255 ||
        base.find('\0') != std::string::npos)
      base = "file";
    unsigned char raw[16];
    if (RAND_bytes(raw, sizeof raw) != 1)
      return std::unexpected(util::Error("file exchange: no random source"));
    const std::string folder = dir_ + "/" + util::hexOf(std::span<const std::uint8_t>(raw, 16));
    if (::mkdir(folder.c_str(), 0700) != 0)
      return std::unexpected(util::osError("mkdir", folder, errno));
    return folder + "/" + base;
  }

  void addUpload(const std::string& path) {
    std::lock_guard lk(mu_);
    uploads_.insert(path);
  }
  bool isUpload(std::string_view path) const {
    std::lock_guard lk(mu_);
    return uploads_.find(path) != uploads_.end();
  }
  void addStaged(const std::string& path) {
    std::lock_guard lk(mu_);
    staged_.insert(path);
  }
  // Takes a staged file out of the set: each is downloaded once.
  bool takeStaged(const std::string& path) {
    std::lock_guard lk(mu_);
    return staged_.erase(path) == 1;
  }
  // Removes a file and its folder.
  static void discard(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(path).parent_path(), ec);
  }

 private:
  void clear() {
    if (dir_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  const std::string dir_;
  mutable std::mutex mu_;
  std::set<std::string, std::less<>> uploads_, staged_;
};

// Room left on the exchange folder's file system, less a reserve that keeps the vault's own
// saves possible.
constexpr std::uint64_t FreeSpaceReserve = 64u << 20;
std::optional<std::uint64_t> roomFor(const std::string& dir) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) return std::nullopt;
  const std::uint64_t free = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  return free > FreeSpaceReserve ? free - FreeSpaceReserve : 0;
}

class BrowserApp;

class BrowserWindow final : public Window {
 public:
  BrowserWindow(BrowserApp& app, WindowOptions o) : app_(app), opts_(std::move(o)) {
    visible_ = !opts_.hidden;
  }
  const std::string& name() const override { return opts_.name; }
  void show() override;
  void hide() override;
  void focus() override {}
  void reload() override;
  bool isMinimised() override { return false; }
  void restore() override {}
  void setTitle(const std::string&) override {}
  void* nativeHandle() override { return nullptr; }
  // A browser page cannot see the paths of dropped files, so nothing is ever reported.
  void onFilesDropped(FilesDropped) override {}

  const WindowOptions& opts() const { return opts_; }
  bool visible() const { return visible_.load(); }

 private:
  BrowserApp& app_;
  WindowOptions opts_;
  std::atomic<bool> visible_{true};
};

class BrowserApp final : public BrowserApplication {
 public:
  explicit BrowserApp(AppOptions opts) : opts_(std::move(opts)), exchange_(opts_.exchangeDir) {}

  ~BrowserApp() override { stopServer(); }

  std::expected<void, util::Error> listen() {
    auto tok = newToken();
    if (!tok) return std::unexpected(tok.error());
    token_ = std::move(*tok);
    if (auto ex = exchange_.open(); !ex) return std::unexpected(ex.error());
    routes();
    // The listener never sets SO_REUSEPORT: with it a second process could bind the very port
    // we prefer and take half of our connections.
    std::expected<int, util::Error> bound = std::unexpected(util::Error("no port"));
    if (opts_.preferredPort > 0 && opts_.preferredPort <= 65535)
      bound = svr_.bind("127.0.0.1", opts_.preferredPort);
    if (!bound) bound = svr_.bind("127.0.0.1", 0);
    if (!bound) return std::unexpected(util::Error("shell: cannot listen on 127.0.0.1"));
    port_ = *bound;
    host_ = "127.0.0.1:" + std::to_string(port_);
    origin_ = "http://" + host_;
    if (opts_.bridge != nullptr) {
      listenerId_ =
          opts_.bridge->addListener([this](std::string_view window, std::string_view name,
                                           const std::string& data) { send(window, name, data); });
    }
    // Connections wait in the backlog until the loop runs; a stop before that ends it at once.
    server_ = std::thread([this] { (void)svr_.serve(); });
    return {};
  }

  int port() const override { return port_; }
  const std::string& token() const override { return token_; }
  std::string startUrl() const override {
    std::string url = "/";
    {
      std::lock_guard lk(winMu_);
      for (const auto& w : windows_)
        if (w->visible()) {
          url = w->opts().url;
          break;
        }
    }
    return origin_ + url + "#token=" + token_;
  }

  Window& createWindow(const WindowOptions& opts) override {
    std::lock_guard lk(winMu_);
    windows_.push_back(std::make_unique<BrowserWindow>(*this, opts));
    return *windows_.back();
  }

  bool isUpload(std::string_view path) const override { return exchange_.isUpload(path); }

  std::expected<std::string, util::Error> stageDownload(std::string_view name) override {
    auto path = exchange_.slot(name);
    if (!path) return path;
    exchange_.addStaged(*path);
    return path;
  }

  std::expected<void, util::Error> run() override {
    {
      std::unique_lock lk(runMu_);
      runCv_.wait(lk, [this] { return quit_; });
    }
    stopServer();
    if (opts_.onShutdown) opts_.onShutdown();
    return {};
  }

  void quit() override {
    {
      std::lock_guard lk(runMu_);
      quit_ = true;
    }
    runCv_.notify_all();
  }

  void runOnUiThread(const std::function<void()>& fn) override {
    std::lock_guard lk(uiMu_);
    fn();
  }

  std::expected<void, util::Error> registerShortcut(std::string_view,
                                                    std::function<void()>) override {
    return std::unexpected(util::Error("global shortcuts are not available in browser mode"));
  }

  // Window state changes reach every page, which follows the visible window.
  void publishWindows() {
    Json state = Json::array();
    {
      std::lock_guard lk(winMu_);
      for (const auto& w : windows_)
        state.push_back({{"name", w->name()}, {"url", w->opts().url}, {"visible", w->visible()}});
    }
    send(Bridge::AllWindows, "shell:windows", state.dump());
  }

  void send(std::string_view window, std::string_view name, std::string_view data) {
    const std::string frame = sseFrame(name, data);
    std::lock_guard lk(streamMu_);
    for (auto& [w, s] : streams_)
      if (window.empty() || w == window) s->push(frame);
  }

 private:
  bool hostOk(const httplib::Request& req) const { return req.get_header_value("Host") == host_; }
  // Token and origin: only our own pages (or a client without an Origin, such as a test) that
  // hold the per-launch token may call or listen.
  bool callerOk(const httplib::Request& req) const {
    if (req.has_header("Origin") && req.get_header_value("Origin") != origin_) return false;
    const std::string given = req.get_header_value(std::string(TokenHeader).c_str());
    return util::constantTimeEqual(util::asBytes(given), util::asBytes(token_));
  }
  static void refuse(httplib::Response& res) {
    res.status = 403;
    res.set_content("forbidden", "text/plain; charset=utf-8");
  }

  std::string configScript() const {
    Json wins = Json::array();
    std::lock_guard lk(winMu_);
    for (const auto& w : windows_)
      wins.push_back({{"name", w->name()}, {"url", w->opts().url}, {"visible", w->visible()}});
    return "window.__velmoraConfig = " + Json{{"windows", wins}}.dump() + ";\n";
  }

  void routes() {
    // Only an upload may be larger than a call; every other body is held to MaxRequestBody
    // before it is read, by its declared length.
    svr_.set_payload_max_length(std::numeric_limits<std::size_t>::max());
    svr_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      res.set_header("Cache-Control", "no-store");
      res.set_header("X-Content-Type-Options", "nosniff");
      res.set_header("Referrer-Policy", "no-referrer");
      // A page on another site that resolves its own name to 127.0.0.1 still sends its own Host.
      if (!hostOk(req)) {
        refuse(res);
        return httplib::Server::HandlerResponse::Handled;
      }
      if (req.path != UploadPath && !bodyWithinCap(req)) {
        res.status = 413;
        res.set_content("request body too large", "text/plain; charset=utf-8");
        httpd::Server::closeAfterAnswer();
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });

    svr_.Post(std::string(UploadPath),
              [this](const httplib::Request& req, httplib::Response& res,
                     const httplib::ContentReader& content) { upload(req, res, content); });
    svr_.Get(std::string(DownloadPath),
             [this](const httplib::Request& req, httplib::Response& res) { download(req, res); });

    // The body (a password, a key) is read into a buffer of our own, never the server's growing
    // copy, and wiped once the call is done. Each piece is handed over in the server's own read
    // buffer (on the worker's stack, which outlives the request): it is cleared as soon as it is
    // taken. The buffer is the server's writable array; only the callback's view of it is const.
    svr_.Post(std::string(CallPath), [this](const httplib::Request& req, httplib::Response& res,
                                            const httplib::ContentReader& content) {
      std::string body;
      const bool whole = content([&body](const char* data, std::size_t n) {
        appendWiping(body, data, n);
        util::wipe(const_cast<char*>(data), n);
        return true;
      });
      struct WipeBody {
        std::string& b;
        ~WipeBody() { util::wipe(b); }
      } wipeBody{body};
      if (!whole) return;
      if (!callerOk(req)) return refuse(res);
      if (opts_.bridge == nullptr) {
        res.status = 422;
        res.set_content("no service is bound", "text/plain; charset=utf-8");
        return;
      }
      Reply r = opts_.bridge->callAndWipe(body);
      res.status = r.ok ? 200 : 422;
      // With the charset named the server leaves the reply uncompressed: on loopback, compressing
      // a large record list costs far more than sending it.
      sendWiped(res, std::move(r.body),
                r.ok ? "application/json; charset=utf-8" : "text/plain; charset=utf-8");
    });

    svr_.Post(std::string(OpPath), [this](const httplib::Request& req, httplib::Response& res) {
      if (!callerOk(req)) return refuse(res);
      Json op = Json::parse(req.body, nullptr, false);
      std::string name;
      if (auto it = op.find("op"); it != op.end() && it->is_string()) name = it->get<std::string>();
      if (name == "quit")
        quit();
      else if (name == "activity" && opts_.onUserActivity)
        opts_.onUserActivity();
      res.set_content("null", "application/json");
    });

    // No token here: the page asks before it trusts this server with its token.
    svr_.Get(std::string(ProofPath), [this](const httplib::Request& req, httplib::Response& res) {
      if (req.has_header("Origin") && req.get_header_value("Origin") != origin_) return refuse(res);
      const std::string nonce = req.get_param_value("nonce");
      if (!isNonce(nonce)) {
        res.status = 400;
        res.set_content("nonce must be 64 lowercase hexadecimal digits",
                        "text/plain; charset=utf-8");
        return;
      }
      res.set_content(bridgeProof(token_, nonce), "text/plain; charset=utf-8");
    });

    svr_.Get(std::string(EventsPath), [this](const httplib::Request& req, httplib::Response& res) {
      if (!callerOk(req)) return refuse(res);
      const std::string window = req.get_param_value("window");
      auto s = std::make_shared<Stream>();
      {
        std::lock_guard lk(streamMu_);
        if (stopping_) return refuse(res);
        if (auto it = streams_.find(window); it != streams_.end()) it->second->close();
        streams_[window] = s;
      }
      res.set_chunked_content_provider(
          "text/event-stream",
          [s](std::size_t, httplib::DataSink& sink) {
            std::deque<std::string> out;
            {
              std::unique_lock lk(s->mu);
              if (!s->greeted) {
                s->greeted = true;
                out.emplace_back(": connected\n\n");
              } else {
                s->cv.wait_for(lk, PingEvery, [&] { return s->closed || !s->frames.empty(); });
                if (s->closed) return false;
                out.swap(s->frames);
                if (out.empty()) out.emplace_back(": ping\n\n");
              }
            }
            for (const auto& f : out)
              if (!sink.write(f.data(), f.size())) return false;
            return true;
          },
          [this, s, window](bool) {
            std::lock_guard lk(streamMu_);
            if (auto it = streams_.find(window); it != streams_.end() && it->second == s)
              streams_.erase(it);
          });
      // The page learns the window state first, so it can move to the visible window.
      publishWindowsTo(*s);
    });

    svr_.Get(std::string(RuntimePath), [this](const httplib::Request&, httplib::Response& res) {
      auto script =
          std::make_shared<const std::string>(configScript() + std::string(runtimeScript()));
      sendUncompressed(res, *script, "text/javascript; charset=utf-8", script);
    });

    svr_.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::string_view path = req.path;
      path.remove_prefix(1);
      if (path.empty()) path = "index.html";
      if (opts_.assets == nullptr) return void(res.status = 404);
      auto it = opts_.assets->find(path);
      if (it == opts_.assets->end()) {
        res.status = 404;
        res.set_content("not found", "text/plain; charset=utf-8");
        return;
      }
      sendUncompressed(res, it->second.data, it->second.contentType);
    });
  }

  // A body without a declared length is chunked and could grow without end; one with a length
  // is held to the call cap.
  static bool bodyWithinCap(const httplib::Request& req) {
    if (req.has_header("Transfer-Encoding")) return false;
    if (!req.has_header("Content-Length")) return true;
    const std::string n = req.get_header_value("Content-Length");
    return !n.empty() && n.size() <= 9 &&
           std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
           std::stoull(n) <= MaxRequestBody;
  }

  static void plain(httplib::Response& res, int status, const std::string& text) {
    res.status = status;
    res.set_content(text, "text/plain; charset=utf-8");
  }

  // The body goes straight to a new file in the exchange folder, never into memory; a body that
  // breaks off or runs past its declared length leaves nothing behind.
  void upload(const httplib::Request& req, httplib::Response& res,
              const httplib::ContentReader& content) {
    if (!callerOk(req)) {
      httpd::Server::closeAfterAnswer();
      return refuse(res);
    }
    auto refuseBody = [&](int status, const std::string& text) {
      httpd::Server::closeAfterAnswer();
      plain(res, status, text);
    };
    if (!exchange_.enabled()) return refuseBody(503, "file exchange is not available");
    const std::string lenText = req.get_header_value("Content-Length");
    if (req.has_header("Transfer-Encoding") || lenText.empty() || lenText.size() > 19 ||
        !std::all_of(lenText.begin(), lenText.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return refuseBody(411, "the file's length must be declared");
    const std::uint64_t declared = std::stoull(lenText);
    auto name = util::pathUnescape(req.get_header_value(std::string(UploadNameHeader).c_str()));
    if (!name) return refuseBody(400, "the file name is not valid");
    auto room = roomFor(opts_.exchangeDir);
    if (!room || declared > *room) return refuseBody(507, "not enough space for the file");
    auto path = exchange_.slot(*name);
    if (!path) return refuseBody(500, path.error().text());
    const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      Exchange::discard(*path);
      return refuseBody(500, util::osError("open", *path, errno).text());
    }
    std::uint64_t got = 0;
    bool wrote = true;
    const bool whole = content([&](const char* data, std::size_t n) {
      if (got + n > declared) return wrote = false;
      got += n;
      while (n > 0) {
        const ssize_t w = ::write(fd, data, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return wrote = false;
        data += w;
        n -= static_cast<std::size_t>(w);
      }
      return true;
    });
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    if (!whole || !wrote || !synced || got != declared) {
      Exchange::discard(*path);
      return refuseBody(wrote ? 400 : 507,
                        wrote ? "the file arrived incomplete" : "the file could not be written");
    }
    exchange_.addUpload(*path);
    res.set_content(Json{{"path", *path}}.dump(), "application/json; charset=utf-8");
  }

  // Sends a staged file once and removes it when the answer is done.
  void download(const httplib::Request& req, httplib::Response& res) {
    if (!callerOk(req)) return refuse(res);
    const std::string path = req.get_param_value("path");
    if (!exchange_.takeStaged(path)) return plain(res, 404, "no such file");
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      if (fd >= 0) ::close(fd);
      Exchange::discard(path);
      return plain(res, 404, "no such file");
    }
    res.set_header("Content-Disposition", "attachment");
    res.set_content_provider(
        static_cast<std::size_t>(st.st_size), "application/octet-stream",
        [fd](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          char buf[64 * 1024];
          const ssize_t n =
              ::pread(fd, buf, std::min(length, sizeof buf), static_cast<off_t>(offset));
          if (n <= 0) return false;
          return sink.write(buf, static_cast<std::size_t>(n));
        },
        [fd, path](bool) {
          ::close(fd);
          Exchange::discard(path);
        });
  }

  void publishWindowsTo(Stream& s) {
    Json state = Json::array();
    {
      std::lock_guard lk(winMu_);
      for (const auto& w : windows_)
        state.push_back({{"name", w->name()}, {"url", w->opts().url}, {"visible", w->visible()}});
    }
    s.push(sseFrame("shell:windows", state.dump()));
  }

  void stopServer() {
    {
      std::lock_guard lk(streamMu_);
      if (stopping_) return;
      stopping_ = true;
      for (auto& [w, s] : streams_) s->close();
    }
    if (opts_.bridge != nullptr && listenerId_ != 0) opts_.bridge->removeListener(listenerId_);
    svr_.beginShutdown();
    if (server_.joinable()) server_.join();
  }

  AppOptions opts_;
  Exchange exchange_;
  httpd::Server svr_{listenerOptions()};
  std::thread server_;
  std::string token_;
  std::string host_, origin_;
  int port_ = 0;
  int listenerId_ = 0;

  mutable std::mutex winMu_;
  std::vector<std::unique_ptr<BrowserWindow>> windows_;

  std::mutex streamMu_;
  std::map<std::string, std::shared_ptr<Stream>, std::less<>> streams_;
  bool stopping_ = false;

  std::mutex runMu_;
  std::condition_variable runCv_;
  bool quit_ = false;
  std::recursive_mutex uiMu_;  // "UI" work may ask for more UI work
};

void BrowserWindow::show() {
  visible_ = true;
  app_.publishWindows();
}
void BrowserWindow::hide() {
  visible_ = false;
  app_.publishWindows();
}
void BrowserWindow::reload() {
  app_.send(opts_.name, "shell:reload", "null");
}

}  // namespace

std::string bridgeProof(std::string_view token, std::string_view nonce) {
  std::string msg(ProofLabel);
  msg += nonce;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), token.data(), static_cast<int>(token.size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), mac, &len);
  return util::hexOf(std::span<const std::uint8_t>(mac, len));
}

std::expected<std::unique_ptr<BrowserApplication>, util::Error> BrowserApplication::start(
    AppOptions opts) {
  auto app = std::make_unique<BrowserApp>(std::move(opts));
  if (auto r = app->listen(); !r) return std::unexpected(r.error());
  return app;
}

}  // namespace velmora::shell
