// The hand-over's internal routines over the App, shared by the service methods and the runs.
// Each works on one record; none holds the hand-over service's `mu_` while it takes a record's
// `mu`, sends an event or closes a session.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "desktop/app.hpp"
#include "desktop/nearby/vault_xfer.hpp"

namespace velmora::desktop {

// An all-zero id stands for "none".
inline bool zeroID(const transport::ID16& id) {
  for (auto b : id)
    if (b != 0) return false;
  return true;
}

// The give copy, its offer and the key text that goes with it.
struct vaultSource {
  std::string tmp;
  transfer::VaultOffer offer;
  util::SecretBytes key;  // display text of the secret key; empty for a version-1 vault
};

class vaultRuns {
 public:
  using Rec = std::shared_ptr<vaultXfer>;

  // --- Record life (vault_xfer.cpp) ---
  // The vault this device has now, if any: it decides what a taken vault replaces.
  struct localVault {
    transport::ID16 id{};
    bool has = false;
    std::string path;
  };
  [[nodiscard]] static localVault local(App& app);
  // A new record of this device in `role`, valid for the code's lifetime.
  [[nodiscard]] static Rec record(App& app, const std::string& role, const transport::Peer& self,
                                  const std::string& name, const localVault& local);
  [[nodiscard]] static Status ready(App& app);
  static void release(App& app);
  [[nodiscard]] static Rec current(App& app);
  static void setCurrent(App& app, const Rec& rec);
  static void stop(vaultXfer& rec, const std::string& reason);
  static void finish(vaultXfer& rec, const std::optional<util::Error>& err);
  static void close(vaultXfer& rec);
  [[nodiscard]] static Result<vaultAnswer> ask(App& app, vaultXfer& rec, const std::string& kind);
  [[nodiscard]] static Status answer(App& app, std::string_view token, std::string_view kind,
                                     vaultAnswer a);
  static void emitState(const vaultXfer& rec);
  // Starts fn on a worker the App's destructor waits for.
  static void spawn(App& app, std::function<void()> fn);
  // (Re)arms the watchdog that closes a session gone silent for `limit`.
  static void watch(App& app, const Rec& rec, util::Duration limit);

  // --- Runs (vault_xfer_runs.cpp) ---
  struct listening {
    std::shared_ptr<transport::SessionHost> host;
    std::vector<std::string> addrs;
    std::string qr;
  };
  [[nodiscard]] static Result<listening> listen(App& app, const std::string& role,
                                                util::ByteView pin, const std::string& name,
                                                const transport::Peer& self);
  [[nodiscard]] static Result<std::shared_ptr<vaultSource>> prepareSource(App& app,
                                                                          const std::string& name);
  static void runGive(App& app, Rec rec, std::shared_ptr<vaultSource> src);
  static void runTakeListen(App& app, Rec rec);
  static void runTake(App& app, Rec rec);

 private:
  [[nodiscard]] static Result<transport::SessionPtr> accept(App& app, const Rec& rec);
  [[nodiscard]] static Result<transport::SessionPtr> dial(App& app, const Rec& rec);
  // Owns the session `s` for the rest of the run: the watchdog, `body`, and the end.
  static void runOn(App& app, const Rec& rec, Result<transport::SessionPtr> s,
                    const std::function<std::optional<util::Error>(transport::Session&)>& body);
  // The dialing side's part: give or take, as the code asked.
  [[nodiscard]] static std::optional<util::Error> takeOver(App& app, const Rec& rec,
                                                           transport::Session& s);
  [[nodiscard]] static std::optional<util::Error> serve(App& app, const Rec& rec,
                                                        transport::Session& s, vaultSource& src);
  [[nodiscard]] static std::optional<util::Error> take(App& app, const Rec& rec,
                                                       transport::Session& s);
  [[nodiscard]] static Status unlockAfterTransfer(App& app, util::ByteView password,
                                                  util::ByteView key);
};

// Opens a received copy with the typed password (and key) and answers its vault id; nothing is
// installed.
[[nodiscard]] Result<core::ID> verifyVaultCredentials(const std::string& copy,
                                                      util::ByteView password, util::ByteView key);

}  // namespace velmora::desktop
