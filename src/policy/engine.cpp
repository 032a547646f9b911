// The engine: loading the profile folder, choosing the active profile, the reload worker, and the
// decisions.
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <memory>

#include "policy/detail/loaded.hpp"
#include "policy/policy.hpp"
#include "registry/registry.hpp"
#include "util/strfmt.hpp"

namespace velmora::policy {

namespace {

using util::Error;
using util::quote;

// Larger files are refused before they are read: a profile within the rule limits is a few
// hundred KiB at most.
constexpr std::int64_t maxProfileBytes = 16 << 20;

// The profile files of `dir`: entries that are not folders and whose names end in ".json"
// (lower case), in byte order.
std::expected<std::vector<std::string>, Error> jsonFiles(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return std::unexpected(util::osError("open", dir, errno));
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // the two apart.
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return std::unexpected(util::osError("readdirent", dir, errno));
      break;
    }
    const std::string name = e->d_name;
    if (!name.ends_with(".json")) continue;
    bool isDir = e->d_type == DT_DIR;
    // Some file systems do not report the type. The link itself is examined, so a link to a folder
    // stays in the list, as it does with a known type, and `openProfile` refuses it later.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      isDir = ::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
              S_ISDIR(st.st_mode);
    }
    if (!isDir) names.push_back(name);
  }
  // readdir has no fixed order; sorting makes the report, and the winner among files with the same
  // profile name, repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

// An open profile file that is known to be a regular file within the size limit. A FIFO or
// device named "x.json" would otherwise stall the reload worker on its first read.
struct OpenFile {
  // Owned: the destructor closes it, so pass the struct by reference, as a copy would close the
  // same descriptor twice.
  int fd = -1;
  struct stat st {};
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

std::expected<void, Error> openProfile(const std::string& path, OpenFile& f) {
  // O_NONBLOCK lets the open of a FIFO return at once, where it would otherwise wait for a writer;
  // the type check below then refuses it.
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (f.fd < 0) return std::unexpected(util::osError("open", path, errno));
  // Asks the open descriptor, not the path, so the checks hold for the very file that is read even
  // if the name is replaced meanwhile.
  if (::fstat(f.fd, &f.st) != 0) return std::unexpected(util::osError("stat", path, errno));
  if (S_ISDIR(f.st.st_mode)) return std::unexpected(util::osError("read", path, EISDIR));
  if (!S_ISREG(f.st.st_mode))
    return std::unexpected(Error("read " + path + ": not a regular file"));
  // The limit itself is allowed: 16777216 bytes pass, one more does not.
  if (f.st.st_size > maxProfileBytes)
    return std::unexpected(Error("read " + path + ": file too large (limit 16 MiB)"));
  return {};
}

// Reads the whole file, calling `chunk` for each piece read.
template <typename F>
std::expected<void, Error> readAll(const std::string& path, const OpenFile& f, F&& chunk) {
  char buf[64 << 10];
  std::int64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(util::osError("read", path, errno));
    }
    if (n == 0) return {};
    total += n;
    // A file that grows while being read stays within the limit all the same.
    if (total > maxProfileBytes)
      return std::unexpected(Error("read " + path + ": file too large (limit 16 MiB)"));
    // The view points into `buf`, which the next read overwrites; `chunk` must copy or consume it
    // before returning.
    chunk(std::string_view(buf, static_cast<std::size_t>(n)));
  }
}

std::expected<std::string, Error> readProfileFile(const std::string& path) {
  OpenFile f;
  if (auto ok = openProfile(path, f); !ok) return std::unexpected(ok.error());
  std::string data;
  // Only a hint, bounded by the size check in `openProfile`; the file may still turn out shorter
  // or longer.
  data.reserve(static_cast<std::size_t>(f.st.st_size));
  if (auto ok = readAll(path, f, [&](std::string_view c) { data.append(c); }); !ok)
    return std::unexpected(ok.error());
  return data;
}

using ProfileMap = std::map<std::string, std::shared_ptr<const detail::Loaded>, std::less<>>;

// `err` is set when there is no usable set at all. Problems of single files stand in `report` and
// can accompany a successful load.
struct LoadResult {
  ProfileMap profiles;
  Loading report;
  std::optional<Error> err;
};

LoadResult loadProfiles(const std::string& dir) {
  LoadResult res;
  auto files = jsonFiles(dir);
  if (!files) {
    res.err = files.error();
    return res;
  }
  // A bad file costs only itself: its reason goes into the report and the loop moves on to the
  // next.
  for (const auto& fn : *files) {
    auto data = readProfileFile(dir + "/" + fn);
    if (!data) {
      res.report.Errors.push_back(fn + ": " + data.error().text());
      continue;
    }
    auto p = DecodeProfile(util::asBytes(*data));
    if (!p) {
      res.report.Errors.push_back(fn + ": invalid JSON: " + p.error().text());
      continue;
    }
    if (p->Name.empty()) {
      res.report.Errors.push_back(fn + ": empty profile name");
      continue;
    }
    if (auto problem = ValidateProfile(*p); !problem.empty()) {
      res.report.Errors.push_back(fn + ": " + problem);
      continue;
    }
    std::string name = p->Name;
    // A later file with the same profile name replaces the earlier one: if a.json and b.json both
    // define "x", the one from b.json stays. The name is copied first because `*p` is moved away
    // here.
    res.profiles[name] = detail::prepare(std::move(*p));
    res.report.Profiles.push_back(std::move(name));
  }
  std::sort(res.report.Profiles.begin(), res.report.Profiles.end());
  // `report` is returned along with the error, so a failed reload can still show what was wrong
  // with each file.
  if (res.profiles.empty()) {
    if (res.report.Errors.empty()) res.report.Errors.push_back("no *.json profile files in " + dir);
    res.err = Error("no profiles loaded from " + dir);
  }
  return res;
}

// The active profile among a non-empty set, and the warning when the choice was not explicit.
std::pair<std::string, std::optional<std::string>> pickActive(const ProfileMap& profiles) {
  // "default" wins, then a sole profile; otherwise the first name is taken with a warning, so
  // "ops" and "dev" give "dev". An empty map would make `begin()` invalid, hence the precondition.
  if (profiles.contains("default")) return {"default", std::nullopt};
  const std::string& first = profiles.begin()->first;  // the map keeps byte order
  if (profiles.size() == 1) return {first, std::nullopt};
  return {first, "active profile " + quote(first) +
                     " was picked alphabetically: name the profile " + quote("default") +
                     " or call SetActive explicitly"};
}

std::string_view asView(util::ByteView b) {
  return util::asChars(b);
}

bool highRisk(scanner::Risk r) {
  return r == scanner::RiskHigh || r == scanner::RiskCritical;
}

// The id of a custom finding ("custom:" and at least one byte more), or nothing.
std::optional<std::string_view> customID(std::string_view type) {
  if (type.size() > scanner::TypeCustomPrefix.size() && type.starts_with(scanner::TypeCustomPrefix))
    return type.substr(scanner::TypeCustomPrefix.size());
  return std::nullopt;
}

// The pointer leads into `p`, so the caller has to keep the loaded profile alive while using it.
const CustomRule* findCustom(const Profile& p, std::string_view id) {
  for (const auto& r : p.CustomRules)
    if (r.ID == id) return &r;
  return nullptr;
}

class IntervalTicker final : public Ticker {
 public:
  explicit IntervalTicker(std::chrono::nanoseconds every) : every_(every) {}
  // True means a tick, false that the worker should end, either by a stop request or because the
  // deadline has come.
  bool wait(std::stop_token stop, std::optional<util::Context::SteadyTime> deadline) override {
    auto until = std::chrono::steady_clock::now() + every_;
    // Sleeps to the earlier of the two: with a 2 s interval and 0.5 s left, it wakes after 0.5 s
    // and the last line returns false.
    if (deadline && *deadline < until) until = *deadline;
    std::unique_lock lock(mu_);
    // The predicate is constantly false, so a spurious wake-up goes back to sleep; only a stop
    // request or the time limit ends the wait.
    cv_.wait_until(lock, stop, until, [] { return false; });
    if (stop.stop_requested()) return false;
    return !deadline || std::chrono::steady_clock::now() < *deadline;
  }

 private:
  std::chrono::nanoseconds every_;
  std::mutex mu_;
  std::condition_variable_any cv_;
};

}  // namespace

// --- creation ------------------------------------------------------------------------------------

Engine::Engine(std::string dir, Options opts) : dir_(std::move(dir)), opts_(std::move(opts)) {}

Engine::~Engine() {
  // The worker uses `this`, so it has to be joined before the members are destroyed.
  Close();
}

std::expected<std::shared_ptr<Engine>, Error> New(const std::string& dir, Options opts) {
  return NewActive(dir, "", std::move(opts));
}

std::expected<std::shared_ptr<Engine>, Error> NewActive(const std::string& dir,
                                                        std::string_view name, Options opts) {
  LoadResult res = loadProfiles(dir);
  if (res.err) return std::unexpected(*res.err);
  std::string active;
  // No name leaves the choice to `pickActive`; a given name has to exist, with no fallback to
  // another profile.
  if (name.empty()) {
    auto [pick, warning] = pickActive(res.profiles);
    active = std::move(pick);
    if (warning) res.report.Warnings.push_back(std::move(*warning));
  } else {
    if (!res.profiles.contains(name))
      return std::unexpected(Error("profile " + quote(name) + " not found in " + dir));
    active = std::string(name);
  }
  auto sigs = Engine::snapshot(dir);
  std::shared_ptr<Engine> eng(new Engine(dir, std::move(opts)));
  // No other thread knows the engine yet, so the fields are filled without `mu_`; the worker comes
  // only with `Start`.
  eng->profiles_ = std::move(res.profiles);
  eng->active_ = std::move(active);
  eng->last_ = std::move(res.report);
  // If the snapshot failed, `sigs_` stays empty, and the first `Poll` that can read a profile file
  // sees a difference and reloads.
  if (sigs) eng->sigs_ = std::move(*sigs);
  eng->generation_ = 1;
  return eng;
}

// --- reloading -----------------------------------------------------------------------------------

std::expected<Engine::Sigs, Error> Engine::snapshot(const std::string& dir) {
  auto files = jsonFiles(dir);
  if (!files) return std::unexpected(files.error());
  Sigs sigs;
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md) return std::unexpected(Error("policy: out of memory"));
  for (const auto& fn : *files) {
    const std::string path = dir + "/" + fn;
    OpenFile f;
    // Files that cannot be opened or read are left out, so one that becomes readable, or stops
    // being so, changes the map and leads to a reload.
    if (!openProfile(path, f)) continue;
    if (EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) continue;
    bool hashed = true;
    auto read = readAll(path, f, [&](std::string_view c) {
      hashed &= EVP_DigestUpdate(md.get(), c.data(), c.size()) == 1;
    });
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // A partly read file must not leave a signature: its hash would stand for content that was
    // never seen whole.
    if (!read || !hashed || EVP_DigestFinal_ex(md.get(), sum, &len) != 1) continue;
    FileSig s;
    s.mtimeNs =
        static_cast<std::int64_t>(f.st.st_mtim.tv_sec) * 1'000'000'000 + f.st.st_mtim.tv_nsec;
    s.size = static_cast<std::int64_t>(f.st.st_size);
    s.sha.assign(reinterpret_cast<const char*>(sum), len);
    sigs.emplace(fn, std::move(s));
  }
  return sigs;
}

bool Engine::Poll() {
  // Serialises whole polls, so a slower one cannot put an older snapshot and policy over those of
  // a newer one.
  std::lock_guard poll(pollMu_);
  auto snap = snapshot(dir_);
  if (!snap) return false;  // an unreadable folder changes nothing
  {
    // The shared lock ends with this block, because `load` takes the same mutex exclusively and
    // would otherwise deadlock.
    std::shared_lock lock(mu_);
    if (*snap == sigs_) return false;
  }
  // The snapshot was taken before the load reads the files, so an edit in between differs from it
  // at the next poll and is picked up then. The result is true even if the load fails.
  load(std::move(*snap));
  return true;
}

void Engine::load(Sigs sigs) {
  LoadResult res = loadProfiles(dir_);  // disk reads and compiling stay outside the lock
  std::unique_lock lock(mu_);
  // Stored even when the load failed; otherwise the same broken folder would be loaded again on
  // every tick.
  sigs_ = std::move(sigs);
  last_ = std::move(res.report);
  ++generation_;
  if (res.err) return;  // the report says why; the current policy stays
  std::shared_ptr<const detail::Loaded> previous;
  // Fetched before the map is replaced, as this is the last chance to keep the active policy.
  if (auto it = profiles_.find(active_); it != profiles_.end()) previous = it->second;
  profiles_ = std::move(res.profiles);
  if (profiles_.contains(active_)) return;
  if (previous) {
    // Kept under its old name in the new set, so it also survives further reloads until a valid
    // file with that name returns.
    profiles_[active_] = std::move(previous);
    last_.Warnings.push_back("active profile " + quote(active_) +
                             " vanished or became invalid; keeping the previous policy");
    return;
  }
  auto [pick, warning] = pickActive(profiles_);
  active_ = std::move(pick);
  if (warning) last_.Warnings.push_back(std::move(*warning));
}

void Engine::Start(const util::Context& ctx) {
  std::lock_guard lock(workerMu_);
  // Also true after `Close`, so a worker is started at most once in the engine's life.
  if (started_) return;
  started_ = true;
  worker_ = std::jthread([this, ctx](std::stop_token stop) { run(stop, ctx); });
}

void Engine::run(std::stop_token stop, util::Context ctx) {
  // One token that ends with Close or with the context.
  std::stop_source either;
  // Declared after `either`, so both callbacks are unregistered before the source they refer to is
  // destroyed.
  std::stop_callback onClose(stop, [&] { either.request_stop(); });
  std::stop_callback onCancel(ctx.stopToken(), [&] { either.request_stop(); });
  IntervalTicker timer(opts_.reloadInterval);
  // A ticker from the options replaces the timer, which then sits unused.
  Ticker& ticker = opts_.ticker ? *opts_.ticker : timer;
  while (ticker.wait(either.get_token(), ctx.deadline())) {
    // Checked again because a supplied ticker may report a tick although a stop has been
    // requested.
    if (either.stop_requested() || ctx.done()) return;
    Poll();
  }
}

void Engine::Close() {
  std::lock_guard lock(workerMu_);
  started_ = true;  // a Start after Close stays a no-op
  // Waits for a running `Poll` to finish. Joining under `workerMu_` cannot deadlock, since `run`
  // never takes that mutex.
  if (worker_.joinable()) {
    worker_.request_stop();
    worker_.join();
  }
}

// --- reading -------------------------------------------------------------------------------------

std::shared_ptr<const detail::Loaded> Engine::activeLoaded() const {
  // The lock covers only the lookup. The returned pointer keeps the profile alive, so callers go
  // on reading it unlocked while a reload swaps the map.
  std::shared_lock lock(mu_);
  auto it = profiles_.find(active_);
  return it == profiles_.end() ? nullptr : it->second;
}

std::vector<std::string> Engine::Profiles() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> names;
  names.reserve(profiles_.size());
  for (const auto& [name, _] : profiles_) names.push_back(name);
  return names;
}

std::string Engine::Active() const {
  std::shared_lock lock(mu_);
  return active_;
}

std::expected<void, Error> Engine::SetActive(std::string_view name) {
  std::unique_lock lock(mu_);
  if (!profiles_.contains(name))
    return std::unexpected(Error("profile " + quote(name) + " not found"));
  // Affects the next lookup of the active profile; work that already holds the old one finishes
  // with it. `generation_` does not change.
  active_ = std::string(name);
  return {};
}

Loading Engine::LastLoading() const {
  std::shared_lock lock(mu_);
  return last_;
}

std::uint64_t Engine::Generation() const {
  std::shared_lock lock(mu_);
  // Starts at 1 and grows with each reload, failed ones included, so a new value does not prove
  // that the policy changed.
  return generation_;
}

Decision Engine::Decide(const scanner::Finding& f, util::ByteView value) const {
  const auto loaded = activeLoaded();
  if (!loaded) return {"tokenize", "", false};
  const Profile& p = loaded->profile;
  const auto decision = [&](const Action& a, bool approval) {
    // A block overrides the profile's default route, whichever step below led to it.
    return Decision{a, a == "block" ? std::string("blocked") : p.Routes.Default, approval};
  };
  const std::string_view v = asView(value);
  // The first fitting rule wins, so one with `Contains` has to stand before a general rule of the
  // same type to have any effect. Approval is asked only for tokenizing a high or critical
  // finding.
  for (const auto& r : p.Rules)
    if (r.Type == f.Type && (r.Contains.empty() || v.find(r.Contains) != std::string_view::npos))
      return decision(r.Action, r.Action == "tokenize" && highRisk(f.Risk));
  if (auto id = customID(f.Type)) {
    const CustomRule* r = findCustom(p, *id);
    // The profile may have been switched or reloaded since the scan; a custom finding whose rule
    // is gone is blocked.
    if (r == nullptr) return {"block", "blocked", false};
    // Approval here follows the risk in the current rule, not the one recorded in the finding.
    return decision(r->Action,
                    r->Action == "tokenize" && highRisk(scanner::RiskFromString(r->Risk).first));
  }
  // A type the registry has no default for is tokenized, and this path never asks for approval.
  return decision(registry::DefaultAction(f.Type).value_or("tokenize"), false);
}

std::string Engine::RouteFor(const std::vector<scanner::Finding>& findings) const {
  const auto loaded = activeLoaded();
  if (!loaded) return "";
  const Profile& p = loaded->profile;
  // A separate pass, so a critical finding decides the route even when a PII finding stands before
  // it in the list.
  for (const auto& f : findings)
    if (f.Risk == scanner::RiskCritical) return p.Routes.Critical;
  for (const auto& f : findings) {
    if (auto id = customID(f.Type)) {
      const CustomRule* r = findCustom(p, *id);
      // A custom finding whose rule is gone does not count as PII here, whereas `Decide` blocks
      // it.
      if (r != nullptr && r->Category == "pii") return p.Routes.ContainsPII;
    } else if (registry::IsPII(f.Type)) {
      return p.Routes.ContainsPII;
    }
  }
  return p.Routes.Default;
}

std::string Engine::DefaultRoute() const {
  const auto loaded = activeLoaded();
  return loaded ? loaded->profile.Routes.Default : "";
}

}  // namespace velmora::policy
