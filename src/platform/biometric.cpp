/*
 * Looks for a fingerprint reader and runs verifications through D-Bus calls to fprintd, turning
 * call errors and status signals into the bio result codes. Checks and verifications open a bus
 * connection of their own and ask for the default reader. A verification then subscribes to
 * signals, claims the reader and loops over the bus and an eventfd until there is a result. The
 * signal handlers run inside sd_bus_process on the verifying thread, so what they gather needs no
 * lock; the set of running verifications is shared with cancel() and guarded by a mutex. Without
 * sd-bus, the answer is that no device is present.
 */
#include "platform/biometric.hpp"

#if defined(VELMORA_HAVE_SDBUS)
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <optional>
#include <set>
#include <vector>
#endif

namespace velmora::platform {
namespace {

class Unavailable final : public BiometricVerifier {
 public:
  int checkAvailable() override { return bioDeviceNotPresent; }
  int requestVerify(void*, std::string_view) override { return bioDeviceNotPresent; }
};

#if defined(VELMORA_HAVE_SDBUS)

constexpr const char* fprintService = "net.reactivated.Fprint";
constexpr const char* managerPath = "/net/reactivated/Fprint/Manager";
constexpr const char* managerIface = "net.reactivated.Fprint.Manager";
constexpr const char* deviceIface = "net.reactivated.Fprint.Device";
// A failed request gives this unless its error names a cause the result codes know.
constexpr int requestFailed = -3;

// This and the two holders below release what sd-bus filled in when they leave scope. Copying is
// deleted because two copies would release the same object.
struct BusError {
  sd_bus_error e{};  // SD_BUS_ERROR_NULL, without its C compound literal
  BusError() = default;
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  ~BusError() { sd_bus_error_free(&e); }
  [[nodiscard]] bool is(const char* name) const { return sd_bus_error_has_name(&e, name) != 0; }
};

// The destructor sends what is still queued before it closes the connection.
struct Bus {
  sd_bus* b = nullptr;
  Bus() = default;
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;
  ~Bus() {
    if (b != nullptr) sd_bus_flush_close_unref(b);
  }
};

// Strings read from a message point into it, so they must be copied before the Reply goes. Unref
// accepts null, so a reply that was never filled needs no check.
struct Reply {
  sd_bus_message* m = nullptr;
  Reply() = default;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply() { sd_bus_message_unref(m); }
};

// Returns a negative errno value on failure. `out` may hold a connection even then, and its
// destructor releases it.
[[nodiscard]] int openBus(const std::string& address, Bus& out) {
  if (address.empty()) return sd_bus_open_system(&out.b);
  int r = sd_bus_new(&out.b);
  if (r < 0) return r;
  r = sd_bus_set_address(out.b, address.c_str());
  // Makes sd-bus register with the bus daemon and get a name of its own, which it does not do by
  // default for an address set by hand.
  if (r >= 0) r = sd_bus_set_bus_client(out.b, 1);
  if (r >= 0) r = sd_bus_start(out.b);
  return r;
}

// The result code a refused call stands for; `fallback` for any other failure.
[[nodiscard]] int refusal(const BusError& err, int fallback) {
  // The service not running, or gone, means there is no reader to use.
  if (err.is("org.freedesktop.DBus.Error.ServiceUnknown") ||
      err.is("org.freedesktop.DBus.Error.NameHasNoOwner") ||
      err.is("org.freedesktop.DBus.Error.UnknownObject") ||
      err.is("net.reactivated.Fprint.Error.NoSuchDevice"))
    return bioDeviceNotPresent;
  if (err.is("net.reactivated.Fprint.Error.NoEnrolledPrints")) return bioNotConfigured;
  if (err.is("net.reactivated.Fprint.Error.PermissionDenied")) return bioDisabledByPolicy;
  if (err.is("net.reactivated.Fprint.Error.AlreadyInUse")) return bioDeviceBusy;
  return fallback;
}

// The object path of the service's default reader, or the result code that stands instead.
[[nodiscard]] int defaultDevice(sd_bus* bus, std::string& path) {
  BusError err;
  Reply reply;
  if (sd_bus_call_method(bus, fprintService, managerPath, managerIface, "GetDefaultDevice", &err.e,
                         &reply.m, "") < 0)
    return refusal(err, requestFailed);
  const char* p = nullptr;
  if (sd_bus_message_read(reply.m, "o", &p) < 0 || p == nullptr) return requestFailed;
  // Copies the path, since `p` points into `reply`, which is released on return.
  path = p;
  return bioAvailable;
}

// Calls a device method without answer values; 0 or the result code of the refusal.
[[nodiscard]] int deviceCall(sd_bus* bus, const std::string& dev, const char* member,
                             const char* arg, int fallback) {
  BusError err;
  // A null `arg` and an empty one differ: null sends no argument, as VerifyStop and Release need,
  // while "" sends an empty string, as Claim needs.
  const int r = arg != nullptr ? sd_bus_call_method(bus, fprintService, dev.c_str(), deviceIface,
                                                    member, &err.e, nullptr, "s", arg)
                               : sd_bus_call_method(bus, fprintService, dev.c_str(), deviceIface,
                                                    member, &err.e, nullptr, "");
  return r < 0 ? refusal(err, fallback) : 0;
}

// sd_bus_get_timeout gives absolute times on this same clock in microseconds, so the two can be
// compared directly. 12 s and 345678900 ns become 12345678.
std::uint64_t monotonicMicros() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u +
         static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

// What the bus reported while a verification ran, gathered by the signal handlers.
struct Reports {
  std::vector<std::pair<std::string, bool>> statuses;  // VerifyStatus: result, done
  bool serviceGone = false;
};

// Answers that ask the user to touch the reader again within the same attempt.
bool isRetry(std::string_view status) {
  return status.starts_with("verify-retry-") || status == "verify-swipe-too-short" ||
         status == "verify-finger-not-centered" || status == "verify-remove-and-retry";
}

int onVerifyStatus(sd_bus_message* m, void* userdata, sd_bus_error*) {
  const char* result = nullptr;
  int done = 0;
  // A signal that does not parse is ignored. The result is copied into a string, as the message
  // does not outlive the handler.
  if (sd_bus_message_read(m, "sb", &result, &done) >= 0 && result != nullptr)
    static_cast<Reports*>(userdata)->statuses.emplace_back(result, done != 0);
  return 0;
}

// The bus announces changes for other names too, hence the name test. An empty new owner means
// that the service left; a start has an empty old owner instead and is not recorded.
int onNameOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
  const char *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
  if (sd_bus_message_read(m, "sss", &name, &oldOwner, &newOwner) >= 0 && name != nullptr &&
      std::string_view(name) == fprintService && (newOwner == nullptr || *newOwner == '\0'))
    static_cast<Reports*>(userdata)->serviceGone = true;
  return 0;
}

class FprintVerifier final : public BiometricVerifier {
 public:
  explicit FprintVerifier(FprintOptions opts) : opts_(std::move(opts)) {}

  int checkAvailable() override {
    Bus bus;
    if (openBus(opts_.busAddress, bus) < 0) return bioDeviceNotPresent;
    std::string dev;
    if (const int r = defaultDevice(bus.b, dev); r != bioAvailable) return r;
    BusError err;
    Reply reply;
    // An empty user name is the caller's own user.
    if (sd_bus_call_method(bus.b, fprintService, dev.c_str(), deviceIface, "ListEnrolledFingers",
                           &err.e, &reply.m, "s", "") < 0)
      return refusal(err, requestFailed);
    if (sd_bus_message_enter_container(reply.m, 'a', "s") < 0) return requestFailed;
    const char* finger = nullptr;
    // One finger is enough, so only the first entry is read; an empty array gives 0.
    const bool any = sd_bus_message_read(reply.m, "s", &finger) > 0;
    return any ? bioAvailable : bioNotConfigured;
  }

  // The attempt is in `active_` for as long as verify runs, which is how cancel() finds it. It is
  // taken out under the lock before `active` is destroyed, so cancel() cannot touch a closed
  // eventfd or a dead object.
  int requestVerify(void*, std::string_view) override {
    Active active;
    if (active.wake < 0) return bioVerifierFailed;
    {
      std::lock_guard lk(mu_);
      active_.insert(&active);
    }
    const int result = verify(active);
    std::lock_guard lk(mu_);
    active_.erase(&active);
    return result;
  }

  void cancel() override {
    std::lock_guard lk(mu_);
    for (Active* a : active_) {
      // The flag is set before the write, so the loop finds it once woken. Nothing reads the
      // eventfd back, so it stays readable and a cancel that comes just before poll is not lost.
      a->cancelled = true;
      const std::uint64_t one = 1;
      (void)!::write(a->wake, &one, sizeof one);
    }
  }

 private:
  struct Active {
    // Non-blocking, so the write in cancel() cannot stall while it holds `mu_`.
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::atomic<bool> cancelled{false};
    Active() = default;
    Active(const Active&) = delete;
    Active& operator=(const Active&) = delete;
    ~Active() {
      if (wake >= 0) ::close(wake);
    }
  };

  int verify(Active& active) {
    Bus bus;
    if (openBus(opts_.busAddress, bus) < 0) return bioDeviceNotPresent;
    std::string dev;
    if (const int r = defaultDevice(bus.b, dev); r != bioAvailable) return r;

    Reports reports;
    // Subscribed before the claim, so no status and no departure of the service slips past.
    if (sd_bus_match_signal(bus.b, nullptr, nullptr, dev.c_str(), deviceIface, "VerifyStatus",
                            onVerifyStatus, &reports) < 0 ||
        sd_bus_match_signal(bus.b, nullptr, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus", "NameOwnerChanged", onNameOwnerChanged,
                            &reports) < 0)
      return bioVerifierFailed;

    // The empty user name claims the reader for the caller's own user. A refused claim returns at
    // once, as there is nothing to release.
    if (const int r = deviceCall(bus.b, dev, "Claim", "", requestFailed); r != 0) return r;
    bool running = false;
    const int result = runAttempts(bus.b, dev, active, reports, running);
    // The device is given back on every path; a service that has gone away has dropped the
    // claim itself, and fprintd also drops it when this connection closes.
    if (!reports.serviceGone) {
      // `running` is still true after a match or an error, and the attempt is then stopped before
      // the release.
      if (running) (void)deviceCall(bus.b, dev, "VerifyStop", nullptr, 0);
      (void)deviceCall(bus.b, dev, "Release", nullptr, 0);
    }
    return result;
  }

  int runAttempts(sd_bus* bus, const std::string& dev, Active& active, Reports& reports,
                  bool& running) {
    // One deadline covers all attempts; a restart does not extend it.
    const std::uint64_t deadline =
        monotonicMicros() +
        static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(opts_.timeout).count());
    auto start = [&]() -> int {
      // An attempt that has reported its end still has to be stopped before the next one can
      // start.
      if (running) {
        (void)deviceCall(bus, dev, "VerifyStop", nullptr, 0);
        running = false;
      }
      const int r = deviceCall(bus, dev, "VerifyStart", "any", requestFailed);
      running = r == 0;
      return r;
    };
    if (const int r = start(); r != 0) return r;
    int noMatches = 0;
    for (;;) {
      const int p = sd_bus_process(bus, nullptr);
      if (p < 0) return bioVerifierFailed;
      // The results are handled before the service and cancel checks below, so a match already
      // received counts even if cancel() came meanwhile.
      const auto batch = std::move(reports.statuses);
      reports.statuses.clear();
      for (const auto& [status, done] : batch) {
        if (status == "verify-match") return bioAvailable;
        if (status == "verify-disconnected") return bioDeviceNotPresent;
        if (status == "verify-unknown-error") return bioVerifierFailed;
        const bool noMatch = status == "verify-no-match";
        // With maxAttempts at 3, the first two no-match answers raise the count to 1 and 2, and
        // the third ends the verification. Retry answers are not counted.
        if (noMatch && ++noMatches >= opts_.maxAttempts) return bioRetriesExhausted;
        // An unknown status fails the verification only when it ends the attempt; otherwise it is
        // passed over.
        if (!noMatch && !isRetry(status) && done) return bioVerifierFailed;  // unknown outcome
        if (!done) continue;
        // The attempt is over without a match: the service waits for a new start, and whatever
        // else this batch holds belonged to the attempt just ended.
        if (const int r = start(); r != 0) return r;
        break;
      }
      if (reports.serviceGone) return bioDeviceNotPresent;
      if (active.cancelled) return bioCanceled;
      // Messages already read into sd-bus's queue do not make the socket readable, so polling now
      // could sleep on them.
      if (p > 0) continue;  // more may be queued

      const std::uint64_t now = monotonicMicros();
      if (now >= deadline) return bioNotAnswered;
      std::uint64_t wakeAt = deadline;
      std::uint64_t busAt = 0;
      // sd-bus gives the largest 64-bit value when it has no timeout of its own, and the minimum
      // then keeps the deadline.
      if (sd_bus_get_timeout(bus, &busAt) >= 0) wakeAt = std::min(wakeAt, busAt);
      // Rounded up, so 1500 µs waits 2 ms. Rounding down would turn the last fraction of a
      // millisecond into 0 and make the loop spin.
      const std::uint64_t waitMs = wakeAt > now ? (wakeAt - now + 999) / 1000 : 0;
      const int events = sd_bus_get_events(bus);
      if (events < 0) return bioVerifierFailed;  // the connection is gone
      pollfd fds[2] = {
          {sd_bus_get_fd(bus), static_cast<short>(events), 0},
          {active.wake, POLLIN, 0},
      };
      // The cap keeps the value within an int. A longer wait is split: the default 120 s is slept
      // in pieces of at most 60 s, and the loop works out the rest each time.
      const int timeoutMs = static_cast<int>(std::min<std::uint64_t>(waitMs, 60000));
      if (::poll(fds, 2, timeoutMs) < 0 && errno != EINTR) return bioVerifierFailed;
    }
  }

  FprintOptions opts_;
  std::mutex mu_;
  // Points to objects on the stacks of running requestVerify calls; guarded by `mu_`.
  std::set<Active*> active_;
};

#endif  // VELMORA_HAVE_SDBUS

}  // namespace

// Does not return null: without sd-bus the options are ignored and the result reports that no
// device is present.
std::unique_ptr<BiometricVerifier> newFprintVerifier(FprintOptions opts) {
#if defined(VELMORA_HAVE_SDBUS)
  return std::make_unique<FprintVerifier>(std::move(opts));
#else
  (void)opts;
  return std::make_unique<Unavailable>();
#endif
}

BiometricVerifier& systemVerifier() {
  // Built on the first call, which the language makes thread-safe. No bus connection is opened
  // until a method is called.
  static const std::unique_ptr<BiometricVerifier> v = newFprintVerifier({});
  return *v;
}

BiometricVerifier& unavailableVerifier() {
  static Unavailable v;
  return v;
}

}  // namespace velmora::platform
