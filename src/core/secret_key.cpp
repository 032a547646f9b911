/*
 * Turns a 32-byte secret key into its printed form and back, and seals the master key into unlock
 * slots under a passphrase alone or a password plus that secret key. Decoding accepts loose
 * typing, then insists on the one canonical spelling. Creating a slot draws a salt and nonce,
 * stretches the password with Argon2id, mixes in the secret key through HKDF for two factors, and
 * seals with AES-GCM. Opening repeats the derivation with the stored salt, nonce and parameters,
 * so these must be kept with the ciphertext. The only state kept between calls is the constant
 * base-32 encoder.
 */
#include "core/secret_key.hpp"

#include <openssl/evp.h>

#include "util/bytes.hpp"
#include "util/codec.hpp"

namespace velmora::core {
namespace {

// 24 letters and 8 digits, leaving out I, O, 0 and 1, which are easily misread. A character's
// position is its 5-bit value, so reordering the string would make every key already written down
// decode to other bytes.
constexpr std::string_view kAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

// `secretKeyEncoding`: raw base 32 over the secret-key alphabet.
const util::Base32& secretKeyEncoding() {
  static const util::Base32 enc(kAlphabet, false);
  return enc;
}

}  // namespace

Result<SecretBytes> GenerateSecretKey() {
  auto key = randomBytes(KeyLen);
  if (!key) return std::unexpected(key.error());
  return SecretBytes(std::move(*key));
}

Result<std::string> EncodeSecretKey(ByteView key) {
  // 32 bytes are 256 bits, which fill 51 characters of 5 bits and leave one bit for a 52nd.
  if (key.size() != KeyLen)
    return std::unexpected(errCrypto("secret key: invalid length %zu", key.size()));
  std::string raw = secretKeyEncoding().encode(key);
  if (raw.size() != SecretKeyChars) {
    util::wipe(raw);
    return std::unexpected(errCrypto("secret key: encoded length %zu", raw.size()));
  }
  std::string out;
  // Reserving all 55 characters up front keeps the string from growing, which would free a partial
  // copy of the key without wiping it.
  out.reserve(SecretKeyChars + secretKeyGroups - 1);
  for (std::size_t g = 0; g < secretKeyGroups; ++g) {
    if (g > 0) out.push_back('-');
    // Group g starts at g * 13, so g = 2 copies characters 26 to 38.
    out.append(raw, g * secretKeyGroupLen, secretKeyGroupLen);
  }
  util::wipe(raw);
  return out;
}

// Rejects nothing: characters outside the alphabet pass through for DecodeSecretKey to refuse.
std::string normalizeSecretKey(std::string_view text) {
  std::string out;
  // The result is never longer than the input, so this one allocation suffices and no unwiped copy
  // is left behind by growth.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '\t':
      case '\n':
      case '\r':
      case ' ':
      case '-':
      case '_':
        continue;
      default:
        break;
    }
    // Plain ASCII arithmetic, independent of the locale. A typed "i" or "o" becomes "I" or "O",
    // which the alphabet lacks, so it is refused later rather than taken for a digit.
    if (c >= 'a' && c <= 'z') {
      out.push_back(static_cast<char>(c - 'a' + 'A'));
      continue;
    }
    // Unicode upper-casing reaches ASCII from exactly two runes: dotless i (U+0131 -> "I") and
    // long s (U+017F -> "S"). Every other non-ASCII rune stays outside the alphabet either way.
    if (i + 1 < text.size()) {
      const auto b0 = static_cast<unsigned char>(c), b1 = static_cast<unsigned char>(text[i + 1]);
      if (b0 == 0xC4 && b1 == 0xB1) {
        out.push_back('I');
        ++i;
        continue;
      }
      if (b0 == 0xC5 && b1 == 0xBF) {
        out.push_back('S');
        ++i;
        continue;
      }
    }
    out.push_back(c);
  }
  return out;
}

Result<SecretBytes> DecodeSecretKey(std::string_view text) {
  std::string norm = normalizeSecretKey(text);
  // Wipes the normalized key on every return path. It is declared after `norm`, so it is destroyed
  // first, while the string still exists.
  struct Wiper {
    std::string& s;
    ~Wiper() { util::wipe(s); }
  } wipeNorm{norm};

  // An empty text passes this test and fails on length below.
  if (norm.find_first_not_of(kAlphabet) != std::string::npos)
    return std::unexpected(errCrypto("secret key: invalid characters"));
  // Every character is in the alphabet now, so only the length can still be wrong: only 52
  // characters carry exactly 32 whole bytes.
  auto decoded = secretKeyEncoding().decode(norm);
  if (!decoded) return std::unexpected(errCrypto("secret key: invalid length"));
  SecretBytes key(std::move(*decoded));
  // Decoding alone does not prove the size: 16 characters are 80 bits and give 10 whole bytes.
  if (key.size() != KeyLen) return std::unexpected(errCrypto("secret key: invalid length"));

  // The last character has four spare bits; only the zero-filled spelling is the key's form.
  std::string again = secretKeyEncoding().encode(key);
  // The last character holds one key bit and four zeros, so a canonical key ends in "A" (00000) or
  // "S" (10000). One typed with a final "B" (00001) would re-encode with "A" and be refused.
  const bool canonical = util::constantTimeEqual(util::asBytes(again), util::asBytes(norm));
  util::wipe(again);
  if (!canonical) return std::unexpected(errCrypto("secret key: non-canonical form"));
  return key;
}

Result<KeyID> secretKeyID(ByteView secretKey) {
  if (secretKey.size() != KeyLen)
    return std::unexpected(errCrypto("secret key: invalid length %zu", secretKey.size()));
  KeyID id{};
  unsigned int len = 0;
  if (EVP_Digest(secretKey.data(), secretKey.size(), id.data(), &len, EVP_sha256(), nullptr) != 1 ||
      len != id.size())
    return std::unexpected(errCrypto("sha256: digest failed"));
  return id;
}

// A failed digest also counts as no match, since there is no way to report an error here.
bool secretKeyMatchesKeyID(ByteView secretKey, ByteView keyID) noexcept {
  if (secretKey.size() != KeyLen || keyID.size() != KeyID{}.size()) return false;
  auto id = secretKeyID(secretKey);
  return id && util::constantTimeEqual(*id, keyID);
}

Result<Bytes> wrapMasterKey(ByteView masterKey, ByteView passphrase, ByteView salt,
                            const ArgonParams& params, ByteView nonce) {
  auto slotKey = argon2id(passphrase, salt, params);
  if (!slotKey) return std::unexpected(slotKey.error());
  // The label is authenticated with the ciphertext, so opening must pass the same one. A nonce
  // must not repeat under one slot key; newSlot draws a new salt and nonce for each slot.
  return aeadSeal(*slotKey, nonce, util::asBytes(infoUnlock), masterKey);
}

namespace {

// A slot that no wrap can have produced fails before the costly derivation.
bool slotShapeOK(ByteView ciphertext, ByteView salt) noexcept {
  return salt.size() >= MinSlotSaltLen && ciphertext.size() == WrappedKeyLen;
}

// A failed tag check and a plaintext of the wrong size give the same ErrUnlock, so a wrong
// passphrase and a damaged slot look alike to the caller.
Result<SecretBytes> openSlot(ByteView slotKey, ByteView nonce, std::string_view ad,
                             ByteView ciphertext) {
  auto pt = aeadOpen(slotKey, nonce, util::asBytes(ad), ciphertext);
  if (!pt || pt->size() != KeyLen) return std::unexpected(ErrUnlock);
  return std::move(*pt);
}

}  // namespace

Result<SecretBytes> unwrapMasterKey(ByteView ciphertext, ByteView passphrase, ByteView salt,
                                    const ArgonParams& params, ByteView nonce) {
  if (!slotShapeOK(ciphertext, salt)) return std::unexpected(ErrUnlock);
  auto slotKey = argon2id(passphrase, salt, params);
  // A failed derivation keeps its own error; ErrUnlock is left for slots that do not open.
  if (!slotKey) return std::unexpected(slotKey.error());
  return openSlot(*slotKey, nonce, infoUnlock, ciphertext);
}

Result<SecretBytes> wrapKeyTwoFactor(ByteView password, ByteView secretKey, ByteView salt,
                                     const ArgonParams& params) {
  if (secretKey.size() != KeyLen)
    return std::unexpected(errCrypto("secret key: invalid length %zu", secretKey.size()));
  auto ikm = argon2id(password, salt, params);
  if (!ikm) return std::unexpected(ikm.error());
  // The slow hash covers the password, and the secret key enters as the HKDF salt. Changing either
  // one gives an unrelated slot key.
  return hkdfDerive(*ikm, secretKey, util::asBytes(infoUnlock2));
}

Result<Bytes> wrapMasterKeyTwoFactor(ByteView masterKey, ByteView password, ByteView secretKey,
                                     ByteView salt, const ArgonParams& params, ByteView nonce) {
  auto slotKey = wrapKeyTwoFactor(password, secretKey, salt, params);
  if (!slotKey) return std::unexpected(slotKey.error());
  return aeadSeal(*slotKey, nonce, util::asBytes(infoUnlock2), masterKey);
}

Result<SecretBytes> unwrapMasterKeyTwoFactor(ByteView ciphertext, ByteView password,
                                             ByteView secretKey, ByteView salt,
                                             const ArgonParams& params, ByteView nonce) {
  // Checked before the slot's shape, so a secret key of the wrong length is reported as such even
  // when the slot is malformed too.
  if (secretKey.size() != KeyLen)
    return std::unexpected(errCrypto("secret key: invalid length %zu", secretKey.size()));
  if (!slotShapeOK(ciphertext, salt)) return std::unexpected(ErrUnlock);
  auto slotKey = wrapKeyTwoFactor(password, secretKey, salt, params);
  if (!slotKey) return std::unexpected(slotKey.error());
  return openSlot(*slotKey, nonce, infoUnlock2, ciphertext);
}

namespace {

// `wrap` receives views of the new salt and nonce and is called before the salt is moved into the
// result.
template <class Wrap>
Result<WrappedKey> freshSlot(const ArgonParams& params, Wrap wrap) {
  auto salt = randomBytes(params.SaltLen);
  if (!salt) return std::unexpected(salt.error());
  auto nonce = randomNonce();
  if (!nonce) return std::unexpected(nonce.error());
  auto ct = wrap(ByteView(*salt), ByteView(*nonce));
  if (!ct) return std::unexpected(ct.error());
  return WrappedKey{std::move(*salt), *nonce, std::move(*ct)};
}

}  // namespace

Result<WrappedKey> newSlot(ByteView masterKey, ByteView passphrase, const ArgonParams& params) {
  // Capturing by reference works because freshSlot calls the lambda before it returns and does not
  // keep it.
  return freshSlot(params, [&](ByteView salt, ByteView nonce) {
    return wrapMasterKey(masterKey, passphrase, salt, params, nonce);
  });
}

Result<WrappedKey> newSlotTwoFactor(ByteView masterKey, ByteView password, ByteView secretKey,
                                    const ArgonParams& params) {
  return freshSlot(params, [&](ByteView salt, ByteView nonce) {
    return wrapMasterKeyTwoFactor(masterKey, password, secretKey, salt, params, nonce);
  });
}

}  // namespace velmora::core
