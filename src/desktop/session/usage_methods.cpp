// The App side of the usage index: the store opens on first use after an unlock and is dropped
// on lock, load and reset; calls into it run after `mu` is released.
#include "desktop/app.hpp"
#include "desktop/session/errorlog.hpp"

namespace velmora::desktop {

Result<std::shared_ptr<usageStore>> App::usageIndexLocked() {
  if (usage_) return usage_;
  if (!vault_ || usageBlocked_) return std::unexpected(util::Error(core::ErrLocked));
  auto mk = vault_->MasterKey();
  if (!mk) return std::unexpected(util::Error(mk.error()));
  auto opened = openUsageStore(dir_, *mk, vault_->VaultID());
  if (!opened) return std::unexpected(opened.error());
  usage_ = std::shared_ptr<usageStore>(std::move(opened->store));
  // A broken store is kept: it answers with nothing and never overwrites the damaged file.
  if (opened->err) LogError("usage index", *opened->err);
  return usage_;
}

Result<std::map<std::string, std::int64_t>> App::UsageMap() {
  std::shared_ptr<usageStore> store;
  {
    std::lock_guard lk(mu_);
    auto s = usageIndexLocked();
    if (!s) return std::unexpected(s.error());
    store = *s;
  }
  return store->Map();
}

Status App::UsageTouch(std::string_view id) {
  std::shared_ptr<usageStore> store;
  std::optional<util::Error> failure;
  {
    std::lock_guard lk(mu_);
    auto s = usageIndexLocked();
    if (s)
      store = *s;
    else
      failure = s.error();
  }
  if (store)
    if (auto r = store->TouchHex(id); !r) failure = r.error();
  if (failure) {
    LogError("usage index", *failure);
    return std::unexpected(util::Error(std::string(usageSaveFailedText)));
  }
  return {};
}

}  // namespace velmora::desktop
