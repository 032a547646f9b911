// The gateway service, the App's gateway methods over it and their bindings. Vault changes the
// server makes on its own (the bearer token, token mappings) are saved soon after, off the App's
// lock.
#include <condition_variable>
#include <cstdlib>
#include <filesystem>

#include "core/error.hpp"
#include "desktop/app.hpp"
#include "desktop/detail/bridge_args.hpp"
#include "desktop/events.hpp"
#include "desktop/gateway/gateway_dto.hpp"
#include "desktop/gateway/gateway_service.hpp"
#include "desktop/session/errorlog.hpp"
#include "registry/registry.hpp"
#include "shell/shell.hpp"
#include "util/strfmt.hpp"
#include "util/timefmt.hpp"

namespace velmora::desktop {

namespace {

using util::Json;
using namespace std::chrono_literals;

// A burst of mappings (one request may mint many) becomes one save.
constexpr auto saveCoalesce = 300ms;
// threatUpdate starts from the background context, so this deadline is the only time limit it puts
// on a build.
constexpr auto threatUpdateDeadline = 240s;

// What lockedHub answers when a method needs a hub and none has been created yet. A hub that was
// started and then stopped still exists, so it does not lead here.
util::Error gatewayNotRunning() {
  return util::Error("the gateway is not running");
}

// A zero time means "never" and becomes an empty string instead of a date in the distant past.
// Other times are given in UTC with the fraction of the second cut off.
std::string rfc3339(const util::Time& t) {
  return t.isZero() ? std::string() : util::formatRFC3339(t.utc().truncateToSecond());
}

// An empty list is written as null. strList reads null back as an empty list, so a rule without
// terms survives a round trip.
Json strings(const std::vector<std::string>& v) {
  if (v.empty()) return nullptr;
  return Json(v);
}

// The member `key` of `j` as a string; null or missing gives "".
std::expected<std::string, util::Error> strField(const Json& j, const char* key) {
  // The presence test has to come first: indexing a const object by a missing key does not create
  // the member, so it must not be reached for an absent one.
  if (!j.contains(key) || j[key].is_null()) return std::string();
  if (!j[key].is_string())
    return std::unexpected(util::Error(util::sprintf("json: %s: expected a string", key)));
  return j[key].get<std::string>();
}

// One element that is not a string fails the whole list, so a caller never works with a shortened
// copy. A missing or null member is an empty list, not an error.
std::expected<std::vector<std::string>, util::Error> strList(const Json& j, const char* key) {
  std::vector<std::string> out;
  if (!j.contains(key) || j[key].is_null()) return out;
  if (!j[key].is_array())
    return std::unexpected(util::Error(util::sprintf("json: %s: expected a list", key)));
  for (const auto& x : j[key]) {
    if (!x.is_string())
      return std::unexpected(util::Error(util::sprintf("json: %s: expected strings", key)));
    out.push_back(x.get<std::string>());
  }
  return out;
}

// Missing and null both count as false. The number 1 or the string "true" is refused, not
// converted.
std::expected<bool, util::Error> boolField(const Json& j, const char* key) {
  if (!j.contains(key) || j[key].is_null()) return false;
  if (!j[key].is_boolean())
    return std::unexpected(util::Error(util::sprintf("json: %s: expected a boolean", key)));
  return j[key].get<bool>();
}

// Evaluates the expression once, keeps the result under the given name and leaves the enclosing
// function or lambda with its error. It expands to two statements, so it cannot be the unbraced
// body of an if. The variable is still the expected, so its value is read as *var.
#define VELMORA_FIELD(var, expr) \
  auto var = (expr);             \
  if (!var) return std::unexpected(var.error())

// The address the gateway listens on: the product's fixed one, or a test run's override, which
// must still be 127.0.0.1 with a port.
std::string gatewayAddrFromEnv() {
  const char* v = std::getenv("VELMORA_GATEWAY_ADDR");
  if (v == nullptr || *v == '\0') return std::string(gatewayDefaultAddr);
  const std::string_view s(v);
  constexpr std::string_view host = "127.0.0.1:";
  const std::string_view port = s.starts_with(host) ? s.substr(host.size()) : std::string_view();
  const bool digits = !port.empty() && port.size() <= 5 &&
                      port.find_first_not_of("0123456789") == std::string_view::npos;
  if (!digits || std::stoi(std::string(port)) > 65535) {
    LogEvent("gateway", "VELMORA_GATEWAY_ADDR ignored: not 127.0.0.1 with a port");
    return std::string(gatewayDefaultAddr);
  }
  return std::string(s);
}

}  // namespace

// ---- DTOs ----

GatewayStatusDto GatewayStatusDto::from(const GatewayHubStatus& s) {
  // The fields are filled by position, so this list must follow the order in which the DTO
  // declares them. The last four are all integers, and swapping two of them would still compile.
  return {s.Running,       s.URL,        s.ActiveProfile, s.ProviderCount,
          s.FindingsCount, s.AuditCount, s.UptimeSeconds};
}

Json GatewayStatusDto::toJson() const {
  return {{"running", running},
          {"url", url},
          {"active_profile", activeProfile},
          {"provider_count", providerCount},
          {"findings_count", findingsCount},
          {"audit_count", auditCount},
          {"uptime_seconds", uptimeSeconds}};
}

// BuiltAt becomes text here, so a base that was never built reaches the page as an empty built_at.
GatewayThreatDto GatewayThreatDto::from(const GatewayThreatStatus& s) {
  return {s.Present, rfc3339(s.BuiltAt), s.AgeDays, s.Fresh, s.Domains, s.URLs, s.IPs,
          s.CIDRs,   s.Skipped};
}

Json GatewayThreatDto::toJson() const {
  return {{"present", present}, {"built_at", builtAt}, {"age_days", ageDays},
          {"fresh", fresh},     {"domains", domains},  {"urls", urls},
          {"ips", ips},         {"cidrs", cidrs},      {"skipped", Json(skipped)}};
}

// The record's APIKey has no counterpart in the DTO and is left out on purpose of this type: what
// is built here can go to the page without carrying the key.
GatewayProviderDto GatewayProviderDto::from(const core::GatewayProvider& p) {
  return {p.Name, p.Adapter, p.BaseURL, p.Model, p.Enabled, p.Priority, p.AuthStyle};
}

Json GatewayProviderDto::toJson() const {
  return {{"name", name},       {"adapter", adapter},   {"base_url", baseURL},    {"model", model},
          {"enabled", enabled}, {"priority", priority}, {"auth_style", authStyle}};
}

// Checks only the JSON types. Missing text members become empty strings and a missing "enabled"
// becomes false, so a partial object describes a whole record, not a patch to the stored one.
std::expected<GatewayProviderDto, util::Error> GatewayProviderDto::fromJson(const Json& j) {
  if (!j.is_object()) return std::unexpected(util::Error("json: expected a provider object"));
  GatewayProviderDto d;
  VELMORA_FIELD(name, strField(j, "name"));
  VELMORA_FIELD(adapter, strField(j, "adapter"));
  VELMORA_FIELD(base, strField(j, "base_url"));
  VELMORA_FIELD(model, strField(j, "model"));
  VELMORA_FIELD(enabled, boolField(j, "enabled"));
  VELMORA_FIELD(style, strField(j, "auth_style"));
  d.name = *name;
  d.adapter = *adapter;
  d.baseURL = *base;
  d.model = *model;
  d.enabled = *enabled;
  d.authStyle = *style;
  // Without a priority, or with null, the DTO keeps its own default. A fraction such as 1.5 is
  // refused, not rounded.
  if (j.contains("priority") && !j["priority"].is_null()) {
    if (!j["priority"].is_number_integer())
      return std::unexpected(util::Error("json: priority: expected an integer"));
    d.priority = j["priority"].get<std::int64_t>();
  }
  return d;
}

Json GatewayProfileDto::toJson() const {
  const policy::Profile& p = profile;
  // Stays null until the first rule turns it into an array, so a profile without rules is sent as
  // null, not as []. fromJson accepts both. The custom rules below follow the same pattern.
  Json rules = nullptr;
  for (const auto& r : p.Rules) {
    if (rules.is_null()) rules = Json::array();
    rules.push_back({{"type", r.Type}, {"contains", r.Contains}, {"action", r.Action}});
  }
  Json custom = nullptr;
  for (const auto& r : p.CustomRules) {
    if (custom.is_null()) custom = Json::array();
    custom.push_back({{"id", r.ID},
                      {"kind", r.Kind},
                      {"terms", strings(r.Terms)},
                      {"pattern", r.Pattern},
                      {"ignore_case", r.IgnoreCase},
                      {"action", r.Action},
                      {"risk", r.Risk},
                      {"category", r.Category}});
  }
  return {{"name", p.Name},
          {"rules", std::move(rules)},
          {"custom_rules", std::move(custom)},
          {"routes",
           {{"default", p.Routes.Default},
            {"contains_pii", p.Routes.ContainsPII},
            {"critical", p.Routes.Critical}}}};
}

// The reverse of toJson, with null and missing read alike. Only the shape is checked: an unknown
// action, kind or risk passes through as plain text, and the first member of a wrong type ends the
// parse with its error.
std::expected<GatewayProfileDto, util::Error> GatewayProfileDto::fromJson(const Json& j) {
  if (!j.is_object()) return std::unexpected(util::Error("json: expected a profile object"));
  GatewayProfileDto d;
  policy::Profile& p = d.profile;
  VELMORA_FIELD(name, strField(j, "name"));
  p.Name = *name;
  // Collects the objects of a list member, or an empty list when it is absent. The elements are
  // copied, and a single one that is not an object fails the whole profile.
  const auto objects = [&](const char* key) -> std::expected<std::vector<Json>, util::Error> {
    std::vector<Json> out;
    if (!j.contains(key) || j[key].is_null()) return out;
    if (!j[key].is_array())
      return std::unexpected(util::Error(util::sprintf("json: %s: expected a list", key)));
    for (const auto& x : j[key]) {
      if (!x.is_object())
        return std::unexpected(util::Error(util::sprintf("json: %s: expected objects", key)));
      out.push_back(x);
    }
    return out;
  };
  VELMORA_FIELD(rules, objects("rules"));
  for (const auto& r : *rules) {
    VELMORA_FIELD(type, strField(r, "type"));
    VELMORA_FIELD(contains, strField(r, "contains"));
    VELMORA_FIELD(action, strField(r, "action"));
    // Filled by position, as type, contains, action. All three are strings, so a changed order
    // would compile and quietly mix them up.
    p.Rules.push_back({*type, *contains, *action});
  }
  VELMORA_FIELD(custom, objects("custom_rules"));
  for (const auto& r : *custom) {
    policy::CustomRule c;
    VELMORA_FIELD(id, strField(r, "id"));
    VELMORA_FIELD(kind, strField(r, "kind"));
    VELMORA_FIELD(terms, strList(r, "terms"));
    VELMORA_FIELD(pattern, strField(r, "pattern"));
    VELMORA_FIELD(ignoreCase, boolField(r, "ignore_case"));
    VELMORA_FIELD(action, strField(r, "action"));
    VELMORA_FIELD(risk, strField(r, "risk"));
    VELMORA_FIELD(category, strField(r, "category"));
    // Also by position, in the order of the policy rule's members. Six of the eight values are
    // strings, so the compiler would not notice most swaps.
    p.CustomRules.push_back({*id, *kind, *terms, *pattern, *ignoreCase, *action, *risk, *category});
  }
  // Without routes the profile keeps the default ones. When the object is present it replaces all
  // three, and a route missing from it becomes an empty string.
  if (j.contains("routes") && !j["routes"].is_null()) {
    const Json& r = j["routes"];
    if (!r.is_object()) return std::unexpected(util::Error("json: routes: expected an object"));
    VELMORA_FIELD(def, strField(r, "default"));
    VELMORA_FIELD(pii, strField(r, "contains_pii"));
    VELMORA_FIELD(critical, strField(r, "critical"));
    p.Routes = {*def, *pii, *critical};
  }
  return d;
}

GatewayAuditDto GatewayAuditDto::from(const GatewayAuditEntry& e) {
  return {rfc3339(e.At), e.Kind, e.Detail};
}

Json GatewayAuditDto::toJson() const {
  return {{"at", at}, {"kind", kind}, {"detail", detail}};
}

Json GatewayRegistryTypeDto::toJson() const {
  return {{"id", id},
          {"category", category},
          {"risk", risk},
          {"default_action", defaultAction},
          {"coverage", coverage}};
}

// Finding times keep their nanoseconds, unlike the audit times, which rfc3339 cuts to the second.
Json findingJson(const server::FindingEntry& e) {
  return {{"type", e.Type},
          {"risk", e.Risk},
          {"route", e.Route},
          {"action", e.Action},
          {"request_hash", e.RequestHash},
          {"at", util::formatRFC3339Nano(e.At)}};
}

// ---- saving what the server changed ----

class GatewaySaver {
 public:
  // Turns change notices from the server's threads into saves on a thread of its own. A notice
  // only sets pending_; whoever clears the flag, the worker or flush, does the save, so one notice
  // is not saved twice.
  explicit GatewaySaver(App& app) : app_(app), worker_([this](std::stop_token st) { run(st); }) {}
  ~GatewaySaver() { stop(); }

  // Never blocks: the server calls it from its request threads.
  void request() {
    {
      // The lock covers just the flag and is gone before the notify, so the woken worker does not
      // run straight into it. Since this is a flag and not a count, ten requests before a save
      // still make one save.
      std::lock_guard lk(mu_);
      pending_ = true;
    }
    cv_.notify_all();
  }
  // Saves now when a save is pending; the caller does not hold the App's lock.
  Status flush() {
    {
      // The flag is taken under the lock but the save runs after its release. Otherwise a server
      // thread calling request would wait for the whole save.
      std::lock_guard lk(mu_);
      if (!pending_) return {};
      pending_ = false;
    }
    return app_.save();
  }
  // May be called twice: shutdown calls it and the destructor calls it again. The second time the
  // worker is no longer joinable and, unless a new request came in, flush finds nothing to do.
  void stop() {
    if (worker_.joinable()) {
      worker_.request_stop();
      cv_.notify_all();
      worker_.join();
    }
    // The worker leaves on a stop request without saving, even in the middle of its pause, so
    // whatever is still pending is saved here. There is no caller to hand a failure to, so it is
    // logged.
    if (auto s = flush(); !s) LogError("gateway", s.error());
  }

 private:
  void run(std::stop_token st) {
    std::unique_lock lk(mu_);
    while (!st.stop_requested()) {
      // Wakes for a pending change or for a stop request; the token passed to the wait is what
      // lets stop end an idle worker.
      cv_.wait(lk, st, [this] { return pending_; });
      if (st.stop_requested()) return;
      // Let a burst finish first.
      cv_.wait_for(lk, st, saveCoalesce, [] { return false; });
      // The pause before this has a predicate that is always false, so further requests do not cut
      // it short. Only its 300 ms running out or a stop request ends it. A request at 0 ms and
      // others at 100 and 250 ms share the save made at about 300 ms.
      if (st.stop_requested()) return;
      // The wait releases the mutex, so a flush may have taken the change during the pause.
      // Without this test the worker would save a second time for nothing.
      if (!pending_) continue;
      // Cleared before the save, not after it: a change reported while the save runs sets the flag
      // again and gets a save of its own in the next round.
      pending_ = false;
      // Saving with mu_ held would block request, and with it the server's request threads, for as
      // long as the save takes.
      lk.unlock();
      if (auto s = app_.save(); !s) LogError("gateway", s.error());
      lk.lock();
    }
  }

  App& app_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool pending_ = false;  // guarded by mu_
  // Declared last because the thread starts in the constructor and uses the mutex, the condition
  // variable and the flag at once; members are built in the order of their declaration.
  std::jthread worker_;
};

// An address passed in wins over the environment variable, which is read only when it is empty. An
// empty build function is handed on as it is and makes the hub use its built-in sources. No hub
// exists until the first start.
GatewayService::GatewayService(App& app, std::string addr, ThreatBuildFn build)
    : app_(app),
      addr_(addr.empty() ? gatewayAddrFromEnv() : std::move(addr)),
      build_(std::move(build)),
      saver_(std::make_shared<GatewaySaver>(app)) {}

GatewayService::~GatewayService() = default;

void GatewayService::shutdown() {
  std::shared_ptr<GatewayHub> gw;
  {
    std::lock_guard lk(app_.mu_);
    // The pointer is moved out under the App's lock, so later calls see no hub, but it is released
    // outside it: destroying the hub can mean waiting for its server and threads.
    gw = std::move(hub_);
  }
  gw.reset();
  // Comes after the hub is released, because a server that is shutting down may still report a
  // vault change. Stopping the saver last lets its final flush include that change.
  if (saver_) saver_->stop();
}

Status GatewayService::flush() {
  return saver_ ? saver_->flush() : Status{};
}

// ---- the hub under the App's lock ----

Result<std::shared_ptr<GatewayHub>> GatewayService::lockedHub(bool required) const {
  // The caller holds the App's lock. A missing vault is an error in either mode. With no hub,
  // required gives the "not running" error, while the optional mode succeeds with a null pointer
  // that the caller must test.
  if (!app_.vault_) return std::unexpected(vaultNotInitialized());
  if (!hub_) {
    if (required) return std::unexpected(gatewayNotRunning());
    return std::shared_ptr<GatewayHub>();
  }
  // The App may have put another vault in place since the last call, so the current one is handed
  // over before each use of the hub.
  hub_->SetVault(app_.vault_);
  return hub_;
}

// Called once for each hub, right after it is made. The handlers capture nothing, so they hold no
// reference to the service or to the hub.
void GatewayService::wireEvents(GatewayHub& hub) {
  hub.OnStatus([](const GatewayHubStatus& s) {
    emitEvent("gateway:status", GatewayStatusDto::from(s).toJson());
  });
  hub.OnAudit([](const GatewayAuditEntry& e) {
    emitEvent("gateway:audit", GatewayAuditDto::from(e).toJson());
  });
}

// Goes through status, which takes the App's lock, so it must be called without it. When there is
// no vault the event carries a default status instead of being dropped.
void GatewayService::emitStatus() {
  auto s = status();
  emitEvent("gateway:status", (s ? *s : GatewayStatusDto{}).toJson());
}

// ---- the methods ----

Status GatewayService::start() {
  std::shared_ptr<GatewayHub> hub;
  {
    std::lock_guard lk(app_.mu_);
    if (!app_.vault_) return std::unexpected(vaultNotInitialized());
    // Checked before the hub is made, so a start refused on a locked vault leaves no hub behind.
    if (!app_.vault_->IsUnlocked()) return std::unexpected(util::Error(core::ErrLocked));
    // The hub is made once and kept across stop and start, which is why its audit log and its
    // handlers survive a stop.
    if (!hub_) {
      GatewayHubOptions o;
      o.addr = addr_;
      o.buildThreatBase = build_;
      // A plain pointer is enough here, because shutdown lets go of the hub before it stops the
      // saver.
      GatewaySaver* saver = saver_.get();
      o.onVaultChanged = [saver] { saver->request(); };
      hub_ = std::make_shared<GatewayHub>(app_.vault_, app_.dir_, std::move(o));
      wireEvents(*hub_);
    }
    hub_->SetVault(app_.vault_);
    hub = hub_;
  }
  // Runs without the App's lock: a start is slow, and the hub's events may call code that takes
  // that lock. The local shared pointer keeps the hub alive even if shutdown drops the member
  // meanwhile.
  if (auto s = hub->Start(util::Context::background()); !s) return s;
  // A first start mints the bearer token inside the vault: it must reach the file now, or a
  // restart would mint another and the paired extension would be refused.
  auto saved = saver_->flush();
  // Sent before the result of the save is looked at. If the save fails the caller gets that error,
  // yet the gateway is up and the event says so.
  emitStatus();
  return saved;
}

void GatewayService::stop() {
  std::shared_ptr<GatewayHub> hub;
  {
    std::lock_guard lk(app_.mu_);
    hub = hub_;
  }
  // Stopped after `mu` is released: the hub's events may reach an emitter that takes it.
  if (hub) hub->Stop();
  // Sent even when there was no hub, so a page that asked for a stop still receives the current
  // state.
  emitStatus();
}

Result<GatewayStatusDto> GatewayService::status() const {
  std::lock_guard lk(app_.mu_);
  auto hub = lockedHub(false);
  if (!hub) return std::unexpected(hub.error());
  // Before the first start this is a successful answer holding a default status, not an error, so
  // the page can ask at any time once there is a vault.
  if (!*hub) return GatewayStatusDto{};
  return GatewayStatusDto::from((*hub)->Status());
}

Result<GatewayThreatDto> GatewayService::threatStatus() const {
  std::lock_guard lk(app_.mu_);
  auto hub = lockedHub(false);
  if (!hub) return std::unexpected(hub.error());
  if (!*hub) return GatewayThreatDto{};
  return GatewayThreatDto::from((*hub)->ThreatBaseStatus());
}

Result<GatewayThreatDto> GatewayService::threatUpdate() {
  std::shared_ptr<GatewayHub> hub;
  {
    std::lock_guard lk(app_.mu_);
    if (!app_.vault_) return std::unexpected(vaultNotInitialized());
    if (!app_.vault_->IsUnlocked()) return std::unexpected(util::Error(core::ErrLocked));
    // A hub is required but not a running gateway: after one start and a stop, the base can still
    // be updated.
    if (!hub_) return std::unexpected(util::Error("the gateway is not initialized"));
    hub_->SetVault(app_.vault_);
    hub = hub_;
  }
  auto r = hub->UpdateThreatBase(util::Context::background().withTimeout(threatUpdateDeadline));
  // Sent whether or not the update worked, since a running gateway may have been restarted by it.
  // On failure only the error is returned and the status that came with it is dropped.
  emitStatus();
  if (r.err) return std::unexpected(*r.err);
  return GatewayThreatDto::from(r.status);
}

Result<std::string> GatewayService::token() const {
  std::lock_guard lk(app_.mu_);
  auto hub = lockedHub(true);
  if (!hub) return std::unexpected(hub.error());
  return (*hub)->Token();
}

Result<std::vector<server::FindingEntry>> GatewayService::findings(std::int64_t limit) const {
  std::lock_guard lk(app_.mu_);
  auto hub = lockedHub(false);
  if (!hub) return std::unexpected(hub.error());
  if (!*hub) return std::vector<server::FindingEntry>{};
  // Brings the 64-bit limit into the range of an int before the cast. Unclamped, 4294967297 would
  // turn into 1; here it becomes 1048576, and -7 becomes -1.
  const int n = static_cast<int>(std::clamp<std::int64_t>(limit, -1, 1 << 20));
  return (*hub)->Findings(n);
}

Result<std::vector<GatewayProviderDto>> GatewayService::providers() const {
  std::lock_guard lk(app_.mu_);
  auto hub = lockedHub(false);
  if (!hub) return std::unexpected(hub.error());
  if (!*hub) return std::vector<GatewayProviderDto>{};
  auto list = (*hub)->Providers();
  if (!list) return std::unexpected(friendlyErr(list.error(), "vault is locked"));
  std::vector<GatewayProviderDto> out;
  for (auto& p : *list) {
    out.push_back(GatewayProviderDto::from(p));
    // The hub returns the records with their keys. Each key is cleared as soon as its DTO is
    // built, so none stays in memory until the list is destroyed.
    p.APIKey.clear();
  }
  return out;
}

// The shared path for changing a provider: look up the stored record, let the callback edit it or
// refuse, then write it through the hub, save the vault and send the status. A name not yet stored
// gives the callback an empty record and exists = false.
Status GatewayService::storeProvider(
    std::string_view name,
    const std::function<Status(core::GatewayProvider&, bool exists)>& change) {
  std::shared_ptr<GatewayHub> hub;
  core::GatewayProvider rec;
  {
    std::lock_guard lk(app_.mu_);
    auto h = lockedHub(true);
    if (!h) return std::unexpected(h.error());
    hub = *h;
    auto found = app_.vault_->GetGatewayProvider(name);
    bool exists = true;
    if (!found) {
      // Only the "unknown item" code means a new provider. Taking another failure, such as a
      // locked vault, for a new one would drop the stored key and auth style from the record.
      if (found.error().code != core::ErrCodeUnknownItem)
        return std::unexpected(friendlyErr(util::Error(found.error()), "vault is locked"));
      exists = false;
    } else {
      rec = std::move(*found);
    }
    // The callback runs with the App's lock held, so it must not call anything that takes it. An
    // error from it returns before anything has been written.
    if (auto s = change(rec, exists); !s) return s;
  }
  // The record is moved in because it holds the key, and the hub wipes the key on every way out.
  // The App's lock is already released here, since the hub may call back.
  if (auto s = hub->SetProvider(std::move(rec)); !s) return s;
  // Saved at once instead of through the saver, so that a failed save reaches the caller.
  if (auto s = app_.save(); !s) return s;
  emitStatus();
  return {};
}

// For editing everything but the secret part. A new provider starts with no key and an empty auth
// style, whatever style the DTO carried; those are set by their own methods or all together by
// saveProvider.
Status GatewayService::setProvider(const GatewayProviderDto& p) {
  return storeProvider(p.name, [&p](core::GatewayProvider& rec, bool exists) -> Status {
    core::GatewayProvider next{p.name,    p.adapter,  p.baseURL, p.model,
                               p.enabled, p.priority, "",        {}};
    // The DTO's auth style is ignored: the stored key and style stay with the record.
    if (exists) {
      next.AuthStyle = rec.AuthStyle;
      next.APIKey = std::move(rec.APIKey);
    }
    rec = std::move(next);
    return {};
  });
}

Status GatewayService::setProviderKey(std::string_view name, std::string_view key) {
  if (name.empty()) return std::unexpected(util::Error("no provider specified"));
  // An empty key is an error, so this method cannot be used to remove a stored one.
  if (key.empty()) return std::unexpected(util::Error("the key is empty"));
  return storeProvider(name, [key](core::GatewayProvider& rec, bool exists) -> Status {
    if (!exists) return std::unexpected(util::Error("provider not found"));
    // The view belongs to the caller, who may wipe its buffer after the call, so the record gets a
    // copy of its own.
    rec.APIKey = util::SecretBytes::copyOf(util::asBytes(key));
    return {};
  });
}

Status GatewayService::setProviderAuthStyle(std::string_view name, std::string_view style) {
  if (name.empty()) return std::unexpected(util::Error("no provider specified"));
  // The empty style is allowed and stored as such. saveProvider repeats this list, so a new style
  // has to be added in both places.
  if (!style.empty() && style != "bearer" && style != "x-api-key" && style != "x-goog-api-key")
    return std::unexpected(
        util::Error("unknown auth style: bearer, x-api-key or empty are allowed"));
  return storeProvider(name, [style](core::GatewayProvider& rec, bool exists) -> Status {
    if (!exists) return std::unexpected(util::Error("provider not found"));
    rec.AuthStyle = style;
    return {};
  });
}

// Writes the record, style and key in one change with one save. The style is taken as given, even
// when empty, but an empty key means "keep the stored one": saving with style "" and key "" over a
// record using "bearer" keeps its key and clears its style.
Status GatewayService::saveProvider(const GatewayProviderDto& p, std::string_view style,
                                    std::string_view key) {
  if (!style.empty() && style != "bearer" && style != "x-api-key" && style != "x-goog-api-key")
    return std::unexpected(
        util::Error("unknown auth style: bearer, x-api-key or empty are allowed"));
  return storeProvider(p.name, [&p, style, key](core::GatewayProvider& rec, bool exists) -> Status {
    core::GatewayProvider next{p.name,    p.adapter,  p.baseURL,          p.model,
                               p.enabled, p.priority, std::string(style), {}};
    if (!key.empty())
      next.APIKey = util::SecretBytes::copyOf(util::asBytes(key));
    else if (exists)
      next.APIKey = std::move(rec.APIKey);
    rec = std::move(next);
    return {};
  });
}

Status GatewayService::deleteProvider(std::string_view name) {
  std::shared_ptr<GatewayHub> hub;
  {
    std::lock_guard lk(app_.mu_);
    auto h = lockedHub(true);
    if (!h) return std::unexpected(h.error());
    // The shared pointer is all that is needed from under the lock. The deletion, the save and the
    // event follow without it, as the hub's callbacks may want it.
    hub = *h;
  }
  if (auto s = hub->DeleteProvider(name); !s) return s;
  if (auto s = app_.save(); !s) return s;
  emitStatus();
  return {};
}

// Three different answers: an empty list before the first start, no list at all while the hub is
// stopped, and the profile names while it runs. The binding sends the second as null.
Result<std::optional<std::vector<std::string>>> GatewayService::profiles() const {
  std::lock_guard lk(app_.mu_);
  auto hub = lockedHub(false);
  if (!hub) return std::unexpected(hub.error());
  if (!*hub) return std::optional<std::vector<std::string>>(std::vector<std::string>{});
  return (*hub)->Profiles();
}

// Reads the registry alone, so it needs no vault, hub or lock and works before the gateway has
// ever been started.
std::vector<GatewayRegistryTypeDto> GatewayService::registryTypes() const {
  std::vector<GatewayRegistryTypeDto> out;
  for (const auto& e : registry::Entries())
    out.push_back({e.ID, e.Category, e.Risk, e.DefaultAction, e.Coverage});
  return out;
}

Result<std::string> GatewayService::activeProfile() const {
  std::lock_guard lk(app_.mu_);
  auto hub = lockedHub(false);
  if (!hub) return std::unexpected(hub.error());
  return *hub ? (*hub)->ActiveProfile() : std::string();
}

Status GatewayService::setProfile(std::string_view name) {
  std::shared_ptr<GatewayHub> hub;
  {
    std::lock_guard lk(app_.mu_);
    auto h = lockedHub(true);
    if (!h) return std::unexpected(h.error());
    hub = *h;
  }
  if (auto s = hub->SetActiveProfile(name); !s) return s;
  // The active profile is part of the status, so a successful switch has to be announced. A failed
  // one returns above without an event.
  emitStatus();
  return {};
}

Result<GatewayProfileDto> GatewayService::readProfile(std::string_view name) const {
  std::shared_ptr<GatewayHub> hub;
  {
    std::lock_guard lk(app_.mu_);
    auto h = lockedHub(true);
    if (!h) return std::unexpected(h.error());
    // From here on the hub is used through this copy and without the App's lock, so reading a
    // profile does not hold up other App calls.
    hub = *h;
  }
  auto p = hub->ReadProfile(name);
  if (!p) return std::unexpected(p.error());
  return GatewayProfileDto{std::move(*p)};
}

Status GatewayService::writeProfile(std::string_view name, const GatewayProfileDto& p) {
  std::shared_ptr<GatewayHub> hub;
  {
    std::lock_guard lk(app_.mu_);
    auto h = lockedHub(true);
    if (!h) return std::unexpected(h.error());
    hub = *h;
  }
  return hub->WriteProfile(name, p.profile);
}

Result<std::vector<GatewayAuditDto>> GatewayService::auditLog(std::int64_t limit) const {
  std::lock_guard lk(app_.mu_);
  auto hub = lockedHub(false);
  if (!hub) return std::unexpected(hub.error());
  std::vector<GatewayAuditDto> out;
  if (!*hub) return out;
  // The same clamp as in findings. A limit of 0 or less asks the audit log for all its entries,
  // newest first.
  const int n = static_cast<int>(std::clamp<std::int64_t>(limit, -1, 1 << 20));
  for (const auto& e : (*hub)->Audit(n)) out.push_back(GatewayAuditDto::from(e));
  return out;
}

Status GatewayService::pair(std::string_view browser, std::string_view extensionID) {
  std::shared_ptr<GatewayHub> hub;
  {
    std::lock_guard lk(app_.mu_);
    auto h = lockedHub(true);
    if (!h) return std::unexpected(h.error());
    hub = *h;
  }
  return hub->Pair(browser, extensionID);
}

// The caller holds the App's lock because dir_ is read. The hub derives the same folder from the
// same directory, so settings can be read and written before a hub exists.
std::string GatewayService::dirLocked() const {
  return (std::filesystem::path(app_.dir_) / "gateway").string();
}

Result<GatewaySettings> GatewayService::settings() const {
  std::string dir;
  {
    std::lock_guard lk(app_.mu_);
    if (!app_.vault_) return std::unexpected(vaultNotInitialized());
    dir = dirLocked();
  }
  // The file is read after the lock is released. A missing file gives the defaults, and a damaged
  // one an error.
  return ReadGatewaySettings(dir);
}

Status GatewayService::setSettings(const GatewaySettings& s) {
  std::shared_ptr<GatewayHub> hub;
  std::string dir;
  {
    std::lock_guard lk(app_.mu_);
    if (!app_.vault_) return std::unexpected(vaultNotInitialized());
    dir = dirLocked();
    // May be null. The settings are then only stored, and the next start reads them from the file.
    hub = hub_;
  }
  // The file comes first: the write also checks the values, so a refused setting never reaches the
  // running server, and the server does not run on values that failed to be stored.
  if (auto w = WriteGatewaySettings(dir, s); !w) {
    LogError("gateway", w.error());
    return w;
  }
  if (hub) hub->ApplySettings(s);
  return {};
}

// ---- the App's gateway methods ----

Status App::GatewayStart() {
  // These App methods only forward. Locking, saving and events are dealt with in the service, so
  // call them without holding the App's lock.
  return gateway_.start();
}
void App::GatewayStop() {
  gateway_.stop();
}
Result<GatewayStatusDto> App::GatewayStatus() const {
  return gateway_.status();
}
Result<GatewayThreatDto> App::GatewayThreatStatus() const {
  return gateway_.threatStatus();
}
Result<GatewayThreatDto> App::GatewayThreatUpdate() {
  return gateway_.threatUpdate();
}
Result<std::string> App::GatewayToken() const {
  return gateway_.token();
}
Result<std::vector<server::FindingEntry>> App::GatewayFindings(std::int64_t limit) const {
  return gateway_.findings(limit);
}
Result<std::vector<GatewayProviderDto>> App::GatewayProviders() const {
  return gateway_.providers();
}
Status App::GatewaySetProvider(const GatewayProviderDto& p) {
  return gateway_.setProvider(p);
}
Status App::GatewaySetProviderKey(std::string_view name, std::string_view key) {
  return gateway_.setProviderKey(name, key);
}
Status App::GatewaySetProviderAuthStyle(std::string_view name, std::string_view style) {
  return gateway_.setProviderAuthStyle(name, style);
}
Status App::GatewaySaveProvider(const GatewayProviderDto& p, std::string_view style,
                                std::string_view key) {
  return gateway_.saveProvider(p, style, key);
}
Status App::GatewayDeleteProvider(std::string_view name) {
  return gateway_.deleteProvider(name);
}
Result<std::optional<std::vector<std::string>>> App::GatewayProfiles() const {
  return gateway_.profiles();
}
std::vector<GatewayRegistryTypeDto> App::GatewayRegistryTypes() const {
  return gateway_.registryTypes();
}
Result<std::string> App::GatewayActiveProfile() const {
  return gateway_.activeProfile();
}
Status App::GatewaySetProfile(std::string_view name) {
  return gateway_.setProfile(name);
}
Result<GatewayProfileDto> App::GatewayReadProfile(std::string_view name) const {
  return gateway_.readProfile(name);
}
Status App::GatewayWriteProfile(std::string_view name, const GatewayProfileDto& p) {
  return gateway_.writeProfile(name, p);
}
Result<std::vector<GatewayAuditDto>> App::GatewayAuditLog(std::int64_t limit) const {
  return gateway_.auditLog(limit);
}
Status App::GatewayPair(std::string_view browser, std::string_view extensionID) {
  return gateway_.pair(browser, extensionID);
}
Result<GatewaySettings> App::GatewaySettingsGet() const {
  return gateway_.settings();
}
Status App::GatewaySetSettings(const GatewaySettings& s) {
  return gateway_.setSettings(s);
}

// ---- bindings ----

namespace {

using bridgeargs::arg;
using bridgeargs::done;
using bridgeargs::integer;
using bridgeargs::str;

// For results whose elements have a toJson. The array is created up front, so an empty result is
// sent as [] and not as null.
template <class T>
shell::MethodResult list(const Result<std::vector<T>>& r) {
  if (!r) return std::unexpected(r.error());
  Json out = Json::array();
  for (const auto& x : *r) out.push_back(x.toJson());
  return out;
}

}  // namespace

// The handlers keep a reference to the App, so it must outlive the bridge. They turn JSON
// arguments into typed values and results back into JSON; the rules for the values themselves are
// checked further down.
void bindGatewayMethods(shell::Bridge& bridge, App& app) {
  using shell::MethodResult;
  auto bind = [&bridge](const char* name, shell::Method m) {
    // The page calls these methods by their full name, for example "main.App.GatewayStart", so
    // renaming one here breaks its callers.
    bridge.bind(std::string("main.App.") + name, std::move(m));
  };
  bind("GatewayStart", [&app](const Json&) { return done(app.GatewayStart()); });
  bind("GatewayStop", [&app](const Json&) -> MethodResult {
    app.GatewayStop();
    return Json(nullptr);
  });
  bind("GatewayStatus", [&app](const Json&) -> MethodResult {
    auto r = app.GatewayStatus();
    if (!r) return std::unexpected(r.error());
    return r->toJson();
  });
  bind("GatewayThreatStatus", [&app](const Json&) -> MethodResult {
    auto r = app.GatewayThreatStatus();
    if (!r) return std::unexpected(r.error());
    return r->toJson();
  });
  bind("GatewayThreatUpdate", [&app](const Json&) -> MethodResult {
    auto r = app.GatewayThreatUpdate();
    if (!r) return std::unexpected(r.error());
    return r->toJson();
  });
  bind("GatewayToken", [&app](const Json&) -> MethodResult {
    auto r = app.GatewayToken();
    if (!r) return std::unexpected(r.error());
    Json out(*r);
    // The JSON value holds its own copy by now, so wiping the string leaves the answer intact and
    // one copy of the token fewer in memory.
    util::wipe(*r);
    return out;
  });
  bind("GatewayFindings", [&app](const Json& a) -> MethodResult {
    VELMORA_ARG(limit, integer(a, 0));
    auto r = app.GatewayFindings(*limit);
    if (!r) return std::unexpected(r.error());
    Json out = Json::array();
    for (const auto& e : *r) out.push_back(findingJson(e));
    return out;
  });
  bind("GatewayProviders", [&app](const Json&) { return list(app.GatewayProviders()); });
  bind("GatewaySettings", [&app](const Json&) -> MethodResult {
    auto r = app.GatewaySettingsGet();
    if (!r) return std::unexpected(r.error());
    return Json{{"rate_limit_per_sec", r->RateLimitPerSec},
                {"rate_limit_burst", r->RateLimitBurst}};
  });
  bind("GatewaySetSettings", [&app](const Json& a) -> MethodResult {
    const Json& j = arg(a, 0);
    // The object test goes first because value() throws on anything else. A missing member comes
    // back as null and fails the type test, so it gets the same message. A burst of 20 passes and
    // 20.5 does not; the allowed ranges are checked when the settings are written.
    if (!j.is_object() || !j.value("rate_limit_per_sec", Json()).is_number() ||
        !j.value("rate_limit_burst", Json()).is_number_integer())
      return std::unexpected(util::Error(
          "json: expected settings with a number rate_limit_per_sec and a whole rate_limit_burst"));
    return done(app.GatewaySetSettings(
        {j["rate_limit_per_sec"].get<double>(), j["rate_limit_burst"].get<std::int64_t>()}));
  });
  bind("GatewaySetProvider", [&app](const Json& a) -> MethodResult {
    VELMORA_ARG(p, GatewayProviderDto::fromJson(arg(a, 0)));
    return done(app.GatewaySetProvider(*p));
  });
  bind("GatewaySetProviderKey", [&app](const Json& a) -> MethodResult {
    VELMORA_ARG(name, str(a, 0));
    VELMORA_ARG(key, str(a, 1));
    auto r = app.GatewaySetProviderKey(*name, *key);
    // Wiped before the result is looked at, so it happens on success and on failure alike. The
    // record made its own copy.
    util::wipe(*key);
    return done(r);
  });
  bind("GatewaySetProviderAuthStyle", [&app](const Json& a) -> MethodResult {
    VELMORA_ARG(name, str(a, 0));
    VELMORA_ARG(style, str(a, 1));
    return done(app.GatewaySetProviderAuthStyle(*name, *style));
  });
  bind("GatewaySaveProvider", [&app](const Json& a) -> MethodResult {
    VELMORA_ARG(p, GatewayProviderDto::fromJson(arg(a, 0)));
    VELMORA_ARG(style, str(a, 1));
    VELMORA_ARG(key, str(a, 2));
    auto r = app.GatewaySaveProvider(*p, *style, *key);
    // As above, the argument is wiped on both outcomes; r holds only the status and never the key.
    util::wipe(*key);
    return done(r);
  });
  bind("GatewayDeleteProvider", [&app](const Json& a) -> MethodResult {
    VELMORA_ARG(name, str(a, 0));
    return done(app.GatewayDeleteProvider(*name));
  });
  bind("GatewayProfiles", [&app](const Json&) -> MethodResult {
    auto r = app.GatewayProfiles();
    if (!r) return std::unexpected(r.error());
    // The outer test was for an error, this one is for a stopped hub: null tells the page that no
    // list is available, while an empty list is sent as [].
    if (!*r) return Json(nullptr);
    return Json(**r);
  });
  bind("GatewayRegistryTypes", [&app](const Json&) -> MethodResult {
    Json out = Json::array();
    for (const auto& t : app.GatewayRegistryTypes()) out.push_back(t.toJson());
    return out;
  });
  bind("GatewayActiveProfile", [&app](const Json&) -> MethodResult {
    auto r = app.GatewayActiveProfile();
    if (!r) return std::unexpected(r.error());
    return Json(*r);
  });
  bind("GatewaySetProfile", [&app](const Json& a) -> MethodResult {
    VELMORA_ARG(name, str(a, 0));
    return done(app.GatewaySetProfile(*name));
  });
  bind("GatewayReadProfile", [&app](const Json& a) -> MethodResult {
    VELMORA_ARG(name, str(a, 0));
    auto r = app.GatewayReadProfile(*name);
    if (!r) return std::unexpected(r.error());
    return r->toJson();
  });
  bind("GatewayWriteProfile", [&app](const Json& a) -> MethodResult {
    VELMORA_ARG(name, str(a, 0));
    // The profile is parsed in full before the App is called, so a malformed one changes nothing.
    VELMORA_ARG(p, GatewayProfileDto::fromJson(arg(a, 1)));
    return done(app.GatewayWriteProfile(*name, *p));
  });
  bind("GatewayAuditLog", [&app](const Json& a) -> MethodResult {
    VELMORA_ARG(limit, integer(a, 0));
    return list(app.GatewayAuditLog(*limit));
  });
  bind("GatewayPair", [&app](const Json& a) -> MethodResult {
    VELMORA_ARG(browser, str(a, 0));
    VELMORA_ARG(ext, str(a, 1));
    return done(app.GatewayPair(*browser, *ext));
  });
}

}  // namespace velmora::desktop
