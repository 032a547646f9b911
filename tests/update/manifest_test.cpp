/*
 * Checks how an update manifest is accepted or refused, from a single signed body up to a full
 * fetch over a local HTTP server. Signer makes a fresh Ed25519 key for a test, so bodies can be
 * signed properly, signed by another key or altered after signing. The first test goes through
 * evaluateSignedManifest, the next two call evaluateManifest directly with a pin and no signature,
 * and the last drives CheckForUpdates against routes whose answers the test changes between calls.
 * Failures are mostly compared by exact error text, so rewording a message in the update code
 * breaks these tests.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>

#include "common/local_server.hpp"
#include "update/update.hpp"
#include "util/codec.hpp"

namespace velmora::update {
namespace {

// A release key made for the test, and signatures under it.
struct Signer {
  // Generates an Ed25519 key pair and keeps the public half as its 32 raw bytes, the form passed
  // on to releaseKeyPin and the evaluate functions. EXPECT is used because a constructor cannot
  // hold the ASSERT macros, which return from the function.
  Signer() {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY* k = nullptr;
    EXPECT_EQ(EVP_PKEY_keygen_init(c), 1);
    EXPECT_EQ(EVP_PKEY_keygen(c, &k), 1);
    EVP_PKEY_CTX_free(c);
    // From here the unique_ptr owns the key; k stays usable below only because key still holds it.
    key.reset(k);
    std::size_t n = 32;
    pub.resize(32);
    EXPECT_EQ(EVP_PKEY_get_raw_public_key(k, pub.data(), &n), 1);
  }
  // Signs the exact bytes of body and returns the signature as padded base64. Ed25519 works in one
  // shot: no digest is named at init, and the whole message goes into a single EVP_DigestSign call
  // instead of a series of updates.
  std::string sign(std::string_view body) const {
    util::Bytes sig(64);
    // In: the room in sig. The call sets it to the length written, which is 64 for Ed25519.
    std::size_t n = sig.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EXPECT_EQ(EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key.get()), 1);
    EXPECT_EQ(EVP_DigestSign(ctx, sig.data(), &n,
                             reinterpret_cast<const std::uint8_t*>(body.data()), body.size()),
              1);
    EVP_MD_CTX_free(ctx);
    return util::Base64::standard().encode(sig);
  }
  // The deleter is a plain function pointer, so it has to be given here; a default-made unique_ptr
  // of this type would not compile.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
  util::Bytes pub;
};

// A digest of valid form: 64 characters, all of them hex digits.
const std::string kSha(64, 'a');

// Builds one artifact object as JSON text. The size goes in without quotes, so callers can pass
// number text such as -1 or 4294967297 and have it read as a JSON number. Nothing is escaped, so
// the arguments must not hold quotes or backslashes.
std::string artifact(std::string platform, std::string url, std::string sha, std::string size) {
  return R"({"platform":")" + platform + R"(","kind":"installer","url":")" + url +
         R"(","sha256":")" + sha + R"(","size":)" + size + "}";
}

// Pins down the order of the checks: size, then signature, then the members and the key pin. Each
// refusal is set up so that a later check would also fail or would pass, which shows which one
// spoke first.
TEST(Manifest, SignatureComesFirst) {
  Signer s;
  const std::string pin = releaseKeyPin(s.pub);
  const std::string body = R"({"version":"1.5.0","cert_sha256":")" + pin + R"(","notes":"n"})";
  // The space and newline around the signature must be tolerated, as a signature file often ends
  // in a line break.
  auto ok = evaluateSignedManifest(body, " " + s.sign(body) + "\n", s.pub, "1.4.8");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_TRUE(ok->Available);
  EXPECT_EQ(ok->Latest, "1.5.0");

  // A missing or wrong signature offers nothing, before any member is read (even a broken one).
  const std::string broken = "{not json";
  // The body is not JSON either, so this text shows that the signature is looked at before
  // parsing.
  EXPECT_EQ(evaluateSignedManifest(broken, "", s.pub, "1.4.8").error().text(),
            "manifest: no signature");
  // One space after the closing brace leaves the JSON meaning the same, but the signature covers
  // bytes, not meaning.
  EXPECT_EQ(evaluateSignedManifest(body + " ", s.sign(body), s.pub, "1.4.8").error().text(),
            "manifest: the signature does not match");
  Signer other;
  EXPECT_EQ(evaluateSignedManifest(body, other.sign(body), s.pub, "1.4.8").error().text(),
            "manifest: the signature does not match");
  // Text that is not base64 at all gives the same error as a well-formed signature that fails to
  // verify.
  EXPECT_EQ(evaluateSignedManifest(body, "!!", s.pub, "1.4.8").error().text(),
            "manifest: the signature does not match");
  // The signature is right here; only the empty release key leads to the refusal.
  EXPECT_TRUE(
      evaluateSignedManifest(body, s.sign(body), {}, "1.4.8").error().is(ErrNoReleaseKey()));

  // Signed, but pinned to another key: still refused.
  const std::string foreign =
      R"({"version":"1.5.0","cert_sha256":")" + releaseKeyPin(other.pub) + "\"}";
  EXPECT_TRUE(evaluateSignedManifest(foreign, s.sign(foreign), s.pub, "1.4.8")
                  .error()
                  .is(ErrReleaseCertMismatch()));
  // 65537 is one byte over 64 KiB (65536). The signature "x" is bad as well, so getting the size
  // error shows that the size is checked first.
  EXPECT_EQ(evaluateSignedManifest(std::string(65537, ' '), "x", s.pub, "1.4.8").error().text(),
            "manifest larger than 64 KiB");
}

// Runs one body per rule through evaluateManifest, with 1.4.8 as the running version and a pin of
// 64 b characters. Every artifact error names the artifact by its platform, or by its position
// counted from 1 when the platform is blank. The size cases sit on both sides of the limit:
// 4294967296 (4 GiB) is accepted and 4294967297 is not.
TEST(Manifest, MembersAndTheirErrors) {
  const std::string pin(64, 'b');
  // The matching pin as a JSON member, so that cases about later members get past the pin check.
  const std::string cert = R"("cert_sha256":")" + pin + R"(")";
  struct Case {
    std::string body;
    std::string want;  // empty: accepted
  } cases[] = {
      {"[1]", "manifest: invalid JSON"},
      {"{", "manifest: invalid JSON"},
      {R"({"version":"  "})", "manifest: no version specified"},
      {R"({"version":"1.5"})",
       "manifest: version \"1.5\": expected MAJOR.MINOR.PATCH, got 2 components"},
      // Not newer: a missing pin is forgiven, a wrong one is not.
      {R"({"version":"1.4.8"})", ""},
      {R"({"version":"1.5.0"})", ErrReleaseCertMissing().text()},
      {R"({"version":"1.4.8","cert_sha256":")" + kSha + "\"}", ErrReleaseCertMismatch().text()},
      {R"({"version":"1.5.0","cert_sha256":"xyz"})", ErrReleaseCertMismatch().text()},
      {R"({"version":"1.5.0",)" + cert + R"(,"url":"http://example.org/r"})",
       "manifest: build link: https only: http is allowed only for localhost"},
      {R"({"version":"1.5.0",)" + cert + R"(,"artifacts":[{"platform":" "}]})",
       "manifest: artifact 1: no platform specified"},
      {R"({"version":"1.5.0",)" + cert + R"(,"artifacts":[)" +
           artifact("linux", "https://u:p@x.org/a", kSha, "1") + "]}",
       "manifest: artifact linux: link: address must not contain a login and password"},
      {R"({"version":"1.5.0",)" + cert + R"(,"artifacts":[)" +
           artifact("linux", "https://x.org/a", "abc", "1") + "]}",
       "manifest: artifact linux: sha256: expected 64 hex characters, got 3"},
      {R"({"version":"1.5.0",)" + cert + R"(,"artifacts":[)" +
           artifact("linux", "https://x.org/a", kSha, "4294967297") + "]}",
       "manifest: artifact linux: implausible size"},
      {R"({"version":"1.5.0",)" + cert + R"(,"artifacts":[)" +
           artifact("linux", "https://x.org/a", kSha, "-1") + "]}",
       "manifest: artifact linux: implausible size"},
      {R"({"version":"1.5.0",)" + cert + R"(,"artifacts":[)" +
           artifact("linux", "https://x.org/a", kSha, "4294967296") + "]}",
       ""},
      // Artifacts are checked even when nothing newer is offered.
      {R"({"version":"1.4.0","artifacts":[)" + artifact("linux", "ftp://x.org/a", kSha, "1") + "]}",
       "manifest: artifact linux: link: unsupported scheme \"ftp\": https required"},
  };
  // The body is printed with each failure, since all cases share these few lines.
  for (const auto& c : cases) {
    auto r = evaluateManifest(c.body, "1.4.8", pin);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.body << ": " << r.error().text();
    } else {
      // ASSERT stops the test here because r.error() below needs a failed result.
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().text(), c.want) << c.body;
    }
  }
  // Nine artifacts, p0 to p8, each valid on its own, so only their number can be refused. The
  // comma goes before every entry but the first.
  std::string many = R"({"version":"1.5.0",)" + cert + R"(,"artifacts":[)";
  for (int i = 0; i < 9; ++i)
    many += (i ? "," : "") + artifact("p" + std::to_string(i), "https://x.org/a", kSha, "1");
  EXPECT_EQ(evaluateManifest(many + "]}", "1.4.8", pin).error().text(),
            "manifest: more than 8 artifacts");
}

// Checks what a good manifest turns into: trimmed text, cleaned notes and normalised artifacts.
// The body spells its pin with capital B while the expected pin is lower case, so the comparison
// must ignore case.
TEST(Manifest, ResultAndNotes) {
  const std::string pin(64, 'b');
  const std::string body =
      R"({"version":" v1.5.0 ","cert_sha256":")" + std::string(64, 'B') +
      R"(","url":" https://x.org/rel ","notes":"a\r\nb\tc\u0007<b>","artifacts":[)" +
      artifact("Windows", "https://x.org/w", kSha, "0") + "," +
      artifact(" linux ", "https://x.org/l", std::string(64, 'C'), "12") + "]}";
  // The size of 0 in the Windows entry is part of the test: it must not count as implausible.
  auto r = evaluateManifest(body, "1.4.8", pin);
  ASSERT_TRUE(r) << r.error().text();
  // The outer spaces go, but the leading v stays as the manifest wrote it.
  EXPECT_EQ(r->Latest, "v1.5.0");
  EXPECT_EQ(r->URL, "https://x.org/rel");
  // The carriage return and the bell character (U+0007) are dropped, while newline and tab are
  // kept. Markup such as <b> passes through unchanged, so whoever displays the notes gets it as
  // plain text.
  EXPECT_EQ(r->Notes, "a\nb\tc<b>");
  // The entry was written " linux " and is asked for as "LINUX ", so both sides must be trimmed
  // and compared without regard to case.
  ASSERT_NE(r->ArtifactFor("LINUX "), nullptr);
  // The digest was given as capital C characters and must come out in lower case.
  EXPECT_EQ(*r->ArtifactFor("linux"),
            (UpdateArtifact{"linux", "installer", "https://x.org/l", std::string(64, 'c'), 12}));
  // A platform that is not listed gives a null pointer, so callers must test the result before
  // using it.
  EXPECT_EQ(r->ArtifactFor("mac"), nullptr);

  // Not newer: only the versions.
  auto same =
      evaluateManifest(R"({"version":"1.4.8","notes":"x","url":"https://x.org"})", "1.4.8", "");
  // An equal version needs no cert_sha256 member, so this succeeds without one.
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->Available);
  // The manifest did carry notes and a link; they are left out because there is nothing to offer.
  EXPECT_TRUE(same->Notes.empty() && same->URL.empty());

  // Notes are cut on a character boundary.
  const std::string longNotes = std::string(4095, 'x') + "\xC3\xA9" + "tail";
  // The limit is 4096 bytes. The two-byte character takes up bytes 4096 and 4097, so a plain cut
  // would split it; the cut moves back to 4095 and an ellipsis is added. The ellipsis is three
  // bytes, so the result is 4098 bytes long, over the limit itself.
  EXPECT_EQ(sanitizeNotes(longNotes), std::string(4095, 'x') + "\u2026");
  // Exactly 4096 bytes fit, so nothing is cut and no ellipsis appears.
  EXPECT_EQ(sanitizeNotes(std::string(4096, 'y')), std::string(4096, 'y'));
}

// Fetches the manifest and its signature from a local server. The handlers capture served and sig
// by reference, so assigning to them changes what the next check receives; whenever served
// changes, sig must be made again or the signature check fails first.
TEST(ManifestFetch, RedirectsSizesAndSignatures) {
  Signer s;
  const std::string body =
      R"({"version":"1.5.0","cert_sha256":")" + releaseKeyPin(s.pub) + R"(","notes":"hi"})";
  std::string served = body, sig = s.sign(body);
  std::string agent, accept;
  testing::LocalHttpServer srv([&](httplib::Server& h) {
    h.Get("/m.json", [&](const httplib::Request& q, httplib::Response& r) {
      // The headers are kept here and compared after the call, outside the handler.
      agent = q.get_header_value("User-Agent");
      accept = q.get_header_value("Accept");
      r.set_content(served, "application/json");
    });
    h.Get("/m.json.sig", [&](const httplib::Request&, httplib::Response& r) {
      // An empty sig stands for a signature that was never published.
      if (sig.empty())
        r.status = 404;
      else
        r.set_content(sig, "text/plain");
    });
    // /hop/N answers a redirect N times before the manifest.
    h.Get(R"(/hop/(\d+)(\.sig)?)", [&](const httplib::Request& q, httplib::Response& r) {
      // /hop/4 leads to /hop/3, /hop/2, /hop/1 and then /m.json, which makes four redirects.
      const int n = std::stoi(q.matches[1]);
      // The optional .sig ending is carried along every hop, so a signature request ends at
      // /m.json.sig and not at the manifest.
      const std::string tail = q.matches[2];
      r.set_redirect(n <= 1 ? "/m.json" + tail : "/hop/" + std::to_string(n - 1) + tail);
    });
    h.Get("/away", [](const httplib::Request&, httplib::Response& r) {
      r.set_redirect("http://updates.example.org/m.json");
    });
  });
  const CheckOptions opt{.current = "1.4.8", .releaseKey = s.pub};
  auto ctx = util::Context::background();
  auto ok = CheckForUpdates(ctx, srv.base() + "/m.json", opt);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_TRUE(ok->Available);
  EXPECT_EQ(ok->Notes, "hi");
  // The version part comes from opt.current.
  EXPECT_EQ(agent, "tessary/1.4.8");
  EXPECT_EQ(accept, "application/json");

  EXPECT_TRUE(CheckForUpdates(ctx, srv.base() + "/hop/4", opt)) << "four redirects are followed";
  // One hop more than the case above: the fifth redirect is refused.
  EXPECT_EQ(CheckForUpdates(ctx, srv.base() + "/hop/5", opt).error().text(),
            "manifest unavailable: too many redirects (more than 5)");
  // The first address is local and allowed over http; the rule has to be applied again to the
  // redirect target, which is not local.
  EXPECT_EQ(CheckForUpdates(ctx, srv.base() + "/away", opt).error().text(),
            "manifest unavailable: redirect rejected: https only: http is allowed only for "
            "localhost");
  EXPECT_EQ(CheckForUpdates(ctx, "", opt).error().text(),
            "no address given: network only by explicit action, with an explicit address");
  EXPECT_TRUE(CheckForUpdates(ctx, srv.base() + "/m.json", {.current = "1.4.8"})
                  .error()
                  .is(ErrNoReleaseKey()));

  // 64 KiB is the most a manifest may have.
  served = body + std::string(65536 - body.size(), ' ');
  // The padding is part of the signed bytes, so the old signature no longer fits.
  sig = s.sign(served);
  EXPECT_TRUE(CheckForUpdates(ctx, srv.base() + "/m.json", opt));
  served += " ";
  // Signed properly at 65537 bytes, so size is the only reason left to refuse it.
  sig = s.sign(served);
  EXPECT_EQ(CheckForUpdates(ctx, srv.base() + "/m.json", opt).error().text(),
            "manifest larger than 64 KiB");

  // No signature, or one of other bytes: nothing is offered.
  served = body;
  sig.clear();
  EXPECT_EQ(CheckForUpdates(ctx, srv.base() + "/m.json", opt).error().text(),
            "manifest: server responded 404");
  // A valid signature by the right key, but over a body with one more newline than the one served.
  sig = s.sign(body + "\n");
  EXPECT_EQ(CheckForUpdates(ctx, srv.base() + "/m.json", opt).error().text(),
            "manifest: the signature does not match");
}

}  // namespace
}  // namespace velmora::update
