/*
 * Runs the App's update calls against a local HTTPS fixture that serves a signed manifest and
 * builds over several routes. A check reads the manifest and its signature and picks the build for
 * linux; a download fetches that build into the cache folder and verifies it; an install hands the
 * verified file to xdg-open, here a script that logs its arguments. The App remembers the last
 * verified download between calls, so an install depends on a download before it. Tests choose
 * what goes wrong through the route, digest, kind or signature, then compare exact error texts,
 * files left and requests made.
 */
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "desktop/app_fixture.hpp"
#include "desktop/events.hpp"
#include "desktop/timesource.hpp"
#include "shell/shell.hpp"
#include "update/update.hpp"
#include "update_server.hpp"
#include "util/codec.hpp"

namespace velmora::desktop::testing {
namespace {

using namespace std::chrono_literals;

// Gives the digest a manifest must carry for a build, worked out apart from the App's own code, so
// a mistake there can't cancel itself out here.
std::string sha256Hex(std::string_view s) {
  std::uint8_t d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const std::uint8_t*>(s.data()), s.size(), d);
  return util::hexEncode(util::ByteView(d, sizeof d));
}

// Describes one artifact of a manifest. The defaults make a build that downloads and verifies, so
// {{}} is a list of one good linux installer and a test names just the field it spoils.
struct Build {
  std::string platform = "linux";
  std::string kind = "installer";
  std::string route = "builds";  // the fixture's route the address names
  std::string sha{};             // empty: the build's own digest
};

// The App against our update fixture, with the fixture's key as its release key, a clock that
// stands still, and a recording xdg-open first on PATH.
class UpdateAppTest : public AppTest {
 protected:
  // The order counts: the App needs the server's key, address and CA file as well as the cache
  // path, so it is made after them and takes the place of the fixture's App.
  void SetUp() override {
    AppTest::SetUp();
    srv = std::make_unique<velmora::testing::UpdateServer>();
    // 300003 bytes, the size the progress and download checks expect; the distinct ending makes a
    // cut-off file differ from a whole one.
    build = std::string(300000, 'b') + "end";
    srv->setBuild("velmora-1.5.0.deb", build);
    srv->setBuild("velmora-1.5.0.tar.gz", build);
    cache = root / "cache";
    app = makeApp(srv->publicKey(), srv->manifestURL());
    fs::create_directories(root / "bin");
    recorded = root / "xdg-open.log";
    // Appends its arguments as one line for each run, so a test sees both what was opened and how
    // often.
    writeFile(root / "bin" / "xdg-open",
              "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + recorded.string() + "'\n");
    fs::permissions(root / "bin" / "xdg-open", fs::perms::owner_all);
    // Copied into a string before setenv, which may invalidate the pointer getenv returned.
    oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", ((root / "bin").string() + ":" + oldPath).c_str(), 1);
    // Downloads may run on several threads at once, so the handler takes the lock before it adds
    // to the list.
    setEmitEventFn([this](std::string_view name, const util::Json& p) {
      if (name != "update:progress") return;
      std::lock_guard lk(evMu);
      progress.emplace_back(p["done"].get<std::int64_t>(), p["total"].get<std::int64_t>());
    });
  }
  void TearDown() override {
    // The handler holds this fixture's address and the App holds the clock's, so both go while the
    // fixture is still whole; the server outlives the App that talks to it.
    setEmitEventFn({});
    ::setenv("PATH", oldPath.c_str(), 1);
    app.reset();
    srv.reset();
    AppTest::TearDown();
  }
  // Tests call this again to swap the App for one with another key or address. The server and the
  // cache folder stay the same, so hit counts and files carry over.
  std::unique_ptr<App> makeApp(util::Bytes key, std::string url) {
    AppOptions o{.path = vaultFile.string(), .time = &clock};
    o.updates = {.manifestURL = std::move(url),
                 .releaseKey = std::move(key),
                 .caFile = srv->caFile(),
                 .cacheDir = cache.string()};
    return NewApp(std::move(o));
  }
  // Derived from the server's own key, so a manifest made here names the very key the App was
  // given.
  std::string pin() const { return update::releaseKeyPin(srv->publicKey()); }
  std::string manifest(std::string version, const std::vector<Build>& builds,
                       std::string notes = "What is new") const {
    // Every build gets the real size, whatever its route serves, which is how the "extra" and
    // "short" routes end in a size mismatch. The file name in the address goes by the exact kind:
    // "installer" gives .deb, while anything else, " Portable " and "msi" included, gives .tar.gz.
    util::Json m = util::Json::object();
    m["version"] = version;
    m["url"] = srv->base() + "/release";
    m["notes"] = notes;
    m["cert_sha256"] = pin();
    m["artifacts"] = util::Json::array();
    for (const auto& b : builds)
      m["artifacts"].push_back({{"platform", b.platform},
                                {"kind", b.kind},
                                {"url", srv->base() + "/" + b.route + "/velmora-1.5.0." +
                                            (b.kind == "installer" ? "deb" : "tar.gz")},
                                {"sha256", b.sha.empty() ? sha256Hex(build) : b.sha},
                                {"size", static_cast<std::int64_t>(build.size())}});
    return m.dump();
  }
  // Lists every name in the folder, so a temporary file left behind shows up too. A folder that
  // was never made, or was removed, counts as empty.
  std::vector<std::string> updateFiles() const {
    std::vector<std::string> out;
    if (!fs::exists(cache / "velmora" / "updates")) return out;
    for (const auto& e : fs::directory_iterator(cache / "velmora" / "updates"))
      out.push_back(e.path().filename());
    return out;
  }
  std::string waitRecorded() const {
    // The script runs as a process of its own, so its log may appear after the call that started
    // it; the wait gives up after 500 rounds of 10 ms, about five seconds. The log isn't emptied
    // between calls, so a later wait in the same test returns at once with the older lines.
    for (int i = 0; i < 500 && !fs::exists(recorded); ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(20ms);  // the script's one line, written whole
    return readFile(recorded);
  }

  ManualTimeSource clock;
  std::unique_ptr<velmora::testing::UpdateServer> srv;
  std::string build;
  fs::path cache, recorded;
  std::string oldPath;
  std::mutex evMu;
  std::vector<std::pair<std::int64_t, std::int64_t>> progress;  // guarded by evMu
};

TEST_F(UpdateAppTest, CheckDownloadInstall) {
  // The windows build comes first and the linux one has the "slow" route, so the address in the
  // answer tells which was picked. The notes come back cleaned: \r\n turns into \n and the bell
  // character is dropped.
  srv->setManifest(
      manifest("1.5.0", {{.platform = "windows"}, {.route = "slow"}}, "line one\r\nline two\x07"));
  auto c = app->CheckForUpdates();
  ASSERT_TRUE(c) << c.error().text();
  // Comparing the whole object also catches a field that is added or lost, not just a wrong value.
  EXPECT_EQ(c->toJson().dump(), util::Json({{"current", "1.4.8"},
                                            {"latest", "1.5.0"},
                                            {"available", true},
                                            {"url", srv->base() + "/slow/velmora-1.5.0.deb"},
                                            {"notes", "line one\nline two"}})
                                    .dump());
  EXPECT_TRUE(updateFiles().empty()) << "a check downloads nothing";

  auto d = app->DownloadUpdate();
  ASSERT_TRUE(d) << d.error().text();
  const std::string path = (cache / "velmora" / "updates" / "velmora-1.5.0.deb").string();
  EXPECT_EQ(d->toJson().dump(), util::Json({{"version", "1.5.0"},
                                            {"path", path},
                                            {"size", 300003},
                                            {"kind", "installer"},
                                            {"ready", true}})
                                    .dump());
  EXPECT_EQ(readFile(path), build);
  // The folder is open to its owner alone, so other accounts can't swap a package between the
  // check and the install.
  EXPECT_EQ(modeOf(cache / "velmora" / "updates"), 0700u);
  EXPECT_EQ(updateFiles(), std::vector<std::string>{"velmora-1.5.0.deb"});
  {
    // The clock stands still: the first piece and the last, nothing between.
    std::lock_guard lk(evMu);
    ASSERT_EQ(progress.size(), 2u);
    // The first report must show part of the file and the last one all of it; both give the full
    // size as the total.
    EXPECT_GT(progress[0].first, 0);
    EXPECT_LT(progress[0].first, 300003);
    EXPECT_EQ(progress[1], std::make_pair(std::int64_t{300003}, std::int64_t{300003}));
    EXPECT_EQ(progress[0].second, 300003);
  }

  // The package goes to the system's installer; a second press hands it over again.
  ASSERT_TRUE(app->InstallUpdate());
  EXPECT_EQ(waitRecorded(), path + "\n");

  // A file edited after the check is refused, and the download is forgotten.
  writeFile(path, build + "x");
  EXPECT_ERR(app->InstallUpdate(),
             "the downloaded update file is missing or changed after the check \u2014 install "
             "cancelled, download the update again");
  EXPECT_ERR(app->InstallUpdate(),
             "update not downloaded: download it first and wait for the check");
}

TEST_F(UpdateAppTest, PortableBuildIsShownNotRun) {
  // The kind is matched without regard to case or outer spaces, so " Portable " becomes
  // "portable". The saved name is built from the manifest's version, "v" included, and not from
  // the address, which ends in velmora-1.5.0.tar.gz.
  srv->setManifest(manifest("v1.5.0", {{.kind = " Portable "}}));
  auto d = app->DownloadUpdate();
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->kind, "portable");
  EXPECT_EQ(fs::path(d->path).filename(), "velmora-v1.5.0.tar.gz");
  // Without a session bus the archive's folder is opened, never the archive.
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Kept as a copy because unsetenv may invalidate the pointer; bus itself is afterwards tested
  // just for null, so a variable that was unset stays unset.
  const std::string savedBus = bus ? bus : "";
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_TRUE(app->InstallUpdate());
  if (bus) ::setenv("DBUS_SESSION_BUS_ADDRESS", savedBus.c_str(), 1);
  EXPECT_EQ(waitRecorded(), (cache / "velmora" / "updates").string() + "\n");
}

TEST_F(UpdateAppTest, FailuresLeaveNothingAndForgetTheEarlierDownload) {
  // A well-formed digest of other content: it passes the manifest's format check and fails when
  // the downloaded bytes are hashed.
  const std::string other = sha256Hex("another build");
  // The cases stop at different stages, from the signature through the choice of a build to the
  // finished file. "1.4.8+build.5" counts as not newer than the installed 1.4.8, because build
  // metadata has no rank in version order.
  struct Case {
    std::string name;
    std::string manifest;            // served and signed
    // nullopt keeps the signature that setManifest made, while an empty string makes the server
    // answer 404 for it.
    std::optional<std::string> sig;  // replaces the signature
    std::string want;
  } cases[] = {
      {"signature of other bytes", manifest("1.5.0", {{}}), srv->sign("{}"),
       "failed to check for updates: manifest: the signature does not match"},
      {"no signature", manifest("1.5.0", {{}}), "",
       "failed to check for updates: manifest: server responded 404"},
      {"wrong digest", manifest("1.5.0", {{.sha = other}}), std::nullopt,
       "the downloaded file's checksum did not match the manifest \u2014 file deleted"},
      {"a byte too many", manifest("1.5.0", {{.route = "extra"}}), std::nullopt,
       "the downloaded file's size did not match the manifest \u2014 file deleted"},
      {"a byte short", manifest("1.5.0", {{.route = "short"}}), std::nullopt,
       "the downloaded file's size did not match the manifest \u2014 file deleted"},
      {"not newer", manifest("1.4.8+build.5", {{}}), std::nullopt,
       "the version in the manifest is not newer than the installed one"},
      {"no build for linux", manifest("1.5.0", {{.platform = "windows"}}), std::nullopt,
       "update not downloaded: the manifest has no build for this platform"},
      {"wrong kind", manifest("1.5.0", {{.kind = "msi"}}), std::nullopt,
       "the manifest has a build of the wrong kind for platform \"linux\""},
      {"other key's pin", R"({"version":"1.5.0","cert_sha256":")" + std::string(64, 'a') + "\"}",
       std::nullopt, update::ErrReleaseCertMismatch().text()},
      {"no pin", R"({"version":"1.5.0"})", std::nullopt, update::ErrReleaseCertMissing().text()},
      // The build's address sends it on to plain http on another host: never followed.
      {"redirect to plain http", manifest("1.5.0", {{.route = "to-http/builds"}}), std::nullopt,
       "update not downloaded: redirect rejected: only https addresses are followed"},
      {"eleven redirects", manifest("1.5.0", {{.route = "hop/11/builds"}}), std::nullopt,
       "update not downloaded: no connection to the distribution server: http: stopped after 10 "
       "redirects"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A good download comes first, so there is something for the failure to forget.
    srv->setManifest(manifest("1.5.0", {{}}));
    ASSERT_TRUE(app->DownloadUpdate());
    // With the good file gone, whatever is found after the failed run was left by that run.
    fs::remove_all(cache / "velmora");

    srv->setManifest(c.manifest);
    // Has to follow setManifest, which signs what it is given and would overwrite a signature set
    // earlier.
    if (c.sig) srv->setSignature(*c.sig);
    EXPECT_ERR(app->DownloadUpdate(), c.want);
    EXPECT_TRUE(updateFiles().empty());
    // The answer is "not downloaded" and not "missing or changed", which shows that the record of
    // the earlier download is gone and not merely its file.
    EXPECT_ERR(app->InstallUpdate(),
               "update not downloaded: download it first and wait for the check");
  }
}

TEST_F(UpdateAppTest, DownloadFollowsHttpsRedirectsUpToTheCount) {
  // Ten redirects are the most a build may take; the failure table above has the eleventh refused.
  srv->setManifest(manifest("1.5.0", {{.route = "hop/10/builds"}}));
  auto d = app->DownloadUpdate();
  ASSERT_TRUE(d) << d.error().text();
  // hop/1 is the last redirect before the build, so a hit there shows the chain was followed to
  // its end.
  EXPECT_EQ(srv->hits("/hop/1/builds/velmora-1.5.0.deb"), 1);
  EXPECT_EQ(readFile(d->path), build);
  fs::remove_all(cache / "velmora");
  // The plain-http hop was refused before any request left: the host it names is not ours.
  srv->setManifest(manifest("1.5.0", {{.route = "to-http/builds"}}));
  EXPECT_ERR(app->DownloadUpdate(),
             "update not downloaded: redirect rejected: only https addresses are followed");
  // The one hit is the redirecting address itself, asked once and not tried again after the
  // refusal.
  EXPECT_EQ(srv->hits("/to-http/builds/velmora-1.5.0.deb"), 1);
}

TEST_F(UpdateAppTest, OverlappingDownloadsLeaveOneVerifiedFile) {
  srv->setManifest(manifest("1.5.0", {{.route = "slow"}}));
  // Slows the served pieces so that the three downloads and the installs really overlap.
  srv->setSlowPause(5ms);
  std::vector<std::thread> runs;
  // int and not bool: each thread writes its own element without a lock, which std::vector<bool>
  // doesn't allow because its elements share bytes.
  std::vector<int> ok(3, 0);
  for (std::size_t i = 0; i < ok.size(); ++i)
    runs.emplace_back([&, i] { ok[i] = app->DownloadUpdate().has_value() ? 1 : 0; });
  // The results are ignored, since an install may come before or after the first finished
  // download; what matters is that it doesn't disturb the downloads.
  std::thread installs([&] {
    for (int i = 0; i < 20; ++i) (void)app->InstallUpdate();
  });
  // The joins must come before ok is read, as nothing else orders the threads' writes before the
  // checks.
  for (auto& r : runs) r.join();
  installs.join();
  EXPECT_EQ(ok, std::vector<int>(3, 1));
  // Each wrote its own temporary file; only the final name stays, whole.
  EXPECT_EQ(updateFiles(), std::vector<std::string>{"velmora-1.5.0.deb"});
  EXPECT_EQ(readFile(cache / "velmora" / "updates" / "velmora-1.5.0.deb"), build);
  EXPECT_TRUE(app->InstallUpdate());
}

TEST_F(UpdateAppTest, WhatTheCheckOffers) {
  // Four redirects are followed, for the manifest and its signature alike.
  srv->setManifest(manifest("1.5.0", {{.platform = "Linux"}}));
  // The manifest has a lower limit than a build: hop/4 gets through and hop/5 is refused below.
  // The platform "Linux" also matches despite its capital.
  app = makeApp(srv->publicKey(), srv->base() + "/hop/4/manifest.json");
  auto c = app->CheckForUpdates();
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_TRUE(c->available);
  // The signature's address is the manifest's with ".sig" added, so it goes through the same hops
  // by itself.
  EXPECT_EQ(srv->hits("/hop/1/manifest.json.sig"), 1);
  struct {
    std::string address, want;
  } redirects[] = {
      {"/hop/5/manifest.json",
       "failed to check for updates: manifest unavailable: too many redirects (more than 5)"},
      {"/to-http/manifest.json",
       "failed to check for updates: manifest unavailable: redirect rejected: https only: http "
       "is allowed only for localhost"},
  };
  for (const auto& r : redirects) {
    // The address is fixed when the App is made, so each one needs a new App.
    app = makeApp(srv->publicKey(), srv->base() + r.address);
    EXPECT_ERR(app->CheckForUpdates(), r.want);
  }

  // Not newer: only the versions, yet a bad build in the list still fails the check.
  app = makeApp(srv->publicKey(), srv->manifestURL());
  srv->setManifest(manifest("1.4.8", {{}}));
  c = app->CheckForUpdates();
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_FALSE(c->available);
  EXPECT_EQ(c->latest, "1.4.8");
  EXPECT_TRUE(c->url.empty() && c->notes.empty());
  // The digest is four characters long, hence "got 4". The manifest is refused as a whole, before
  // its version is weighed.
  srv->setManifest(manifest("1.4.8", {{.sha = "nope"}}));
  EXPECT_ERR(app->CheckForUpdates(),
             "failed to check for updates: manifest: artifact linux: sha256: expected 64 hex "
             "characters, got 4");

  // A build made without a key, or without an address, offers nothing and sends nothing.
  const int before = srv->hits("/manifest.json");
  app = makeApp({}, srv->manifestURL());
  EXPECT_ERR(app->CheckForUpdates(),
             "failed to check for updates: this build has no release key: updates are not offered");
  app = makeApp(srv->publicKey(), "");
  EXPECT_ERR(app->CheckForUpdates(),
             "failed to check for updates: no address given: network only by explicit action, "
             "with an explicit address");
  // Hits add up over the test, so the count is compared with the one taken before these two Apps
  // and not with zero.
  EXPECT_EQ(srv->hits("/manifest.json"), before);
}

TEST_F(UpdateAppTest, ABuildKeyAndAddressComeFromTheBuildAndTheEnvironment) {
  srv->setManifest(manifest("1.5.0", {{}}));
  // Neither key nor address is given, so both come from the defaults. The CA file still is, so
  // that the connection to the fixture can't be what fails.
  AppOptions o{.path = vaultFile.string()};
  o.updates.caFile = srv->caFile();
  app = NewApp(std::move(o));
  ::setenv("VELMORA_UPDATE_MANIFEST_URL", ("  " + srv->manifestURL() + "\n").c_str(), 1);
  // The variable was set with spaces before and a line break after the address; both are trimmed.
  EXPECT_EQ(updateManifestURL(), srv->manifestURL());
  auto c = app->CheckForUpdates();
  ::unsetenv("VELMORA_UPDATE_MANIFEST_URL");
  // This server's key is not the build's: a manifest it signed is never believed.
  if (buildReleaseKey().empty())
    EXPECT_EQ(c.error().text(),
              "failed to check for updates: this build has no release key: updates are not "
              "offered");
  else
    EXPECT_EQ(c.error().text(),
              "failed to check for updates: manifest: the signature does not match");
}

TEST_F(UpdateAppTest, BridgeAndExternalAddresses) {
  shell::Bridge bridge;
  // Makes the App's methods callable by name, as "main.App." and the method, with the arguments in
  // a JSON array.
  bindApp(bridge, *app);
  srv->setManifest(manifest("1.5.0", {{}}));
  auto c = bridge.invoke("main.App.CheckForUpdates", util::Json::array());
  ASSERT_TRUE(c.ok) << c.body;
  // A successful answer's body is JSON, while a failed one's is the plain error text, the same as
  // from a direct call.
  EXPECT_EQ(util::Json::parse(c.body.str())["latest"], "1.5.0");
  // A check alone doesn't make an install possible; no download has run in this test.
  auto i = bridge.invoke("main.App.InstallUpdate", util::Json::array());
  EXPECT_FALSE(i.ok);
  EXPECT_EQ(i.body, "update not downloaded: download it first and wait for the check");

  struct Case {
    std::string address, want;
  } refused[] = {
      {"", "no address given: network only by explicit action, with an explicit address"},
      {"http://192.168.1.2/x", "https only: http is allowed only for localhost"},
      {"ftp://example.org/x", "unsupported scheme \"ftp\": https required"},
      {"https://ann:pw@example.org/", "address must not contain a login and password"},
  };
  for (const auto& r : refused) {
    auto o = bridge.invoke("main.App.OpenExternalURL", util::Json::array({r.address}));
    EXPECT_FALSE(o.ok) << r.address;
    EXPECT_EQ(o.body, r.want);
  }
  // Must stand before the accepted address, which creates the log. The exact one-line comparison
  // at the end would also show a refused address that was opened late.
  EXPECT_FALSE(fs::exists(recorded));
  // The outer spaces are trimmed before the address is judged and opened, so the log holds it
  // without them.
  auto ok = bridge.invoke("main.App.OpenExternalURL",
                          util::Json::array({" https://example.org/release "}));
  ASSERT_TRUE(ok.ok) << ok.body;
  EXPECT_EQ(waitRecorded(), "https://example.org/release\n");
}

}  // namespace
}  // namespace velmora::desktop::testing
