/*
 * Exercises storing a vault's master key behind a biometric prompt and unlocking with it, using a
 * scripted verifier, a fake clock and a temporary directory. storeKey writes the key file while
 * the vault is unlocked; after that, a prompt that succeeds permits one unlock within 60 seconds,
 * made by openStoredKey followed by installKey. The tests also fix what becomes of the key file on
 * failure: a damaged one stays, while one that belongs to another vault is removed. The result
 * texts, the one-time gate and the verifier for machines without a device are checked on their own
 * at the end.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "desktop/session/biometric.hpp"
#include "desktop/session/errorlog.hpp"

namespace velmora::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The same text covers a missing, failed, used or expired prompt; the tests compare it exactly.
const std::string notVerified =
    "biometric confirmation required: press “Unlock with biometrics” and confirm the sign-in";

// Answers at once with the codes a test has set, where 0 means available or verified, and keeps
// the last window and message so a test can see what the prompt was given.
class FakeVerifier final : public platform::BiometricVerifier {
 public:
  int checkAvailable() override { return available; }
  int requestVerify(void* window, std::string_view message) override {
    lastWindow = window;
    // The view may not outlive the call, so the text is copied.
    lastMessage = std::string(message);
    return result;
  }
  int available = 0;
  int result = 0;
  void* lastWindow = nullptr;
  std::string lastMessage;
};

// Stands in for the device data protection: a tag and a byte mask, refused without the tag.
std::expected<util::Bytes, util::Error> fakeProtect(util::ByteView b) {
  util::Bytes out{'P', 'R', 'O', 'T'};
  // XOR with the same mask undoes itself: 0x01 becomes 0x5d, and fakeUnprotect turns it back into
  // 0x01.
  for (auto c : b) out.push_back(c ^ 0x5c);
  return out;
}
std::expected<util::SecretBytes, util::Error> fakeUnprotect(util::ByteView b) {
  // The length is tested first, because an empty or short input has no four bytes to index.
  if (b.size() < 4 || b[0] != 'P' || b[1] != 'R' || b[2] != 'O' || b[3] != 'T')
    return std::unexpected(util::Error("DPAPI: key not decrypted (code -1)"));
  util::Bytes out;
  for (auto c : b.subspan(4)) out.push_back(c ^ 0x5c);
  return util::SecretBytes(std::move(out));
}

// Returns an unlocked vault, as storeKey requires. Each call makes a separate vault with the same
// password, so a key from one must be refused by another despite the equal passwords. Without the
// record, the vault holds nothing that a key could be tried on.
std::unique_ptr<core::Vault> newVault(bool withRecord = true) {
  auto made =
      core::CreateVaultUnifiedWithParams(util::asBytes("pw"), core::ArgonParams{8, 1, 1, 16});
  EXPECT_TRUE(made.has_value());
  if (withRecord) {
    EXPECT_TRUE(made->vault->AddItem(core::ItemKindNote, "note", {}).has_value());
  }
  return std::move(made->vault);
}

class BiometricUnlock : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("bio-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id and test name may have left.
    fs::remove_all(dir);
    fs::create_directories(dir);
    setErrorLogPath("");
    bio = std::make_unique<Biometric>(Biometric::Deps{
        .vaultDir = dir,
        .verifier = &verifier,
        .protect = fakeProtect,
        .unprotect = fakeUnprotect,
        .emitToAuth =
            [this](std::string_view name, const util::Json& payload) {
              // False tells the sender that there was no window to receive the event.
              if (!authWindow) return false;
              events.emplace_back(std::string(name), payload);
              return true;
            },
        .ensureAuthWindowEnabled = [this] { return std::exchange(windowLeftDisabled, false); },
        .clock = &clock,
        .random = [this](std::size_t n) -> std::expected<util::Bytes, util::Error> {
          if (randomFails) return std::unexpected(util::Error("random: unavailable"));
          // Each draw repeats a new byte, all 1 for the first and all 2 for the second, so
          // successive draws differ yet stay predictable.
          return util::Bytes(n, static_cast<std::uint8_t>(++draws));
        }});
  }
  void TearDown() override {
    // Destroyed first, while the verifier, clock and event list it points to still exist and
    // before its directory goes.
    bio.reset();
    fs::remove_all(dir);
  }

  // Enables biometrics for `v` (unlocked) and leaves it locked, as at the sign-in window.
  void enableFor(core::Vault& v) {
    ASSERT_TRUE(bio->checkAvailability().has_value());
    ASSERT_TRUE(bio->storeKey(&v).has_value());
    // Must follow storeKey, which refuses a locked vault.
    v.Lock();
  }
  // Runs both unlock steps and passes on the first error. The opened record is moved into
  // installKey, so each attempt has to open the file again.
  std::expected<void, util::Error> unlock(core::Vault* v) {
    auto rec = bio->openStoredKey();
    if (!rec) return std::unexpected(rec.error());
    return bio->installKey(v, std::move(*rec));
  }
  void expectError(const std::expected<void, util::Error>& r, const std::string& text) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), text);
  }

  fs::path dir;
  FakeVerifier verifier;
  util::FakeClock clock{util::Time::fromUnix(1700000000)};
  std::unique_ptr<Biometric> bio;
  std::vector<std::pair<std::string, util::Json>> events;
  bool authWindow = true;
  bool windowLeftDisabled = false;
  bool randomFails = false;
  int draws = 0;
  int window = 0;  // its address is the native handle
};

TEST_F(BiometricUnlock, AVerifiedPromptUnlocksOnceWithin60Seconds) {
  auto v = newVault();
  enableFor(*v);
  // The mask drops special bits such as setgid, leaving the nine permission bits to compare with
  // owner read and write.
  EXPECT_EQ(fs::status(bio->keyPath()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  bio->runPrompt("Unlock with biometrics", &window);
  EXPECT_EQ(verifier.lastWindow, &window);
  EXPECT_EQ(verifier.lastMessage, "Unlock with biometrics");
  clock.advance(59s);
  ASSERT_TRUE(unlock(v.get()).has_value());
  EXPECT_TRUE(v->IsUnlocked());

  // The first unlock used up the verification, so 59 seconds later a second one needs a new
  // prompt, though the key file is still there.
  v->Lock();
  expectError(unlock(v.get()), notVerified);
  EXPECT_TRUE(bio->Enabled());
}

TEST_F(BiometricUnlock, NoPromptOrAnExpiredOneIsNotVerified) {
  auto v = newVault();
  enableFor(*v);
  expectError(unlock(v.get()), notVerified);

  bio->runPrompt("r", &window);
  // The limit is exclusive: 59 s still unlocks, exactly 60 s does not.
  clock.advance(60s);
  expectError(unlock(v.get()), notVerified);

  // A failed prompt arms nothing.
  verifier.result = 6;
  bio->runPrompt("r", &window);
  expectError(unlock(v.get()), notVerified);
  EXPECT_FALSE(v->IsUnlocked());
  EXPECT_TRUE(bio->Enabled());
}

TEST_F(BiometricUnlock, AFailedRandomDrawStillReportsOkButDoesNotUnlock) {
  auto v = newVault();
  enableFor(*v);
  // Set after the key is stored, so only the prompt meets the failure. The event reports the
  // user's verification, which did succeed, but without a nonce nothing is armed.
  randomFails = true;
  bio->runPrompt("r", &window);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second.dump(), R"({"ok":true})");
  expectError(unlock(v.get()), notVerified);
}

TEST_F(BiometricUnlock, MissingAndDamagedKeyFiles) {
  auto v = newVault();
  enableFor(*v);

  fs::remove(bio->keyPath());
  // The prompt succeeds, so the error comes from the absent file and not from a lack of
  // verification.
  bio->runPrompt("r", &window);
  expectError(unlock(v.get()), "biometrics is not set up");

  // The first two contents lack the tag. The third has it, so fakeUnprotect accepts it and unmasks
  // 80 bytes of 'x' (0x78) to 0x24, which do not form a valid key record.
  for (const std::string& content :
       {std::string(), std::string("not protected"), std::string("PROT") + std::string(80, 'x')}) {
    SCOPED_TRACE(content.size());
    std::ofstream(bio->keyPath(), std::ios::binary | std::ios::trunc) << content;
    // Arms afresh in each round, so no case depends on whether the previous failure used up the
    // verification.
    bio->runPrompt("r", &window);
    expectError(unlock(v.get()), "the biometric key is corrupted");
    EXPECT_TRUE(bio->Enabled());  // left in place
    EXPECT_FALSE(v->IsUnlocked());
  }
}

TEST_F(BiometricUnlock, AKeyOfAnotherVaultIsStaleAndRemoved) {
  auto old = newVault();
  enableFor(*old);
  auto replaced = newVault();
  replaced->Lock();

  bio->runPrompt("r", &window);
  expectError(unlock(replaced.get()), std::string(bioStaleText));
  EXPECT_FALSE(replaced->IsUnlocked());
  // Unlike a damaged file, a stale key is deleted, so biometrics shows as off until it is enabled
  // again.
  EXPECT_FALSE(bio->Enabled());
}

TEST_F(BiometricUnlock, AnEmptyVaultNeverTakesAForeignKey) {
  // The vault has no record to prove a key with; the vault id in the key file refuses it.
  auto old = newVault();
  enableFor(*old);
  auto fresh = newVault(/*withRecord=*/false);
  fresh->Lock();

  bio->runPrompt("r", &window);
  expectError(unlock(fresh.get()), std::string(bioStaleText));
  EXPECT_FALSE(fresh->IsUnlocked());
  EXPECT_FALSE(bio->Enabled());
}

TEST_F(BiometricUnlock, NoVaultLoaded) {
  auto v = newVault();
  enableFor(*v);
  bio->runPrompt("r", &window);
  // The prompt was verified and the key file is intact, which leaves the null vault as the only
  // reason to fail.
  expectError(unlock(nullptr), "vault is not initialized");
  expectError(bio->storeKey(nullptr), "vault is not initialized");
}

TEST_F(BiometricUnlock, EnableNeedsAnAvailableVerifierAndAnUnlockedVault) {
  auto v = newVault();
  v->Lock();
  expectError(bio->storeKey(v.get()), "vault is locked");
  EXPECT_FALSE(bio->Enabled());

  verifier.available = 2;
  expectError(bio->checkAvailability(), "Windows Hello is not set up");
  EXPECT_FALSE(bio->Available());
}

TEST_F(BiometricUnlock, ReconcileKeepsOnlyTheSameKeyOfTheSameVault) {
  auto v = newVault();
  // Taken before enableFor locks the vault; reconcile can then compare it with the stored key
  // while the vault stays locked.
  auto key = v->MasterKey();
  ASSERT_TRUE(key.has_value());
  enableFor(*v);

  bio->reconcile(*key, v->VaultID());
  EXPECT_TRUE(bio->Enabled());

  auto other = newVault();
  // Both the key and the vault id differ from the stored ones here, so the file is dropped.
  bio->reconcile(*other->MasterKey(), other->VaultID());
  EXPECT_FALSE(bio->Enabled());
}

TEST_F(BiometricUnlock, DisableRemovesTheKeyAndDisarms) {
  auto v = newVault();
  ASSERT_TRUE(bio->storeKey(v.get()).has_value());
  bio->runPrompt("r", &window);
  ASSERT_TRUE(bio->Disable().has_value());
  EXPECT_FALSE(bio->Enabled());
  // Disabling twice is a success, so callers need not check Enabled first.
  ASSERT_TRUE(bio->Disable().has_value());  // already gone

  // Enabled again, the prompt from before the disable no longer opens it.
  ASSERT_TRUE(bio->storeKey(v.get()).has_value());
  // The key file exists again at this point, so the refusal below can only come from the lost
  // verification.
  v->Lock();
  expectError(unlock(v.get()), notVerified);
}

TEST_F(BiometricUnlock, EventsGoToTheAuthWindowOnly) {
  bio->Auth("r", std::nullopt);  // no sign-in window: no prompt, no event
  // The prompt may still be running when Auth returns, so the events are read only after this
  // wait.
  bio->waitPrompts();
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(verifier.lastWindow, nullptr);

  verifier.result = 5;
  windowLeftDisabled = true;
  bio->Auth("r", &window);
  bio->waitPrompts();
  EXPECT_FALSE(bio->promptPending());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "common:biometric");
  EXPECT_EQ(events[0].second.dump(), R"({"ok":false,"error":"attempts exhausted"})");
}

TEST_F(BiometricUnlock, AFailedRewriteKeepsTheWorkingKeyFile) {
  auto v = newVault();
  ASSERT_TRUE(bio->storeKey(v.get()).has_value());
  std::ifstream in(bio->keyPath(), std::ios::binary);
  // The empty braces make the end-of-stream iterator, so the whole file is read, byte for byte.
  const std::string before{std::istreambuf_iterator<char>(in), {}};
  // A directory under the temporary file's name makes opening it for writing fail. As the key file
  // is replaced only through that temporary file, its old bytes must survive.
  fs::create_directory(dir / "bio_key.dat.tmp");  // the writer cannot create its temporary file

  auto r = bio->storeKey(v.get());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text().starts_with("failed to write bio_key.dat: ")) << r.error().text();
  std::ifstream again(bio->keyPath(), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), {}), before);

  // Clears the obstacle, then shows that the old key still unlocks and was not merely left on
  // disk.
  fs::remove(dir / "bio_key.dat.tmp");
  v->Lock();
  bio->runPrompt("r", &window);
  EXPECT_TRUE(unlock(v.get()).has_value());
}

TEST_F(BiometricUnlock, WorksOverTheDeviceDataProtection) {
  // The key path is process-wide, so it points into the test directory here and is cleared at the
  // end.
  platform::setDeviceKeyPath((dir / "device-protect.key").string());
  FakeVerifier ok;
  // protect, unprotect and random are left at their defaults, so the key passes through the real
  // device protection instead of the fakes above.
  Biometric::Deps deps;
  deps.vaultDir = dir;
  deps.verifier = &ok;
  deps.clock = &clock;
  Biometric real(std::move(deps));
  auto v = newVault();
  ASSERT_TRUE(real.storeKey(v.get()).has_value());
  v->Lock();
  real.runPrompt("r", nullptr);
  auto rec = real.openStoredKey();
  ASSERT_TRUE(rec.has_value()) << rec.error().text();
  ASSERT_TRUE(real.installKey(v.get(), std::move(*rec)).has_value());
  EXPECT_TRUE(v->IsUnlocked());
  platform::setDeviceKeyPath("");
}

// One code reads differently by question: 5 means unavailable when asked about the device but
// exhausted attempts after a prompt. Codes 1 to 4 give the same text for both, and codes without a
// text of their own show their number, as in "biometric error (-3)".
TEST(BiometricTexts, AvailabilityAndVerificationResults) {
  const struct {
    int value;
    const char* availability;  // null: available
    const char* verify;        // empty: ok
  } cases[] = {
      {0, nullptr, ""},
      {1, "no scanner found", "no scanner found"},
      {2, "Windows Hello is not set up", "Windows Hello is not set up"},
      {3, "biometrics is disabled by policy", "biometrics is disabled by policy"},
      {4, "the scanner is busy", "the scanner is busy"},
      {5, "Windows Hello unavailable (5)", "attempts exhausted"},
      {6, "Windows Hello unavailable (6)", "cancelled"},
      {-10, "Windows Hello unavailable (-10)", "the prompt was not answered"},
      {-11, "Windows Hello unavailable (-11)", "the prompt timed out and was closed"},
      {-3, "Windows Hello unavailable (-3)", "biometric error (-3)"},
      {-8, "Windows Hello unavailable (-8)", "biometric error (-8)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto a = bioAvailabilityError(c.value);
    if (c.availability) {
      ASSERT_TRUE(a.has_value());
      EXPECT_EQ(a->text(), c.availability);
    } else {
      EXPECT_FALSE(a.has_value());
    }
    EXPECT_EQ(bioVerifyErrorText(c.value), c.verify);
  }
  EXPECT_EQ(bioEventPayload(-10).dump(), R"({"ok":false,"error":"the prompt was not answered"})");
}

TEST(BiometricGate, ANonceIsTakenOnceBeforeItExpires) {
  bioGate g;
  const auto t0 = util::Time::fromUnix(1000);
  const util::Bytes nonce(32, 7);
  g.arm(nonce, 60s, t0);
  auto got = g.take(t0.add(59s));
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(util::constantTimeEqual(*got, nonce));
  // One second is well inside the 60, so this refusal shows that the first take consumed the
  // nonce.
  EXPECT_FALSE(g.take(t0.add(1s)).has_value());

  g.arm(nonce, 60s, t0);
  EXPECT_FALSE(g.take(t0.add(60s)).has_value());
  // At t0 the nonce would be valid again by time alone; it is refused because the late take
  // cleared it.
  EXPECT_FALSE(g.take(t0).has_value());  // an expired take also disarms

  g.arm(nonce, 60s, t0);
  g.arm({}, 60s, t0);  // an empty nonce disarms
  EXPECT_FALSE(g.take(t0).has_value());
}

TEST(UnavailableVerifier, ReportsNoDevice) {
  auto& v = platform::unavailableVerifier();
  // Code 1 is the one that the texts above render as "no scanner found", for availability and
  // prompt alike.
  EXPECT_EQ(v.checkAvailable(), 1);
  EXPECT_EQ(v.requestVerify(nullptr, "x"), 1);
}

}  // namespace
}  // namespace velmora::desktop
