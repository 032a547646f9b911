// A stand-in for the system fingerprint service (fprintd) for tests, on a private D-Bus bus.
//
// `PrivateBus` starts its own dbus-daemon with a configuration written for it (no system or
// session bus is touched) and stops it when destroyed. `FakeFprintd` owns the name
// "net.reactivated.Fprint" on that bus and answers the Manager and Device calls the verifier
// makes: GetDefaultDevice, ListEnrolledFingers, Claim, Release, VerifyStart, VerifyStop. Each
// VerifyStart plays the next entry of `attempts` (the last one repeats): its VerifyStatus
// signals right after the answer; an attempt without signals waits for VerifyStop; one with
// `vanish` set leaves the bus (as a service whose reader was unplugged and that then exits).
//
// Thread safety: the service runs on its own thread; every public method locks. Destroying the
// service stops and joins that thread.
#pragma once

#include <sys/types.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velmora::testing {

class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  // Empty when the daemon did not start (the error says why).
  [[nodiscard]] const std::string& address() const { return address_; }
  [[nodiscard]] const std::string& error() const { return error_; }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::string address_;
  std::string error_;
};

struct FprintAttempt {
  std::vector<std::pair<std::string, bool>> statuses;  // VerifyStatus result, done
  bool vanish = false;
};

struct FprintCounts {
  int claims = 0;
  int releases = 0;
  int verifyStarts = 0;
  int verifyStops = 0;
  bool claimed = false;
  bool verifying = false;
};

class FakeFprintd {
 public:
  struct Setup {
    bool hasDevice = true;
    std::vector<std::string> enrolled = {"right-index-finger"};
    bool busy = false;  // Claim answers AlreadyInUse
    std::vector<FprintAttempt> attempts = {{{{"verify-match", true}}, false}};
  };

  FakeFprintd(const std::string& busAddress, Setup setup);
  ~FakeFprintd();
  FakeFprintd(const FakeFprintd&) = delete;
  FakeFprintd& operator=(const FakeFprintd&) = delete;

  // False when the service could not join the bus or take its name.
  [[nodiscard]] bool ready() const { return ready_; }
  [[nodiscard]] FprintCounts counts();
  // Waits until VerifyStart has been answered `n` times in all; false after `limit`.
  [[nodiscard]] bool waitForVerifyStarts(int n, std::chrono::milliseconds limit);
  // The bus's method calls land here, on the service thread (an sd_bus_message*).
  int handleCall(void* msg);

 private:
  void run();

  Setup setup_;
  std::mutex mu_;
  std::condition_variable cv_;
  FprintCounts counts_;
  bool ready_ = false;
  std::atomic<bool> stop_{false};
  void* bus_ = nullptr;          // sd_bus*, kept out of this header
  std::size_t nextAttempt_ = 0;  // service thread only
  bool vanishNow_ = false;       // service thread only
  std::thread thread_;
};

}  // namespace velmora::testing
