// The App side of module mode: the memory API's store over the App's vault, the channel's
// methods for the front end, and a second launch's arguments.
#include "core/error.hpp"
#include "desktop/app.hpp"
#include "desktop/session/errorlog.hpp"
#include "shell/shell.hpp"

namespace velmora::desktop {

namespace {

// The largest memory record the store adds: title plus every field's key, label and value.
constexpr std::size_t kMaxMemoryRecord = 61440;

std::size_t recordSize(std::string_view title, const std::vector<core::Field>& fields) {
  std::size_t n = title.size();
  for (const auto& f : fields) n += f.Key.size() + f.Label.size() + f.Value.size();
  return n;
}

}  // namespace

// Never keeps a vault: each call reads the one App holds under App's lock, so a lock, an unlock
// or a reset between calls is seen by the next one.
class moduleStore final : public memoryapi::Store {
 public:
  explicit moduleStore(App& a) : a_(a) {}

  bool IsUnlocked() override {
    std::lock_guard lk(a_.mu_);
    return a_.vault_ && a_.vault_->IsUnlocked();
  }

  std::expected<std::vector<core::Item>, util::Error> SearchMemory(
      std::string_view query) override {
    std::lock_guard lk(a_.mu_);
    if (!a_.vault_) return std::unexpected(util::Error(core::ErrLocked));
    auto found = a_.vault_->SearchMemory(query);
    if (!found) return std::unexpected(util::Error(found.error()));
    return std::move(*found);
  }

  std::expected<core::ID, util::Error> AddItem(core::ItemKind kind, std::string_view title,
                                               const std::vector<core::Field>& fields) override {
    // The size is settled before the vault is touched.
    if (recordSize(title, fields) > kMaxMemoryRecord)
      return std::unexpected(util::Error::wrapText(memoryapi::ErrTooLarge.text() + ": limit 60 KiB",
                                                   memoryapi::ErrTooLarge));
    core::ID id{};
    {
      std::lock_guard lk(a_.mu_);
      if (!a_.vault_) return std::unexpected(util::Error(core::ErrLocked));
      auto added = a_.vault_->AddItem(kind, title, fields);
      if (!added) return std::unexpected(util::Error(added.error()));
      id = *added;
    }
    // The record stays in the open vault when the save fails and reaches the file with the next
    // save; the client hears of the failure.
    if (auto s = a_.save(); !s) return std::unexpected(s.error());
    return id;
  }

 private:
  App& a_;
};

std::shared_ptr<memoryapi::Store> App::newModuleStore(App& app) {
  return std::make_shared<moduleStore>(app);
}

ModuleStatusDto App::ModuleStatus() const {
  if (!mod_) return {};
  return mod_->Status();
}

Status App::ModuleStop() {
  if (!mod_) return {};
  return mod_->Stop("user");
}

Status App::startModule(const moduleControl& c) {
  if (!mod_) return std::unexpected(util::Error("module mode is not available in this build"));
  return mod_->Start(c);
}

void App::handleSecondInstance(const std::vector<std::string>& args) {
  if (args.size() > 1) {
    auto mc = parseModuleArgs({args.begin() + 1, args.end()});
    if (!mc) {
      LogError("module", mc.error());
    } else if (mc->enabled) {
      if (auto r = startModule(*mc); !r) LogError("module", r.error());
    }
  }
  raiseExisting();
}

void bindModuleMethods(shell::Bridge& bridge, App& app) {
  bridge.bind("main.App.ModuleStatus", [&app](const shell::Json&) -> shell::MethodResult {
    return app.ModuleStatus().toJson();
  });
  bridge.bind("main.App.ModuleStop", [&app](const shell::Json&) -> shell::MethodResult {
    if (auto r = app.ModuleStop(); !r) return std::unexpected(r.error());
    return shell::Json(nullptr);
  });
}

}  // namespace velmora::desktop
