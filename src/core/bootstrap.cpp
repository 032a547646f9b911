/*
 * Reads and writes the JSON bootstrap document and moves its contents into and out of a vault.
 * Parsing runs in two steps: readWire checks JSON types only and collects raw text and numbers,
 * then ParseBootstrap decodes and checks them one by one, so each refusal can name its member. A
 * type error anywhere gives the one general JSON error instead. The parsed value can then unwrap
 * the master key or seed a new vault, while BootstrapJSON goes the other way, copying the fields
 * out of a vault under its lock and marshalling the copy.
 */
#include "core/bootstrap.hpp"

#include <mutex>
#include <optional>

#include "util/codec.hpp"
#include "util/json.hpp"

namespace velmora::core {
namespace {

using util::Json;

const Error kBadJSON{ErrCodeFormat, "bootstrap: cannot parse JSON"};

// The members as text and numbers, exactly as read. A missing member (or null, which Go's
// decoder also leaves untouched) keeps its zero value and fails a later check.
struct wireArgon {
  std::uint32_t M = 0, T = 0, P = 0;
  std::uint64_t SaltLen = 0;
};
struct wireWrapped {
  std::string Salt, Nonce, CT;
};
// Hex and base64 stay undecoded here, so that a bad encoding is reported by ParseBootstrap under
// the member's own name.
struct wire {
  wireArgon Argon;
  std::string KeyID;
  wireWrapped Password;
};

// The returned pointer points into obj and is valid only while the parsed document lives.
const Json* member(const Json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// False means a wrong type only. An absent member returns true and leaves out as it was, here an
// empty string.
bool readText(const Json& obj, const char* name, std::string& out) {
  const Json* v = member(obj, name);
  if (v == nullptr) return true;
  if (!v->is_string()) return false;
  out = v->get_ref<const std::string&>();
  return true;
}

// Only a plain non-negative integer literal fits an unsigned field; negatives, fractions,
// exponents and values beyond the field's range do not.
template <class U>
bool readUnsigned(const Json& obj, const char* name, U& out) {
  const Json* v = member(obj, name);
  if (v == nullptr) return true;
  if (!v->is_number_unsigned()) return false;
  const auto n = v->get<std::uint64_t>();
  // Refuses instead of truncating: 4294967296 in a 32-bit field would otherwise be stored as 0.
  if (n > std::numeric_limits<U>::max()) return false;
  out = static_cast<U>(n);
  return true;
}

// An object member: absent or null is fine (zero values), anything but an object is not.
const Json* readObject(const Json& obj, const char* name, bool& ok) {
  // A member of the wrong type is still returned, with ok cleared. Callers must test ok before
  // reading from it, which the leading "ok &&" in readWire does.
  const Json* v = member(obj, name);
  if (v != nullptr && !v->is_object()) ok = false;
  return v;
}

std::optional<wire> readWire(ByteView data) {
  auto doc = util::jsonParse(util::asChars(data));
  if (!doc || !doc->is_object()) return std::nullopt;
  wire w;
  bool ok = true;
  if (const Json* a = readObject(*doc, "argon", ok)) {
    ok = ok && readUnsigned(*a, "m", w.Argon.M) && readUnsigned(*a, "t", w.Argon.T) &&
         readUnsigned(*a, "p", w.Argon.P) && readUnsigned(*a, "salt_len", w.Argon.SaltLen);
  }
  ok = ok && readText(*doc, "key_id", w.KeyID);
  if (const Json* p = readObject(*doc, "password", ok)) {
    ok = ok && readText(*p, "salt", w.Password.Salt) && readText(*p, "nonce", w.Password.Nonce) &&
         readText(*p, "ct", w.Password.CT);
  }
  if (!ok) return std::nullopt;
  return w;
}

// Hex of exactly `n` bytes, either case.
template <std::size_t N>
bool decodeHexExact(const std::string& text, std::array<std::uint8_t, N>& out) {
  // The length is checked before decoding: N = 32 takes exactly 64 characters. A member that was
  // missing arrives as an empty string and is refused here.
  if (text.size() != 2 * N) return false;
  auto raw = util::hexDecode(text);
  if (!raw || raw->size() != N) return false;
  std::copy(raw->begin(), raw->end(), out.begin());
  return true;
}

}  // namespace

bool Bootstrap::SecretKeyMatches(ByteView secretKey) const noexcept {
  return secretKeyMatchesKeyID(secretKey, KeyID);
}

Result<SecretBytes> Bootstrap::UnwrapMasterKey(ByteView password, ByteView secretKey) const {
  if (!SecretKeyMatches(secretKey)) return std::unexpected(ErrUnlock);
  // Checked again because the fields are public, so a Bootstrap need not have come from
  // ParseBootstrap.
  if (auto s = Argon.validate(); !s) return std::unexpected(s.error());
  return unwrapMasterKeyTwoFactor(Password.CT, password, secretKey, Password.Salt, Argon,
                                  Password.Nonce);
}

Result<Bytes> marshalBootstrap(const Bootstrap& b) {
  // The key id and nonce, which have fixed sizes, are written as hex; the salt and ciphertext as
  // standard base64. ParseBootstrap decodes each the same way.
  const auto& b64 = util::Base64::standard();
  const std::string keyID = util::hexEncode(b.KeyID);
  const std::string salt = b64.encode(b.Password.Salt);
  const std::string nonce = util::hexEncode(b.Password.Nonce);
  const std::string ct = b64.encode(b.Password.CT);

  Json argon = Json::object();
  argon["m"] = b.Argon.M;
  argon["t"] = b.Argon.T;
  argon["p"] = b.Argon.P;
  argon["salt_len"] = b.Argon.SaltLen;
  Json password = Json::object();
  password["salt"] = salt;
  password["nonce"] = nonce;
  password["ct"] = ct;
  Json doc = Json::object();
  doc["argon"] = std::move(argon);
  doc["key_id"] = keyID;
  doc["password"] = std::move(password);
  auto text = util::jsonMarshal(doc);
  if (!text) return std::unexpected(errFormat("bootstrap: %s", text.error().text().c_str()));
  return util::toBytes(*text);
}

Result<Bootstrap> ParseBootstrap(ByteView data) {
  auto w = readWire(data);
  if (!w) return std::unexpected(kBadJSON);

  Bootstrap b;
  if (!decodeHexExact(w->KeyID, b.KeyID))
    return std::unexpected(errFormat("bootstrap: key_id is not 64 hex characters"));
  b.Argon = ArgonParams{w->Argon.M, w->Argon.T, w->Argon.P, w->Argon.SaltLen};
  // Comes before the salt is compared, so SaltLen is already known to be in range. A document
  // without "argon" has M = 0 and fails here with the m_cost error.
  if (auto s = b.Argon.validate(); !s) return std::unexpected(s.error());

  const auto& b64 = util::Base64::standard();
  auto salt = b64.decode(w->Password.Salt);
  if (!salt) return std::unexpected(errFormat("bootstrap: password.salt is not base64"));
  // The length is stated twice in the document and both must agree: with salt_len 16, the 24
  // base64 characters must decode to 16 bytes.
  if (salt->size() != b.Argon.SaltLen)
    return std::unexpected(
        errFormat("bootstrap: password.salt length does not match argon.salt_len"));
  if (!decodeHexExact(w->Password.Nonce, b.Password.Nonce))
    return std::unexpected(errFormat("bootstrap: password.nonce is not 24 hex characters"));
  auto ct = b64.decode(w->Password.CT);
  if (!ct) return std::unexpected(errFormat("bootstrap: password.ct is not base64"));
  // Only the length can be judged here; whether the ciphertext is genuine shows when the master
  // key is unwrapped.
  if (ct->size() != WrappedKeyLen)
    return std::unexpected(
        errFormat("bootstrap: password.ct length does not match the master key"));
  // Moved in last, after every check has passed.
  b.Password.Salt = std::move(*salt);
  b.Password.CT = std::move(*ct);
  return b;
}

Result<std::unique_ptr<Vault>> NewVaultFromBootstrap(const Bootstrap* b, const ID& vaultID) {
  if (b == nullptr) return std::unexpected(errFormat("bootstrap: empty blob"));
  // The blob may have been built by hand, so its parameters are checked before they enter a vault
  // header.
  if (auto s = b->Argon.validate(); !s) return std::unexpected(s.error());
  VaultFile f;
  f.Header.Version = FormatVersionV3;
  f.Header.VaultID = vaultID;
  f.Header.KeyID = b->KeyID;
  f.Header.Argon = b->Argon;
  f.Unlock.Password = b->Password;
  // The recovery slot stays empty (no salt, zero nonce, no ciphertext): the joining device never
  // saw the recovery secret's wrap, and an empty slot can never unwrap.
  f.Unlock.Recovery = WrappedKey{};
  return std::make_unique<Vault>(std::move(f));
}

Result<Bytes> Vault::BootstrapJSON() const {
  const ThreadCryptoScrub scrub;
  Bootstrap b;
  {
    // One shared lock covers all three copies, so the parameters, key id and password slot belong
    // to the same state of the vault. It is released before the encoding, which works on the copy.
    std::shared_lock lk(mu);
    // Vaults of this version have no two-factor password slot, which is what the document carries.
    if (file.Header.Version == FormatVersion)
      return std::unexpected(
          errFormat("bootstrap: vault version %u is not two-factor", file.Header.Version));
    b.Argon = file.Header.Argon;
    b.KeyID = file.Header.KeyID;
    b.Password = file.Unlock.Password;
  }
  return marshalBootstrap(b);
}

}  // namespace velmora::core
