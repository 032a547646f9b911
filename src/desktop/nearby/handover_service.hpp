// The whole-vault hand-over as the App runs it: one hand-over at a time (give, receive or take),
// the current record until it is stopped or replaced, the answers to its two questions, and what
// tests inject. The App's Vault* hand-over methods delegate here; the runs that move the data are
// `vaultRuns` (detail/vault_runs.hpp), the record and its reports vault_xfer.hpp.
//
// Thread safety: every method may be called from any thread. `mu_` guards the current record,
// the start admission and the environment; it is never held while a record's own `mu` is taken,
// an event is sent or a session is closed. Runs start on the transport service's workers, which
// the App's destructor waits for. Ownership: one per App, which outlives it.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>

#include "desktop/nearby/vault_xfer.hpp"
#include "desktop/result.hpp"

namespace velmora::desktop {

class App;

class HandoverService {
 public:
  explicit HandoverService(App& app) : app_(app) {}
  HandoverService(const HandoverService&) = delete;
  HandoverService& operator=(const HandoverService&) = delete;

  // One hand-over at a time; an ended one stays current until stop() or a new start.
  [[nodiscard]] Result<VaultStateDto> giveStart();
  [[nodiscard]] Result<VaultStateDto> receiveStart();
  [[nodiscard]] Result<VaultStateDto> takeStart(std::string_view code);
  // Never fails: a running hand-over is stopped, an ended one dismissed.
  VaultStateDto stop();
  [[nodiscard]] VaultStateDto state();
  [[nodiscard]] Status approve(std::string_view token, bool accept);
  [[nodiscard]] Status enterPassword(std::string_view token, std::string_view password,
                                     bool accept);
  // Tests replace free space, interfaces and the idle limit; takes effect for the next run.
  void setEnv(VaultXferEnv env);
  // Stops the running hand-over, if any (lock and the App's destructor).
  void stopCurrent();

 private:
  friend class vaultRuns;
  [[nodiscard]] std::shared_ptr<const VaultXferEnv> env();

  App& app_;
  std::mutex mu_;
  std::shared_ptr<vaultXfer> current_;  // guarded by mu_
  bool starting_ = false;               // guarded by mu_
  std::shared_ptr<VaultXferEnv> env_;   // guarded by mu_
};

}  // namespace velmora::desktop
