#include "desktop/app.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <thread>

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

}  // namespace

App::App(AppOptions opts)
    : path_(opts.path.empty() ? vaultPath() : std::move(opts.path)),
      dir_(std::filesystem::path(path_).parent_path().string()),
      gateway_(*this, std::move(opts.gatewayAddr), std::move(opts.gatewayThreatBuild)),
      updates_(std::move(opts.updates), opts.time != nullptr ? *opts.time : systemTimeSource()),
      session_(*this, opts.time != nullptr ? *opts.time : systemTimeSource(), opts.clipboard,
               std::move(opts.probes), opts.verifier) {
  TimeSource& time = opts.time != nullptr ? *opts.time : systemTimeSource();
  clock_ = &time;
  time_ = &time;
  syncTransport_ = std::move(opts.syncTransport);
  mod_ = std::make_unique<ModuleHub>(newModuleStore(*this));
  transportOnUnlock_ = opts.transportOnUnlock;
  if (auto net = testNetworkFromEnv()) {
    testNet_ = *net;
    // The protocol's 10 s would otherwise cut the longer handshake limit the test asks for.
    if (testNet_ && testNet_->handshakeMs > 0)
      transport::SetHandshakeCeiling(std::max<transport::Duration>(
          std::chrono::milliseconds(testNet_->handshakeMs), transport::HandshakeCeiling()));
  } else
    LogError("transport", net.error());
}

App::~App() {
  // A run still waiting for the other device would keep the destructor waiting below.
  stopCurrentVaultXfer();
  gateway_.shutdown();
  {
    std::unique_lock lk(starterMu_);
    starterCv_.wait(lk, [this] { return starters_ == 0; });
  }
  std::lock_guard lk(mu_);
  p2pStopLocked();
}

std::unique_ptr<App> NewApp(AppOptions opts) {
  auto app = std::make_unique<App>(std::move(opts));
  // The first write reports a folder that cannot be made; start-up goes on regardless.
  (void)ensureVaultDir(app->path_);
  if (auto lock = vaultlock::Acquire(app->path_))
    app->vaultLock_.emplace(std::move(*lock));
  else
    app->openErr_ = lock.error();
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

void App::startTransportSoon() {
  if (!transportOnUnlock_) return;
  // The caller holds `mu`, which the start takes: run it on a worker of its own, which the
  // destructor waits for.
  {
    std::lock_guard lk(starterMu_);
    ++starters_;
  }
  std::thread([this] {
    if (auto r = TransportStart(); !r) LogError("transport", r.error());
    std::lock_guard lk(starterMu_);
    --starters_;
    starterCv_.notify_all();
  }).detach();
}

}  // namespace velmora::desktop
