#include "fake_fprintd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

extern char** environ;

namespace velmora::testing {
namespace {

constexpr const char* managerPath = "/net/reactivated/Fprint/Manager";
constexpr const char* devicePath = "/net/reactivated/Fprint/Device/0";
constexpr const char* deviceIface = "net.reactivated.Fprint.Device";

int methodHandler(sd_bus_message* m, void* userdata, sd_bus_error*) {
  return static_cast<FakeFprintd*>(userdata)->handleCall(m);
}

int replyError(sd_bus_message* m, const char* name) {
  return sd_bus_reply_method_errorf(m, name, "%s", name);
}

}  // namespace

// --- PrivateBus ---------------------------------------------------------------------------------

PrivateBus::PrivateBus() {
  // mkdtemp writes the final name over the X's, so it needs a mutable string. dir_ is set only
  // once the folder exists, so the destructor removes nothing after a failure here.
  std::string tmpl = (std::filesystem::temp_directory_path() / "velmora-bus-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    error_ = "mkdtemp failed";
    return;
  }
  dir_ = tmpl;
  const auto conf = dir_ / "bus.conf";
  {
    // The inner scope closes the stream, so the whole configuration is on disk before the daemon
    // reads it.
    std::ofstream f(conf);
    f << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <type>session</type>\n"
         "  <listen>unix:path="
      << (dir_ / "bus").string()
      << "</listen>\n"
         "  <auth>EXTERNAL</auth>\n"
         "  <policy context=\"default\">\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "    <allow own=\"*\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";
  }
  int out[2];
  // Close-on-exec keeps both pipe ends out of the daemon; the dup2 below gives it the write end as
  // its standard output alone.
  if (::pipe2(out, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, (dir_ / "daemon.log").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const std::string confArg = "--config-file=" + conf.string();
  char* argv[] = {const_cast<char*>("dbus-daemon"), const_cast<char*>(confArg.c_str()),
                  const_cast<char*>("--nofork"), const_cast<char*>("--print-address=1"), nullptr};
  const int rc = ::posix_spawnp(&pid_, "dbus-daemon", &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc != 0) {
    // Marks that there is no child to signal or reap in the destructor.
    pid_ = -1;
    ::close(out[0]);
    error_ = "dbus-daemon could not be started";
    return;
  }
  // The daemon prints its address once it listens: that line is the sign it is ready.
  std::string line;
  pollfd pfd{out[0], POLLIN, 0};
  // The 30 seconds apply to each wait for output. With the parent's write end closed, a daemon
  // that exits early shows up as end of file and ends the loop at once.
  while (line.find('\n') == std::string::npos && ::poll(&pfd, 1, 30000) > 0) {
    char buf[256];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  if (const auto nl = line.find('\n'); nl != std::string::npos) {
    address_ = line.substr(0, nl);
  } else {
    error_ = "dbus-daemon printed no address";
  }
}

PrivateBus::~PrivateBus() {
  // kill with a pid of -1 would signal every process this user may signal, so only a real child
  // gets past this test.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    // Reaping the child first means the daemon is gone before its folder is deleted; a wait
    // interrupted by a signal is repeated.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

// --- FakeFprintd --------------------------------------------------------------------------------

FakeFprintd::FakeFprintd(const std::string& busAddress, Setup setup) : setup_(std::move(setup)) {
  // At least one attempt must exist, because VerifyStart computes size() - 1 to pick one.
  if (setup_.attempts.empty()) setup_.attempts.push_back({});
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  // Each step runs only while r is not negative, so the first error is kept. The name is requested
  // last: a client that sees it finds both objects already registered.
  if (r >= 0) r = sd_bus_set_address(bus, busAddress.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0) r = sd_bus_start(bus);
  if (r >= 0) r = sd_bus_add_object(bus, nullptr, managerPath, methodHandler, this);
  if (r >= 0) r = sd_bus_add_object(bus, nullptr, devicePath, methodHandler, this);
  if (r >= 0) r = sd_bus_request_name(bus, "net.reactivated.Fprint", 0);
  if (r < 0) {
    if (bus != nullptr) sd_bus_flush_close_unref(bus);
    return;
  }
  bus_ = bus;
  ready_ = true;
  thread_ = std::thread([this] { run(); });
}

FakeFprintd::~FakeFprintd() {
  // The thread sees the flag after at most one 20 ms wait. It must be joined before the connection
  // is touched here, since sd-bus connections are not thread-safe.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (auto* bus = static_cast<sd_bus*>(bus_); bus != nullptr) {
    // Given back before the connection closes, so a service started next can take the name
    // at once.
    (void)sd_bus_release_name(bus, "net.reactivated.Fprint");
    sd_bus_flush_close_unref(bus);
  }
}

void FakeFprintd::run() {
  auto* bus = static_cast<sd_bus*>(bus_);
  while (!stop_) {
    // Acted on here rather than in handleCall, which runs inside sd_bus_process on this same
    // connection. Clearing bus_ keeps the destructor from closing it again.
    if (vanishNow_) {
      (void)sd_bus_release_name(bus, "net.reactivated.Fprint");
      sd_bus_flush_close_unref(bus);
      bus_ = nullptr;
      return;
    }
    const int r = sd_bus_process(bus, nullptr);
    if (r < 0) return;
    // A positive result means something was processed and more may be queued, so the queue is
    // drained before waiting.
    if (r > 0) continue;
    // A short wait so that a stop request is seen soon; the bus wakes it for every call.
    (void)sd_bus_wait(bus, 20000);
  }
}

FprintCounts FakeFprintd::counts() {
  std::lock_guard lk(mu_);
  return counts_;
}

bool FakeFprintd::waitForVerifyStarts(int n, std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  // verifyStarts only grows, so n is a total: pass 2 to wait for the second start. A count already
  // reached returns true at once, a timeout false.
  return cv_.wait_for(lk, limit, [&] { return counts_.verifyStarts >= n; });
}

int FakeFprintd::handleCall(void* msg) {
  auto* m = static_cast<sd_bus_message*>(msg);
  // Returning 0 tells sd-bus the message was not handled here; for an unknown member it then sends
  // the error reply itself.
  if (sd_bus_message_is_method_call(m, nullptr, nullptr) <= 0) return 0;
  const std::string path = sd_bus_message_get_path(m);
  const std::string member = sd_bus_message_get_member(m);
  if (path == managerPath) {
    if (member == "GetDefaultDevice") {
      if (!setup_.hasDevice) return replyError(m, "net.reactivated.Fprint.Error.NoSuchDevice");
      return sd_bus_reply_method_return(m, "o", devicePath);
    }
    if (member == "GetDevices") {
      // For an array, sd-bus takes the element count before the elements, so 0 gives an empty
      // list.
      if (!setup_.hasDevice) return sd_bus_reply_method_return(m, "ao", 0);
      return sd_bus_reply_method_return(m, "ao", 1, devicePath);
    }
    return 0;
  }
  if (path != devicePath || !setup_.hasDevice) return 0;

  std::unique_lock lk(mu_);
  int r = 0;
  FprintAttempt attempt;
  bool started = false;
  if (member == "ListEnrolledFingers") {
    if (setup_.enrolled.empty()) {
      r = replyError(m, "net.reactivated.Fprint.Error.NoEnrolledPrints");
    } else {
      sd_bus_message* reply = nullptr;
      r = sd_bus_message_new_method_return(m, &reply);
      if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "s");
      for (const auto& f : setup_.enrolled)
        if (r >= 0) r = sd_bus_message_append(reply, "s", f.c_str());
      if (r >= 0) r = sd_bus_message_close_container(reply);
      // A null bus means the one the message belongs to. The unref below drops only this
      // function's reference and accepts null if creation failed.
      if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
      sd_bus_message_unref(reply);
    }
  } else if (member == "Claim") {
    if (setup_.busy || counts_.claimed) {
      r = replyError(m, "net.reactivated.Fprint.Error.AlreadyInUse");
    } else {
      counts_.claimed = true;
      ++counts_.claims;
      r = sd_bus_reply_method_return(m, "");
    }
  } else if (member == "Release") {
    if (!counts_.claimed) {
      r = replyError(m, "net.reactivated.Fprint.Error.ClaimDevice");
    } else {
      counts_.claimed = false;
      // Releasing the device also ends a running verification, without counting it as a stop.
      counts_.verifying = false;
      ++counts_.releases;
      r = sd_bus_reply_method_return(m, "");
    }
  } else if (member == "VerifyStart") {
    if (!counts_.claimed) {
      r = replyError(m, "net.reactivated.Fprint.Error.ClaimDevice");
    } else if (setup_.enrolled.empty()) {
      r = replyError(m, "net.reactivated.Fprint.Error.NoEnrolledPrints");
    } else if (counts_.verifying) {
      // As fprintd: a finished verification must be stopped before the next one.
      r = replyError(m, "net.reactivated.Fprint.Error.AlreadyInUse");
    } else {
      counts_.verifying = true;
      ++counts_.verifyStarts;
      // The last attempt repeats once the list is used up: with two attempts, nextAttempt_ values
      // 0, 1 and 2 pick entries 0, 1 and 1. It is copied for use after the lock is dropped.
      attempt = setup_.attempts[std::min(nextAttempt_, setup_.attempts.size() - 1)];
      ++nextAttempt_;
      started = true;
      r = sd_bus_reply_method_return(m, "");
    }
  } else if (member == "VerifyStop") {
    if (!counts_.verifying) {
      r = replyError(m, "net.reactivated.Fprint.Error.NoActionInProgress");
    } else {
      counts_.verifying = false;
      ++counts_.verifyStops;
      r = sd_bus_reply_method_return(m, "");
    }
  } else {
    return 0;
  }
  lk.unlock();
  cv_.notify_all();
  // Signals go out after the reply, so the client sees VerifyStart succeed before the first
  // status. verifying stays set even after a final status, until VerifyStop or Release.
  if (started) {
    sd_bus* bus = sd_bus_message_get_bus(m);
    for (const auto& [status, done] : attempt.statuses)
      (void)sd_bus_emit_signal(bus, devicePath, deviceIface, "VerifyStatus", "sb", status.c_str(),
                               static_cast<int>(done));
    // Set after the statuses are queued, so they precede the loss of the name.
    if (attempt.vanish) vanishNow_ = true;
  }
  // Success is reported as 1, because 0 would make sd-bus treat the call as unanswered.
  return r < 0 ? r : 1;
}

}  // namespace velmora::testing
