/*
 * Runs the fingerprint verifier against a fake fprintd service on a private D-Bus bus, so no
 * reader or finger is needed. A test scripts the service's replies, asks the verifier for a result
 * code, then reads the service's counters to see which calls arrived. Whatever the outcome, a
 * claimed reader has to be given back, and expectReleased checks that. The service must be on the
 * bus before a request is made, and the tests build it first.
 */
#include <gtest/gtest.h>

#include <future>

#include "platform/biometric.hpp"

#if defined(VELMORA_HAVE_FAKE_FPRINTD)
#include "fake_fprintd.hpp"

namespace velmora::platform {
namespace {

using namespace std::chrono_literals;
using testing::FakeFprintd;
using testing::FprintAttempt;
using testing::PrivateBus;

// Generous: the suite runs under ASan on a busy machine.
constexpr auto patience = 60s;

// The bus is a fixture member and the services are locals of the test bodies, so each service is
// destroyed before its bus.
class FprintVerifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running.
    if (bus_.address().empty()) GTEST_SKIP() << "no private D-Bus bus: " << bus_.error();
  }

  std::unique_ptr<FakeFprintd> startService(FakeFprintd::Setup setup) {
    auto svc = std::make_unique<FakeFprintd>(bus_.address(), std::move(setup));
    // EXPECT is used because ASSERT returns without a value and cannot be used in a function that
    // returns one.
    EXPECT_TRUE(svc->ready());
    return svc;
  }

  // The default timeout is longer than patience, so a test that waits for another outcome gives up
  // before the verifier's own timeout could end the request.
  std::unique_ptr<BiometricVerifier> verifier(std::chrono::milliseconds timeout = 120s) {
    return newFprintVerifier({.busAddress = bus_.address(), .timeout = timeout});
  }

  // The device was handed back, and no verification was left running.
  static void expectReleased(FakeFprintd& svc) {
    const auto c = svc.counts();
    EXPECT_FALSE(c.claimed);
    EXPECT_FALSE(c.verifying);
    EXPECT_EQ(c.claims, c.releases);
  }

  PrivateBus bus_;
};

TEST_F(FprintVerifierTest, AvailableOnlyWithADeviceAndAnEnrolledFinger) {
  struct Case {
    const char* name;
    bool service;
    bool hasDevice;
    std::vector<std::string> enrolled;
    int want;
  };
  // Without a service, hasDevice and enrolled go unused, and the answer is the same as for a
  // missing reader.
  const Case cases[] = {
      {"device and finger", true, true, {"right-index-finger"}, bioAvailable},
      {"no device", true, false, {"right-index-finger"}, bioDeviceNotPresent},
      {"no enrolled finger", true, true, {}, bioNotConfigured},
      {"no fingerprint service", false, true, {}, bioDeviceNotPresent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<FakeFprintd> svc;
    if (c.service) svc = startService({.hasDevice = c.hasDevice, .enrolled = c.enrolled});
    EXPECT_EQ(verifier()->checkAvailable(), c.want);
    if (svc) {
      EXPECT_EQ(svc->counts().claims, 0) << "availability must not claim the reader";
    }
  }
}

TEST_F(FprintVerifierTest, NoBusMeansNoDevice) {
  auto v = newFprintVerifier({.busAddress = "unix:path=/nonexistent/velmora-no-bus"});
  EXPECT_EQ(v->checkAvailable(), bioDeviceNotPresent);
  EXPECT_EQ(v->requestVerify(nullptr, "Touch"), bioDeviceNotPresent);
}

TEST_F(FprintVerifierTest, OutcomesMapOntoResultCodesAndTheDeviceIsAlwaysReleased) {
  // An attempt lists the signals to send, each with a flag that says whether it ends the attempt;
  // the last flag makes the service leave the bus.
  const FprintAttempt match{{{"verify-match", true}}, false};
  const FprintAttempt noMatch{{{"verify-no-match", true}}, false};
  struct Case {
    const char* name;
    std::vector<FprintAttempt> attempts;
    int want;
    int starts;  // VerifyStart calls the service saw
  };
  // A signal marked false keeps the attempt open, so two retries and a match need one start. After
  // three no-matches a fourth attempt would match, so a result of exhausted with 3 starts proves
  // that the verifier stopped asking.
  const std::vector<Case> cases = {
      {"match", {match}, bioAvailable, 1},
      {"no match then match", {noMatch, match}, bioAvailable, 2},
      {"retry within an attempt, then match",
       {{{{"verify-retry-scan", false}, {"verify-swipe-too-short", false}, {"verify-match", true}},
         false}},
       bioAvailable,
       1},
      {"three no-matches", {noMatch, noMatch, noMatch, match}, bioRetriesExhausted, 3},
      {"reader unplugged", {{{{"verify-disconnected", true}}, false}}, bioDeviceNotPresent, 1},
      {"service error", {{{{"verify-unknown-error", true}}, false}}, bioVerifierFailed, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto svc = startService({.attempts = c.attempts});
    EXPECT_EQ(verifier()->requestVerify(nullptr, "Touch the fingerprint reader"), c.want);
    EXPECT_EQ(svc->counts().verifyStarts, c.starts);
    expectReleased(*svc);
  }
}

TEST_F(FprintVerifierTest, RefusedClaimsAndStartsGiveTheirCodes) {
  {
    SCOPED_TRACE("reader held by another program");
    auto svc = startService({.busy = true});
    EXPECT_EQ(verifier()->requestVerify(nullptr, ""), bioDeviceBusy);
    // A refused claim is not counted, so there is nothing to release.
    EXPECT_EQ(svc->counts().claims, 0);
  }
  {
    SCOPED_TRACE("no finger enrolled: the start is refused and the claim given back");
    auto svc = startService({.enrolled = {}});
    EXPECT_EQ(verifier()->requestVerify(nullptr, ""), bioNotConfigured);
    EXPECT_EQ(svc->counts().claims, 1);
    expectReleased(*svc);
  }
  {
    SCOPED_TRACE("no reader");
    auto svc = startService({.hasDevice = false});
    EXPECT_EQ(verifier()->requestVerify(nullptr, ""), bioDeviceNotPresent);
  }
}

TEST_F(FprintVerifierTest, CancelEndsAWaitingVerificationAndReleases) {
  auto svc = startService({.attempts = {FprintAttempt{}}});  // nobody touches the reader
  auto v = verifier();
  // requestVerify blocks until there is an outcome, so it runs on another thread while this one
  // cancels.
  auto result = std::async(std::launch::async, [&] { return v->requestVerify(nullptr, ""); });
  // Cancelling before the verification has started could be forgotten, as the next test shows, and
  // the request would then wait for its timeout.
  ASSERT_TRUE(svc->waitForVerifyStarts(1, patience));
  v->cancel();
  ASSERT_EQ(result.wait_for(patience), std::future_status::ready);
  EXPECT_EQ(result.get(), bioCanceled);
  // No signal ended the attempt, so the verifier has to stop it before releasing the reader.
  EXPECT_EQ(svc->counts().verifyStops, 1);
  expectReleased(*svc);
}

TEST_F(FprintVerifierTest, ACancelBeforehandDoesNotCancelTheNextRequest) {
  auto v = verifier();
  v->cancel();
  // The default setup has a reader and an enrolled finger and reports a match.
  auto svc = startService({});
  EXPECT_EQ(v->requestVerify(nullptr, ""), bioAvailable);
  expectReleased(*svc);
}

TEST_F(FprintVerifierTest, ServiceGoneMidVerificationEndsIt) {
  // No signals, then the service leaves the bus. Nothing remains to accept a release, so only the
  // start is checked.
  auto svc = startService({.attempts = {FprintAttempt{{}, true}}});
  EXPECT_EQ(verifier()->requestVerify(nullptr, ""), bioDeviceNotPresent);
  EXPECT_EQ(svc->counts().verifyStarts, 1);
}

TEST_F(FprintVerifierTest, AnUnansweredPromptTimesOutAndReleases) {
  auto svc = startService({.attempts = {FprintAttempt{}}});
  // The short timeout is the only thing that can end this request, as the scripted attempt sends
  // nothing.
  EXPECT_EQ(verifier(200ms)->requestVerify(nullptr, ""), bioNotAnswered);
  EXPECT_EQ(svc->counts().verifyStops, 1);
  expectReleased(*svc);
}

}  // namespace
}  // namespace velmora::platform

#endif  // VELMORA_HAVE_FAKE_FPRINTD
