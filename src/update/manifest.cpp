// The release manifest: its signature, its pin and the members it may name.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <memory>

#include "http/http.hpp"
#include "update/update.hpp"
#include "util/codec.hpp"
#include "util/strfmt.hpp"
#include "util/trim.hpp"

namespace velmora::update {

namespace {

// Only ASCII letters change, independent of the locale; bytes of multi-byte characters pass
// through untouched.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// This checks the shape of sequences only: lead byte, length and continuation bytes. Overlong
// forms and surrogates pass, which is enough for its use in sanitizeNotes, finding a character cut
// in half.
bool validUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The high bits of the lead byte give the length: 0xE2 shifted right by 4 is 14, so three
    // bytes. A stray continuation byte such as 0x80 matches no case and yields 0.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

// A member of the wrong type reads as absent, as a lenient decoder would leave it.
std::string textMember(const util::Json& j, const char* name) {
  auto it = j.find(name);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

const util::Error& ErrReleaseCertMissing() {
  static const util::Error e(
      "the distribution does not declare a signing certificate \u2014 not offering the update; "
      "the distribution may not be updated yet or may have been tampered with");
  return e;
}

const util::Error& ErrReleaseCertMismatch() {
  static const util::Error e(
      "the distribution reports a different signing certificate \u2014 not offering the build; "
      "this may be a signing-key rotation or a manifest substitution");
  return e;
}

const util::Error& ErrNoReleaseKey() {
  static const util::Error e("this build has no release key: updates are not offered");
  return e;
}

// Groups the two pin refusals, so a caller can tell them from other failures such as a malformed
// manifest.
bool isReleaseCertRefusal(const util::Error& e) {
  return e.is(ErrReleaseCertMissing()) || e.is(ErrReleaseCertMismatch());
}

// The pointer leads into Artifacts and holds only while that vector is unchanged; null means no
// build for the platform. Stored names were trimmed by evaluateArtifacts, so only the argument is
// trimmed here. Duplicate platforms are not refused there, and the earlier entry wins.
const UpdateArtifact* UpdateInfo::ArtifactFor(std::string_view platform) const {
  const std::string want = lower(util::trimSpace(platform));
  for (const auto& a : Artifacts)
    if (lower(a.Platform) == want) return &a;
  return nullptr;
}

std::string sanitizeNotes(std::string_view notes) {
  std::string out;
  out.reserve(notes.size());
  for (char c : notes) {
    const auto u = static_cast<unsigned char>(c);
    // Carriage returns go as well, so "a\r\nb" becomes "a\nb". The unsigned copy matters: where
    // char is signed, UTF-8 bytes would be negative and count as below 0x20.
    if ((u < 0x20 && c != '\n' && c != '\t') || u == 0x7f) continue;
    out += c;
  }
  if (out.size() <= maxNotesBytes) return out;
  out.resize(maxNotesBytes);
  // A cut can leave at most three bytes of a four-byte character, so three removals are enough.
  // Notes that were invalid further back stay invalid and lose no more than those three bytes. The
  // ellipsis comes on top of the limit.
  for (int i = 0; i < 3 && !validUtf8(out); ++i) out.pop_back();
  return out + "\u2026";
}

std::string releaseKeyPin(util::ByteView publicKey) {
  std::uint8_t d[SHA256_DIGEST_LENGTH];
  SHA256(publicKey.data(), publicKey.size(), d);
  return util::hexEncode(util::ByteView(d, sizeof d));
}

// An absent pin and a different pin give separate errors because evaluateManifest tolerates the
// first when there is no update to offer.
std::expected<void, util::Error> checkReleaseCert(std::string_view manifestPin,
                                                  std::string_view pin) {
  const std::string_view want = util::trimSpace(pin);
  if (want.empty()) return {};
  if (util::trimSpace(manifestPin).empty()) return std::unexpected(ErrReleaseCertMissing());
  auto a = normalizeSHA256(manifestPin);
  auto b = normalizeSHA256(want);
  // A malformed pin on either side counts as a mismatch. The two null tests must come first, since
  // the comparison dereferences both and reads exactly 64 characters from each.
  if (!a || !b || CRYPTO_memcmp(a->data(), b->data(), sha256HexLen) != 0)
    return std::unexpected(ErrReleaseCertMismatch());
  return {};
}

// The list is accepted whole or not at all: one bad entry fails the manifest, even if it is for
// another platform. A value that is not an array reads as an empty list.
Result<std::vector<UpdateArtifact>> evaluateArtifacts(const util::Json& list) {
  std::vector<UpdateArtifact> out;
  if (list.is_null() || !list.is_array() || list.empty()) return out;
  if (list.size() > maxArtifacts)
    return std::unexpected(
        util::Error(util::sprintf("manifest: more than %zu artifacts", maxArtifacts)));
  std::size_t n = 0;
  for (const auto& a : list) {
    // Counts from 1 for the error text, as an entry without a platform has no other name; later
    // errors use the platform.
    ++n;
    // An entry that is not an object becomes an empty one and so fails just below for lacking a
    // platform.
    const util::Json obj = a.is_object() ? a : util::Json::object();
    UpdateArtifact art;
    art.Platform = std::string(util::trimSpace(textMember(obj, "platform")));
    if (art.Platform.empty())
      return std::unexpected(
          util::Error(util::sprintf("manifest: artifact %zu: no platform specified", n)));
    const std::string p = art.Platform;
    const std::string url = textMember(obj, "url");
    if (auto u = http::parseExplicitURL(url); !u)
      return std::unexpected(util::Error::wrapText(
          "manifest: artifact " + p + ": link: " + u.error().text(), u.error()));
    auto sha = normalizeSHA256(textMember(obj, "sha256"));
    if (!sha)
      return std::unexpected(util::Error::wrapText(
          "manifest: artifact " + p + ": " + sha.error().text(), sha.error()));
    std::int64_t size = 0;
    // A missing, textual or fractional size stays 0, which downloadArtifact treats as unknown.
    if (auto it = obj.find("size"); it != obj.end() && it->is_number_integer())
      size = it->get<std::int64_t>();
    // The cast also rejects negative sizes: -1 turns into 18446744073709551615, far above the
    // limit. Exactly 4294967296 still passes.
    if (static_cast<std::uint64_t>(size) > maxArtifactBytes)
      return std::unexpected(util::Error("manifest: artifact " + p + ": implausible size"));
    // The kind is only trimmed here; whether it is a known one is decided by artifactKindFor.
    art.Kind = std::string(util::trimSpace(textMember(obj, "kind")));
    art.URL = std::string(util::trimSpace(url));
    art.SHA256 = std::move(*sha);
    art.Size = size;
    out.push_back(std::move(art));
  }
  return out;
}

// The body must have passed its signature check before this call, as nothing here verifies it.
Result<UpdateInfo> evaluateManifest(std::string_view body, std::string_view current,
                                    std::string_view pin) {
  if (body.size() > maxManifestBytes)
    return std::unexpected(
        util::Error(util::sprintf("manifest larger than %zu KiB", maxManifestBytes / 1024)));
  auto j = util::jsonParse(body);
  if (!j || !j->is_object()) return std::unexpected(util::Error("manifest: invalid JSON"));
  const std::string latest(util::trimSpace(textMember(*j, "version")));
  if (latest.empty()) return std::unexpected(util::Error("manifest: no version specified"));
  auto order = CompareSemver(latest, current);
  if (!order) return std::unexpected(util::Error::wrap("manifest", order.error()));
  // Only a strictly higher version counts: 1.5.0 over 1.4.8 is an update, while an equal or older
  // one is not.
  const bool available = *order > 0;
  if (auto c = checkReleaseCert(textMember(*j, "cert_sha256"), pin); !c) {
    // A manifest without a pin is let through when it offers nothing newer. A different pin is
    // refused in either case.
    if (!(c.error().is(ErrReleaseCertMissing()) && !available)) return std::unexpected(c.error());
  }
  const util::Json none;
  // The artifacts are checked before availability is considered, so a bad entry is an error even
  // when this build is up to date.
  auto arts = evaluateArtifacts(j->contains("artifacts") ? (*j)["artifacts"] : none);
  if (!arts) return std::unexpected(arts.error());
  UpdateInfo info;
  info.Current = std::string(current);
  info.Latest = latest;
  info.Available = available;
  // Leaves URL, Notes and Artifacts empty, as UpdateInfo promises when there is no update.
  if (!available) return info;
  const std::string url(util::trimSpace(textMember(*j, "url")));
  // The link is optional, but one that is present must parse.
  if (!url.empty())
    if (auto u = http::parseExplicitURL(url); !u)
      return std::unexpected(util::Error::wrap("manifest: build link", u.error()));
  info.URL = url;
  info.Notes = sanitizeNotes(textMember(*j, "notes"));
  info.Artifacts = std::move(*arts);
  return info;
}

std::expected<void, util::Error> verifyManifestSignature(util::ByteView body,
                                                         std::string_view sigText,
                                                         util::ByteView publicKey) {
  const std::string_view t = util::trimSpace(sigText);
  if (t.empty()) return std::unexpected(util::Error("manifest: no signature"));
  // One error serves bad base64, a wrong length, an unusable key and a failed verification alike.
  const util::Error mismatch("manifest: the signature does not match");
  auto sig = util::Base64::standard().decode(t);
  if (!sig || sig->size() != 64 || publicKey.size() != 32) return std::unexpected(mismatch);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()),
      EVP_PKEY_free);
  if (!key) return std::unexpected(mismatch);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 takes the whole message in one call and no separate digest, hence the null digest
  // argument. Only a return of 1 means a valid signature; failures may be 0 or negative, so the
  // result must not be tested as a boolean.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestVerify(ctx.get(), sig->data(), sig->size(), body.data(), body.size()) != 1)
    return std::unexpected(mismatch);
  return {};
}

Result<UpdateInfo> evaluateSignedManifest(std::string_view body, std::string_view sigText,
                                          util::ByteView publicKey, std::string_view current) {
  if (publicKey.empty()) return std::unexpected(ErrNoReleaseKey());
  if (body.size() > maxManifestBytes)
    return std::unexpected(
        util::Error(util::sprintf("manifest larger than %zu KiB", maxManifestBytes / 1024)));
  // This must stay ahead of evaluateManifest, so that the JSON parser sees only signed bytes.
  if (auto v = verifyManifestSignature(util::asBytes(body), sigText, publicKey); !v)
    return std::unexpected(v.error());
  // The pin is derived from the key that just verified the signature, so a manifest has to name
  // the same key it was signed with.
  return evaluateManifest(body, current, releaseKeyPin(publicKey));
}

}  // namespace velmora::update
