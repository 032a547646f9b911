#include "desktop/app.hpp"

#include <malloc.h>
#include <sys/stat.h>

#include <filesystem>

#include "desktop/events.hpp"
#include "desktop/session/errorlog.hpp"
#include "desktop/vault/vault_path.hpp"
#include "desktop/version.hpp"
#include "shell/shell.hpp"

namespace velmora::desktop {

namespace {

// Shows, restores when minimised and focuses a window.
void presentWindow(shell::Window* w) {
  if (w == nullptr) return;
  w->show();
  if (w->isMinimised()) w->restore();
  w->focus();
}

// Buffers of 4 MiB and more (vault images, replies) are mapped for themselves and unmapped when
// freed, and a thread's heap gives back what lies free at its top past 1 MiB. Left to itself,
// glibc raises both bounds after the first large free, and what a session freed then stays on the
// worker threads' heaps, where Lock's trim cannot reach it (30 MB after a hundred lists of 10,000
// records). 1 MiB file chunks stay below the mapping bound: mapping each anew costs its page
// faults. Set as the process starts, before any thread has a heap.
[[maybe_unused]] const bool largeBuffersOffTheHeaps =
    ::mallopt(M_MMAP_THRESHOLD, 4 << 20) == 1 && ::mallopt(M_TRIM_THRESHOLD, 1 << 20) == 1;

}  // namespace

App::App(AppOptions opts)
    : path_(opts.path.empty() ? vaultPath() : std::move(opts.path)),
      dir_(std::filesystem::path(path_).parent_path().string()),
      clock_(opts.time != nullptr ? opts.time : &systemTimeSource()),
      time_(opts.time != nullptr ? opts.time : &systemTimeSource()),
      transport_(*this, opts.transportOnUnlock),
      gateway_(*this, std::move(opts.gatewayAddr), std::move(opts.gatewayThreatBuild)),
      sync_(*this, std::move(opts.syncTransport)),
      updates_(std::move(opts.updates), *time_),
      session_(*this, *time_, opts.clipboard, std::move(opts.probes), opts.verifier) {
  mod_ = std::make_unique<ModuleHub>(newModuleStore(*this));
}

App::~App() {
  // A run still waiting for the other device would keep the destructor waiting below.
  handover_.stopCurrent();
  gateway_.shutdown();
  transport_.waitWorkers();
  std::lock_guard lk(mu_);
  transport_.stopLocked();
}

std::unique_ptr<App> NewApp(AppOptions opts) {
  auto app = std::make_unique<App>(std::move(opts));
  app->vaultService_.acquireFileLock();
  return app;
}

std::string App::AppVersion() const {
  return std::string(Version);
}

void App::setWindows(shell::Window* auth, shell::Window* main) {
  std::lock_guard lk(mu_);
  authWin_ = auth;
  mainWin_ = main;
}

void App::EnterMain() {
  session_.startAutoLock();
  shell::Window* auth = nullptr;
  shell::Window* main = nullptr;
  {
    std::lock_guard lk(mu_);
    auth = authWin_;
    main = mainWin_;
  }
  if (main == nullptr) return;
  main->reload();
  presentWindow(main);
  if (auth != nullptr) auth->hide();
}

void App::EnterAuth() {
  session_.clipClear();
  shell::Window* auth = nullptr;
  shell::Window* main = nullptr;
  {
    std::lock_guard lk(mu_);
    auth = authWin_;
    main = mainWin_;
  }
  if (auth == nullptr) return;
  auth->reload();
  auth->show();
  if (auth->isMinimised()) auth->restore();
  // An open prompt owns the window until it ends; the prompt task gives the input back then.
  if (!biometricPromptPending()) auth->ensureEnabled();
  auth->focus();
  if (main != nullptr) {
    main->reload();
    main->hide();
  }
}

void App::raiseExisting() {
  shell::Window* target = nullptr;
  {
    std::lock_guard lk(mu_);
    const bool unlocked = vault_ && vault_->IsUnlocked();
    target = unlocked ? mainWin_ : authWin_;
  }
  presentWindow(target);
}

void App::PaletteShortcut() {
  shell::Window* main = nullptr;
  {
    std::lock_guard lk(mu_);
    if (!vault_ || !vault_->IsUnlocked()) return;
    main = mainWin_;
  }
  if (main == nullptr) return;
  presentWindow(main);
  emitEvent("palette:open", nullptr);
}

void App::onClipHotkey() {
  shell::Window* main = nullptr;
  {
    std::lock_guard lk(mu_);
    if (!vault_ || !vault_->IsUnlocked()) return;
    main = mainWin_;
  }
  if (main == nullptr) return;
  clipboardNoteForeground();
  presentWindow(main);
  emitEvent("cliphist:toggle", nullptr);
}

Status App::ServiceShutdown() {
  stopClipMonitor();
  session_.clipClear();
  if (mod_) (void)mod_->Stop("shutdown");
  // Token mappings the gateway made since the last save would otherwise be lost.
  if (auto s = gateway_.flush(); !s) LogError("gateway", s.error());
  return {};
}

void App::setFileDialogs(FileDialogs d) {
  dialogs_.setFiles(std::move(d));
}

void App::setPageFiles(PageFiles f) {
  dialogs_.setPage(std::move(f));
}

}  // namespace velmora::desktop
