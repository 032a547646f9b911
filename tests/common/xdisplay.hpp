// A private X display for tests that need one: an Xvfb server started once per test binary (its
// number chosen by the server itself), GTK initialised on it with its main loop on a thread of
// its own (as the application's UI thread runs it), and a plain X client that plays "another
// program" on the clipboard. Tests call `xdisplay::need()` and skip when no display can start.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

// GTK, GLib and D-Bus keep process-lifetime allocations that LeakSanitizer would report at exit.
extern "C" inline __attribute__((used)) const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0.so\nleak:libgtk-3.so\n"
         "leak:libgdk-3.so\nleak:libdbus-1.so\nleak:libfontconfig.so\nleak:libX11.so\n";
}

namespace velmora::testing::xdisplay {

// Runs a program found on PATH and returns its exit status (-1 when it cannot start).
inline int run(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int st = 0;
  if (waitpid(pid, &st, 0) < 0) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

class Server {
 public:
  static Server& get() {
    static Server* d = new Server();  // lives until the process ends; the atexit hook stops it
    return *d;
  }
  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  const std::string& name() const { return name_; }

 private:
  Server() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      why_ = "no pipe for Xvfb";
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> argv = {"Xvfb", "-displayfd", "3",         "-screen",
                                     "0",    "640x480x24", "-nolisten", "tcp"};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const int rc = posix_spawnp(&pid_, "Xvfb", &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      pid_ = 0;
      why_ = "Xvfb is not installed (scripts/setup.sh installs it)";
      return;
    }
    std::string num;
    pollfd p{fds[0], POLLIN, 0};
    char buf[32];
    // The server writes its display number once it accepts clients.
    while (poll(&p, 1, 20000) > 0) {
      const ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      num.append(buf, static_cast<std::size_t>(n));
      if (num.find('\n') != std::string::npos) break;
    }
    close(fds[0]);
    while (!num.empty() && (num.back() == '\n' || num.back() == ' ')) num.pop_back();
    if (num.empty()) {
      why_ = "Xvfb did not start";
      return;
    }
    name_ = ":" + num;
    setenv("DISPLAY", name_.c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus to start or to wait for
    // GTK lives on its own thread for the rest of the process, like the application's UI thread.
    std::promise<bool> started;
    auto fut = started.get_future();
    std::thread([this, &started] {
      const bool up = gtk_init_check(nullptr, nullptr);
      started.set_value(up);
      if (up) gtk_main();
      loopEnded_.set_value();
    }).detach();
    ok_ = fut.get();
    // At exit the loop ends before the server goes: GTK treats a lost display as fatal.
    std::atexit([] {
      auto& d = get();
      if (d.ok_) {
        g_idle_add(
            [](gpointer) -> gboolean {
              gtk_main_quit();
              return G_SOURCE_REMOVE;
            },
            nullptr);
        d.loopEnded_.get_future().wait_for(std::chrono::seconds(10));
      }
      if (d.pid_ > 0) {
        kill(d.pid_, SIGTERM);
        waitpid(d.pid_, nullptr, 0);
      }
    });
    if (!ok_) why_ = "GTK cannot open the Xvfb display";
  }

  pid_t pid_ = 0;
  bool ok_ = false;
  std::promise<void> loopEnded_;
  std::string why_;
  std::string name_;
};

// Skips the calling test when no display can be had.
#define VELMORA_NEED_DISPLAY()                                                \
  do {                                                                        \
    auto& d_ = ::velmora::testing::xdisplay::Server::get();                   \
    if (!d_.ok()) GTEST_SKIP() << "no X display for this test: " << d_.why(); \
  } while (0)

// Runs `fn` on the GTK thread and waits.
template <class F>
void onGtk(F fn) {
  std::promise<void> done;
  auto* heap = new std::function<void()>([&] {
    fn();
    done.set_value();
  });
  g_idle_add(
      [](gpointer p) -> gboolean {
        auto* f = static_cast<std::function<void()>*>(p);
        (*f)();
        delete f;
        return G_SOURCE_REMOVE;
      },
      heap);
  done.get_future().wait();
}

// A separate X client: reads the clipboard the way a clipboard manager does, and takes it over
// the way another program's copy does.
class Client {
 public:
  Client() {
    dpy_ = XOpenDisplay(Server::get().name().c_str());
    if (dpy_ == nullptr) return;
    win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
    clip_ = XInternAtom(dpy_, "CLIPBOARD", False);
  }
  ~Client() {
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The clipboard converted to `target`; nullopt when the owner refuses or there is none. For
  // "TARGETS" the atom names, one per line.
  std::optional<std::string> read(const char* target) {
    const Atom tgt = XInternAtom(dpy_, target, False);
    const Atom prop = XInternAtom(dpy_, "VELMORA_TEST_READ", False);
    XConvertSelection(dpy_, clip_, tgt, prop, win_, CurrentTime);
    XFlush(dpy_);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      if (XPending(dpy_) == 0) {
        pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
        poll(&p, 1, 100);
        continue;
      }
      XEvent ev;
      XNextEvent(dpy_, &ev);
      if (ev.type != SelectionNotify) continue;
      if (ev.xselection.property == None) return std::nullopt;
      Atom type = None;
      int format = 0;
      unsigned long n = 0, after = 0;
      unsigned char* data = nullptr;
      XGetWindowProperty(dpy_, win_, prop, 0, LONG_MAX / 4, True, AnyPropertyType, &type, &format,
                         &n, &after, &data);
      std::string out;
      if (data != nullptr && tgt == XInternAtom(dpy_, "TARGETS", False) && format == 32) {
        const auto* atoms = reinterpret_cast<const Atom*>(data);
        for (unsigned long i = 0; i < n; ++i) {
          char* nm = XGetAtomName(dpy_, atoms[i]);
          if (nm != nullptr) {
            out += std::string(nm) + "\n";
            XFree(nm);
          }
        }
      } else if (data != nullptr) {
        out.assign(reinterpret_cast<const char*>(data), n);
      }
      if (data != nullptr) XFree(data);
      return out;
    }
    return std::nullopt;
  }

  // Becomes the clipboard's owner (without serving any content).
  void take() {
    XSetSelectionOwner(dpy_, clip_, win_, CurrentTime);
    XSync(dpy_, False);
  }
  bool owns() { return XGetSelectionOwner(dpy_, clip_) == win_; }

  // Plays the window manager: names this client's window as the active one and takes the
  // requests to activate windows.
  ::Window window() const { return win_; }
  void actAsWindowManager() {
    const Atom active = XInternAtom(dpy_, "_NET_ACTIVE_WINDOW", False);
    XChangeProperty(dpy_, DefaultRootWindow(dpy_), active, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&win_), 1);
    XSelectInput(dpy_, DefaultRootWindow(dpy_), SubstructureRedirectMask);
    XSync(dpy_, False);
  }
  // The window of the next activation request, or nullopt when none comes within `wait`.
  std::optional<::Window> nextActivation(
      std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    const Atom active = XInternAtom(dpy_, "_NET_ACTIVE_WINDOW", False);
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      if (XPending(dpy_) == 0) {
        pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
        poll(&p, 1, 100);
        continue;
      }
      XEvent ev;
      XNextEvent(dpy_, &ev);
      if (ev.type == ClientMessage && ev.xclient.message_type == active) return ev.xclient.window;
    }
    return std::nullopt;
  }
  bool noOwner() { return XGetSelectionOwner(dpy_, clip_) == None; }

 private:
  ::Display* dpy_ = nullptr;
  ::Window win_ = 0;
  Atom clip_ = None;
};

}  // namespace velmora::testing::xdisplay
