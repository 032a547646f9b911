// The pairing invite's two outward forms: the code a person types and the QR text a camera reads.
#include <limits>

#include <nlohmann/json.hpp>

#include "core/primitives.hpp"
#include "peers/peers.hpp"
#include "util/codec.hpp"
#include "util/json_fields.hpp"
#include "util/strfmt.hpp"

namespace velmora::peers {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Holds exactly 32 symbols, leaving out I, L, O and U. The count must stay 32, because
// newPairingCode indexes it with a five-bit mask.
constexpr std::string_view codeAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

bool inAlphabet(char c) {
  return codeAlphabet.find(c) != std::string_view::npos;
}

}  // namespace

Result<SecretBytes> newPairingSecret() {
  auto raw = core::randomBytes(pairingSecretLen);
  if (!raw) return std::unexpected(Error::wrap("pairing: secret", raw.error()));
  return SecretBytes(std::move(*raw));
}

Result<SecretBytes> newPairingCode() {
  auto raw = core::randomBytes(pairingCodeLength);
  if (!raw) return std::unexpected(Error::wrap("pairing: code", raw.error()));
  Bytes code(pairingCodeLength);
  // One random byte gives one symbol: the mask keeps the low five bits, and 256 divides evenly by
  // 32, so each symbol is equally likely. Byte 0xAB gives index 11, "B".
  for (std::size_t i = 0; i < pairingCodeLength; ++i)
    code[i] = static_cast<std::uint8_t>(codeAlphabet[(*raw)[i] & 0x1F]);
  // The raw bytes determine the code, so they are wiped once it is built.
  util::wipe(*raw);
  return SecretBytes(std::move(code));
}

std::optional<SecretBytes> normalizePairingCode(std::string_view typed) {
  auto isSpace = [](char c) {
    // Tabs and line breaks are dropped only at the ends; inside the text the loop below refuses
    // them.
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!typed.empty() && isSpace(typed.front())) typed.remove_prefix(1);
  while (!typed.empty() && isSpace(typed.back())) typed.remove_suffix(1);
  Bytes out;
  // The result is never longer than the input, so reserving here avoids a reallocation that would
  // leave an unwiped copy behind.
  out.reserve(typed.size());
  for (char c : typed) {
    // Upper-casing must come first so that "l" and "o" reach the replacements below: "o7-l"
    // becomes "071".
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c == ' ' || c == '-' || c == '.' || c == '_') continue;
    if (c == 'I' || c == 'L') c = '1';
    if (c == 'O') c = '0';
    if (!inAlphabet(c)) {
      util::wipe(out);
      return std::nullopt;
    }
    out.push_back(static_cast<std::uint8_t>(c));
  }
  // Length is judged after separators are gone, so a 17-symbol code typed with its four dashes (21
  // characters) passes.
  if (out.size() != pairingCodeLength && out.size() != pairingCodeLegacyLength) {
    util::wipe(out);
    return std::nullopt;
  }
  return SecretBytes(std::move(out));
}

std::string formatPairingCode(ByteView code) {
  std::string out;
  for (std::size_t i = 0; i < code.size(); ++i) {
    // Dashes go before indexes 4, 8, 12 and 16, so the text never starts or ends with one.
    if (i > 0 && i % 4 == 0) out.push_back('-');
    out.push_back(static_cast<char>(code[i]));
  }
  return out;
}

Result<std::string> buildPairingQR(ByteView secret, const std::string& device,
                                   const std::string& name, Time expires) {
  // dump() throws when a string such as name is not valid UTF-8; the catch turns that into an
  // Error result.
  try {
    OrderedJson j;
    j["v"] = pairingQRVersion;
    j["kind"] = "pair";
    std::string enc = util::Base64::rawUrl().encode(secret);
    j["secret"] = enc;
    util::wipe(enc);
    j["device"] = device;
    j["name"] = name;
    j["expires"] = expires.unix();
    return j.dump();
  } catch (const std::exception& e) {
    return std::unexpected(Error::wrap("pairing: qr", Error(e.what())));
  }
}

const Error& errNotPairingCode() {
  static const Error e("this is not a device pairing code");
  return e;
}

Result<pairingScan> parsePairingQR(std::string_view text) {
  const Error& notPairing = errNotPairingCode();
  // Keeps errNotPairingCode as the wrapped cause while adding the specific reason to the text.
  auto around = [&](const std::string& why) {
    return std::unexpected(Error::wrapText(notPairing.text() + ": " + why, notPairing));
  };
  auto part = util::bracedObject(text);
  if (!part) return std::unexpected(notPairing);
  // With exceptions switched off, malformed JSON comes back as a discarded value, tested on the
  // next line.
  Json j = Json::parse(*part, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return around("the data cannot be read");
  util::JsonFields r{j};
  const auto v = r.integer("v");
  const std::string kind = r.text("kind");
  std::string secret = r.text("secret");
  const std::string device = r.text("device");
  const std::string name = r.text("name");
  const auto expires = r.integer("expires");
  // Wipes the encoded secret on every return from here on, success included. It holds a reference,
  // so it must be declared after secret to be destroyed first.
  struct WipeText {
    std::string& s;
    ~WipeText() { util::wipe(s); }
  } wipeSecret{secret};
  if (!r.ok) return around("the data cannot be read");
  if (kind != "pair") return std::unexpected(notPairing);
  if (v > pairingQRVersion)
    return std::unexpected(Error("the code was created by a newer version of the app"));
  if (v < pairingQRVersion) return around("unsupported format version " + std::to_string(v));
  auto raw = util::Base64::rawUrl().decode(secret);
  // A wrongly sized result is not yet held by a SecretBytes, so it is wiped by hand.
  if (!raw || raw->size() != pairingSecretLen) {
    if (raw) util::wipe(*raw);
    return around("the secret is damaged");
  }
  pairingScan scan;
  scan.Secret = SecretBytes(std::move(*raw));
  auto id = util::hexDecode(device);
  // 32 hex digits decode to 16 bytes; the decoded form serves only as a check.
  if (!id || id->size() != 16) return around("the device id is damaged");  // Secret wipes itself
  scan.Device = device;
  scan.Name = name;
  scan.Expires = std::chrono::sys_seconds(std::chrono::seconds(expires));
  return scan;
}

}  // namespace velmora::peers
