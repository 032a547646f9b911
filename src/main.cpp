// Start-up: command line, single instance, the shell (native windows under a display, the
// loopback browser mode otherwise), the two windows, and the run loop.
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/app.hpp"
#include "desktop/browser_port.hpp"
#include "desktop/events.hpp"
#include "desktop/gateway/module_args.hpp"
#include "desktop/session/errorlog.hpp"
#include "desktop/vault/vault_path.hpp"
#include "desktop/version.hpp"
#include "platform/biometric.hpp"
#include "platform/clipboard.hpp"
#include "platform/idle.hpp"
#include "platform/platform.hpp"
#include "platform/protect.hpp"
#include "registry/registry.hpp"
#include "shell/shell.hpp"
#include "util/strfmt.hpp"

const velmora::shell::Assets& velmoraFrontendAssets();

namespace {

using namespace velmora;

constexpr std::string_view InstanceId = "com.helvorin.tessary.desktop";

// The standard log: Go's default layout, date and time before the message.
void logLine(const std::string& msg) {
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::clog << stamp << ' ' << msg << std::endl;
}

// Set once in main before the single-instance listener or any window exists.
desktop::App* theApp = nullptr;

void handleSecondInstance(const std::vector<std::string>& args) {
  if (theApp != nullptr) theApp->handleSecondInstance(args);
}

// Keys live in this process's memory while the vault is open: no core dump may carry them, and
// other processes of this user may not attach to read them. VELMORA_ALLOW_CORE_DUMPS=1 keeps both
// for debugging. This runs before the shell starts WebKit: its web and network processes inherit
// the core limit (both soft and hard, so they cannot raise it), though not the undumpable flag,
// which exec clears.
void hardenProcess() {
  const char* allow = std::getenv("VELMORA_ALLOW_CORE_DUMPS");
  if (allow != nullptr && std::string_view(allow) == "1") return;
  const struct rlimit none {};
  if (::setrlimit(RLIMIT_CORE, &none) != 0) logLine("core dumps could not be turned off");
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
    logLine("the process could not be made undumpable");
}

bool wantBrowser() {
  const char* mode = std::getenv("VELMORA_SHELL");
  if (mode != nullptr && std::string_view(mode) == "browser") return true;
  const char* x = std::getenv("DISPLAY");
  const char* wl = std::getenv("WAYLAND_DISPLAY");
  return (x == nullptr || *x == '\0') && (wl == nullptr || *wl == '\0');
}

}  // namespace

int main(int argc, char** argv) {
  // The built-in lists are checked before anything can use them; a bad build stops here.
  registry::mustLoad();
  const std::vector<std::string> all(argv, argv + argc);
  auto mc = desktop::parseModuleArgs({all.begin() + (argc > 0 ? 1 : 0), all.end()});
  if (!mc) {
    std::fprintf(stderr, "velmora: %s\n", mc.error().text().c_str());
    return 2;
  }
  ::setenv("WEBVIEW2_DEFAULT_BACKGROUND_COLOR", "00000000", 1);
  hardenProcess();

  // SIGINT and SIGTERM end the run loop like the window's close button; they are taken by one
  // thread so no handler runs inside the shell's code.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  // The vault folder and its error log come first: NewApp's lock failure and every later record
  // need them.
  const std::string vault = desktop::vaultPath();
  const auto vaultDirOk = desktop::ensureVaultDir(vault);
  if (vaultDirOk)
    desktop::setErrorLogPath(vault.substr(0, vault.rfind('/') + 1) +
                             std::string(desktop::errorLogFileName));
  platform::setDeviceKeyNotice([](std::string_view text, std::string_view path) {
    desktop::LogEventAt("device-key", text, path);
  });
  // In-process until the native shell has opened the display; then the display's clipboard.
  static platform::SystemClipboard systemClipboard;
  std::unique_ptr<desktop::App> appObj = desktop::NewApp(
      {.path = vault, .clipboard = &systemClipboard, .verifier = &platform::systemVerifier()});
  theApp = appObj.get();

  auto instance = platform::SingleInstance::acquire(InstanceId, all, handleSecondInstance);
  if (!instance) {
    logLine(instance.error().text());
  } else if ((*instance)->role() == platform::SingleInstance::Role::HandedOver) {
    return 0;
  }

  shell::Bridge bridge;
  desktop::bindApp(bridge, *appObj);
  shell::AppOptions opts;
  opts.name = "tessary";
  opts.description = "Virn — zero-knowledge password manager";
  opts.bridge = &bridge;
  opts.assets = &velmoraFrontendAssets();
  const char* debug = std::getenv("TESSARY_DEBUG");
  opts.debug = debug != nullptr && std::string_view(debug) == "1";
  // Without an X idle source, the pages' input reports are what auto-lock knows of the user.
  opts.onUserActivity = platform::noteUserActivity;
  // Calls are never logged in use, debug included; the native smoke test alone asks for the name
  // and outcome of each call, to prove a round trip completed.
  if (const char* t = std::getenv("VELMORA_SMOKE_TRACE");
      t != nullptr && std::string_view(t) == "1")
    bridge.setTrace([](std::string_view method, bool ok) {
      logLine("call " + util::quote(method) + (ok ? ": ok" : ": failed"));
    });
  // The error log and the web view's storage live beside the vault file, but never in a folder
  // that is not privately ours.
  if (vaultDirOk) {
    opts.dataDir = vault.substr(0, vault.rfind('/')) + "/webview";
    opts.exchangeDir = vault.substr(0, vault.rfind('/')) + "/exchange";
  } else
    logLine(vaultDirOk.error().text());

  std::unique_ptr<shell::Application> app;
  shell::BrowserApplication* browserApp = nullptr;
  bool browserMode = false;
  if (!wantBrowser() && shell::nativeAvailable()) {
    auto native = shell::newNativeApplication(opts);
    if (native) {
      app = std::move(*native);
      if (auto r = systemClipboard.useDisplay(); !r) logLine(r.error().text());
    } else
      logLine(native.error().text() + "; using browser mode");
  }
  if (!app) {
    opts.preferredPort = desktop::loadBrowserPort();
    auto browser = shell::BrowserApplication::start(opts);
    if (!browser) {
      logLine(browser.error().text());
      return 1;
    }
    if ((*browser)->port() != opts.preferredPort)
      if (auto r = desktop::saveBrowserPort((*browser)->port()); !r)
        logLine("browser port: " + r.error().text());
    browserMode = true;
    browserApp = browser->get();
    app = std::move(*browser);
  }

  // File dialogs: GTK's chooser in native mode; in browser mode only the answers a test sets.
  shell::DialogFn dialogs;
  if (browserMode) {
    if (auto d = shell::testDialogsFromEnv())
      dialogs = std::move(*d);
    else
      logLine(d.error().text());
  } else {
    dialogs = shell::nativeDialogs(*app);
  }
  if (dialogs)
    appObj->setFileDialogs(desktop::fileDialogsFrom(
        [dialogs](int kind, const std::string& title, const std::string& name,
                  const desktop::DialogFilters& filters) {
          shell::DialogRequest req;
          req.kind = static_cast<shell::DialogRequest::Kind>(kind);
          req.title = title;
          req.name = name;
          for (const auto& f : filters) req.filters.push_back({f.name, f.patterns});
          return dialogs(req);
        }));

  // Browser mode: the pages upload what the user chooses and download what is made for them.
  if (browserApp != nullptr)
    appObj->setPageFiles(
        {.isUpload = [browserApp](const std::string& p) { return browserApp->isUpload(p); },
         .stage = [browserApp](const std::string& name) -> desktop::Result<std::string> {
           return browserApp->stageDownload(name);
         }});

  shell::WindowOptions auth;
  auth.name = "auth";
  auth.title = "Virn";
  auth.width = 380;
  auth.height = 660;
  auth.resizable = false;
  auth.url = "/?view=auth";
  auth.frameless = true;
  auth.background = {0, 0, 0, 0};
  auth.transparent = true;
  auth.decorations = false;
  shell::WindowOptions main;
  main.name = "main";
  main.title = "Virn";
  main.width = 900;
  main.height = 640;
  main.minWidth = 420;
  main.minHeight = 560;
  main.url = "/?view=main";
  main.frameless = true;
  main.background = {0, 0, 0, 0};
  main.hidden = true;
  main.acceptFiles = true;
  shell::Window& authWin = app->createWindow(auth);
  shell::Window& mainWin = app->createWindow(main);
  appObj->setWindows(&authWin, &mainWin);
  desktop::setEmitEventFn(
      [&bridge](std::string_view name, const util::Json& payload) { bridge.emit(name, payload); });
  desktop::setEmitToWindowFn(
      [&bridge](std::string_view window, std::string_view name, const util::Json& payload) {
        bridge.emitTo(window, name, payload);
      });
  mainWin.onFilesDropped(
      [](std::vector<std::string> paths, std::optional<shell::DropTarget> target) {
        std::optional<desktop::DropDetails> details;
        if (target) details = desktop::DropDetails{std::move(target->id), std::move(target->attrs)};
        desktop::handleFilesDropped(paths, details);
      });

  // The memory channel opens once the windows exist; without it the application runs on.
  if (mc->enabled)
    if (auto r = appObj->startModule(*mc); !r) {
      desktop::LogError("module", r.error());
      std::fprintf(stderr, "velmora: %s\n", r.error().text().c_str());
    }
  if (auto r = app->registerShortcut("Ctrl+Shift+K", [&appObj] { appObj->PaletteShortcut(); }); !r)
    logLine("global shortcut: " + r.error().text());

  // The clipboard history hotkey belongs to the desktop session, so only the native shell grabs it.
  // The press is handled beside the hotkey thread: showing the window waits for the UI thread.
  if (!browserMode)
    if (auto r = desktop::startClipMonitor(
            [&appObj] { std::thread([&appObj] { appObj->onClipHotkey(); }).detach(); });
        !r)
      logLine("clipboard monitor: " + r.error().text());

  std::thread([&app, sigs] {
    int sig = 0;
    if (sigwait(&sigs, &sig) == 0) app->quit();
  }).detach();

  if (browserMode) {
    // The address a user opens carries the per-launch token; it is assembled only now that the
    // windows exist, so it names the visible one.
    auto* b = static_cast<shell::BrowserApplication*>(app.get());
    std::printf("velmora: open %s\n", b->startUrl().c_str());
    std::fflush(stdout);
  }
  if (auto r = app->run(); !r) {
    logLine(r.error().text());
    return 1;
  }
  (void)appObj->ServiceShutdown();
  appObj->setWindows(nullptr, nullptr);
  if (instance) (*instance)->stop();
  // Worker threads may still be parked; leave without running destructors under them.
  std::fflush(nullptr);
  std::_Exit(0);
}
