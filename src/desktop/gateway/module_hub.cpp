/*
 * Opens and closes the one memory channel a hub can hold. Start mints a token, creates the server,
 * writes the control file from the port really bound, then publishes the channel in ch_ and starts
 * its serving thread. The public Stop, a restart and a serving error all end in the private stop,
 * which takes ch_ out under mu_ and does the slow work unlocked; the destructor follows the same
 * steps silently. startMu_ is taken before mu_, and a serving thread is joined by whoever closes
 * its channel unless that is the thread itself.
 */
#include "desktop/gateway/module_hub.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <utility>

#include "core/primitives.hpp"
#include "desktop/events.hpp"
#include "desktop/session/errorlog.hpp"
#include "util/atomic_file.hpp"
#include "util/codec.hpp"
#include "util/dirs.hpp"
#include "util/net.hpp"
#include "util/strfmt.hpp"

namespace velmora::desktop {

namespace {

using util::Error;

constexpr auto kShutdownDeadline = std::chrono::seconds(3);

}  // namespace

// A closed channel gives just {"active": false}; the address key appears only when there is one.
util::Json ModuleStatusDto::toJson() const {
  util::Json j{{"active", active}};
  if (!addr.empty()) j["addr"] = addr;
  return j;
}

std::expected<void, Error> writeControlFile(const std::string& path, int port,
                                            std::string_view token) {
  if (auto r = util::makePrivateDirs(std::filesystem::path(path).parent_path()); !r)
    return std::unexpected(Error::wrap("module: control file directory", r.error()));
  auto data = util::jsonMarshal(util::Json{{"port", port}, {"token", token}, {"pid", ::getpid()}});
  if (!data) return std::unexpected(Error::wrap("module: control file", data.error()));
  auto written = util::writeFileAtomic(path, util::asBytes(*data), 0600);
  // The text holds the token, so it is wiped before the result is looked at, on success and
  // failure alike.
  util::wipe(*data);
  if (!written) {
    const Error& e = written.error();
    // The inner cause replaces the writer's own wrapping where there is one, which keeps the
    // message to a single prefix.
    return std::unexpected(Error::wrap("module: control file", e.cause() ? *e.cause() : e));
  }
  return {};
}

struct ModuleHub::Channel {
  std::shared_ptr<memoryapi::Server> srv;
  std::string token;  // 64 hexadecimal characters; wiped on close
  std::string controlFile;
  std::string addr;
  moduleControl cfg;
  std::thread worker;  // set under the hub's lock
};

ModuleHub::ModuleHub(std::shared_ptr<memoryapi::Store> store) : store_(std::move(store)) {}

ModuleHub::~ModuleHub() {
  std::shared_ptr<Channel> ch;
  {
    std::lock_guard lk(mu_);
    // Emptying ch_ first means a serving thread that fails now finds nothing in stop and returns,
    // leaving the close to the destructor.
    ch = std::move(ch_);
  }
  if (ch) {
    if (!ch->controlFile.empty()) ::unlink(ch->controlFile.c_str());
    util::wipe(ch->token);
    (void)ch->srv->Shutdown(kShutdownDeadline);
    reap(std::move(ch->worker));
  }
  // A channel that closed itself after a serving error may still be finishing on its thread.
  std::thread closed;
  {
    std::lock_guard lk(mu_);
    closed = std::move(selfClosed_);
  }
  if (closed.joinable() && closed.get_id() == std::this_thread::get_id())
    closed.detach();  // the hub ends on its own serving thread: nothing is left to wait for
  else if (closed.joinable())
    closed.join();
}

void ModuleHub::reap(std::thread t) {
  if (!t.joinable()) return;
  if (t.get_id() == std::this_thread::get_id()) {
    // The serving thread closes its own channel: it cannot join itself, so the hub keeps it and
    // joins it on the next close or at destruction, never leaving it running past the hub.
    std::thread earlier;
    {
      std::lock_guard lk(mu_);
      earlier = std::exchange(selfClosed_, std::move(t));
    }
    if (earlier.joinable()) earlier.join();
    return;
  }
  t.join();
}

std::expected<void, Error> ModuleHub::Start(const moduleControl& c) {
  // Without this, a start-up start and a second launch's start can both find the channel closed
  // and both open one, and the later would drop the first's server and file unclosed.
  std::lock_guard serial(startMu_);
  bool open = false;
  {
    std::lock_guard lk(mu_);
    // All fields are compared, so a new control file path alone is enough to force a restart.
    if (ch_ && ch_->cfg == c) return {};
    open = ch_ != nullptr;
  }
  // Called with mu_ released, because stop locks it again and the mutex is not recursive. A
  // shutdown error does not prevent the new channel from opening.
  if (open) (void)stop("restart", nullptr);

  auto raw = core::randomBytes(32);
  if (!raw) return std::unexpected(Error::wrap("module: minting the token", raw.error()));
  auto ch = std::make_shared<Channel>();
  ch->token = util::hexEncode(*raw);
  util::wipe(*raw);
  auto port = modulePort(c.control);
  if (!port) {
    util::wipe(ch->token);
    return std::unexpected(port.error());
  }

  memoryapi::Config cfg;
  cfg.Port = *port;
  cfg.Vault = store_;
  cfg.Token = util::SecretBytes(util::toBytes(ch->token));
  auto srv = memoryapi::New(std::move(cfg));
  if (!srv) {
    util::wipe(ch->token);
    return std::unexpected(srv.error());
  }
  ch->srv = std::move(*srv);
  // From here a server exists, so each later failure must shut it down as well as wipe the token.
  auto fail = [&](const Error& e) -> std::expected<void, Error> {
    (void)ch->srv->Shutdown(kShutdownDeadline);
    util::wipe(ch->token);
    return std::unexpected(e);
  };
  // The requested port may be 0, so the number for the control file is read back from the server's
  // address.
  ch->addr = ch->srv->Addr();
  auto hp = util::splitHostPort(ch->addr);
  if (!hp) return fail(Error::wrap("module", hp.error()));
  int bound = 0;
  const std::string& ps = hp->second;
  const auto [end, ec] = std::from_chars(ps.data(), ps.data() + ps.size(), bound);
  // from_chars stops quietly at the first non-digit: "80x" would yield 80, and only the end check
  // rejects it.
  if (ps.empty() || ec != std::errc() || end != ps.data() + ps.size())
    return fail(Error("module: port " + util::quote(ps)));
  if (auto w = writeControlFile(c.controlFile, bound, ch->token); !w) return fail(w.error());
  ch->controlFile = c.controlFile;
  ch->cfg = c;

  {
    std::lock_guard lk(mu_);
    ch_ = ch;
    // The thread starts while mu_ is held. If Serve fails at once, its stop call waits for the
    // lock and so finds both ch_ and worker set.
    ch->worker = std::thread([this, srv = ch->srv, self = ch.get()] {
      if (auto r = srv->Serve(); !r) {
        LogError("module", r.error());
        (void)stop("channel error", self);
      }
    });
  }
  LogEvent("module", "memory channel opened");
  emitEvent("module:status", ModuleStatusDto{.active = true, .addr = ch->addr}.toJson());
  return {};
}

std::expected<void, Error> ModuleHub::Stop(std::string_view reason) {
  return stop(reason, nullptr);
}

std::expected<void, Error> ModuleHub::stop(std::string_view reason, const Channel* only) {
  std::shared_ptr<Channel> ch;
  {
    std::lock_guard lk(mu_);
    // A serving thread passes its own channel, so a late error from an old one cannot close its
    // successor.
    if (!ch_ || (only != nullptr && ch_.get() != only)) return {};
    // Only one of several concurrent callers gets the channel; the others see null and report
    // success.
    ch = std::move(ch_);
  }
  // The file goes before the server does, so the bridge is not pointed at a channel that is
  // shutting down.
  if (!ch->controlFile.empty()) ::unlink(ch->controlFile.c_str());
  util::wipe(ch->token);
  auto r = ch->srv->Shutdown(kShutdownDeadline);
  reap(std::move(ch->worker));
  LogEvent("module", "memory channel closed: " + std::string(reason));
  emitEvent("module:status", ModuleStatusDto{}.toJson());
  return r;
}

ModuleStatusDto ModuleHub::Status() const {
  std::lock_guard lk(mu_);
  if (!ch_) return {};
  return {.active = true, .addr = ch_->addr};
}

}  // namespace velmora::desktop
