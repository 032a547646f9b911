/*
 * Reads and writes the codes that carry a vault hand-over's role, addresses and PIN, and picks the
 * addresses to put in them. A code is either JSON or a shorter typed form, and parseVaultQR turns
 * both into the same payload. On the offering side, listInterfaces feeds candidateAddrs, whose
 * best address comes first and is the one typedVaultCode keeps. On the reading side, parsing does
 * not check the address texts of a JSON code; dialableVaultAddrs does that before dialing.
 */
#include "desktop/nearby/transfer_codes.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "util/codec.hpp"
#include "util/json_fields.hpp"
#include "util/json_writer.hpp"
#include "util/typed_code.hpp"

namespace velmora::desktop {
namespace {

using util::Error;

// Parsing runs with exceptions off, so malformed text and non-object values both end as nullopt.
std::optional<nlohmann::json> object(std::string_view part) {
  nlohmann::json j = nlohmann::json::parse(part, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// The typed form: a tag byte, the port (big-endian), 1 to 8 IPv4 addresses, the PIN. Its
// checksum is bound to this label, so no other kind of typed code reads as a hand-over code.
constexpr std::string_view typedVaultContext = "velmora vault";
constexpr std::uint8_t typedVaultGive = 0x21;
constexpr std::uint8_t typedVaultTake = 0x22;
constexpr std::size_t typedPinLen = 16;

std::expected<vaultQRPayload, Error> parseTypedVault(std::string_view text) {
  auto b = util::decodeTypedCode(text, typedVaultContext);
  if (!b) {
    if (b.error() == util::TypedCodeFault::Typo)
      return std::unexpected(Error("the code has a typo: check it and type it again"));
    return std::unexpected(Error("this is not a vault transfer code: no data found"));
  }
  // The decoded bytes include the PIN; the destructor wipes them on every return below.
  struct wipeOnReturn {
    util::Bytes& b;
    ~wipeOnReturn() { util::wipeAndClear(b); }
  } wiper{*b};
  const util::Bytes& v = *b;
  // The high half of the tag marks the code family and the low half the role: 0x31 is no vault
  // code, while 0x23 is one this version does not know.
  if (v.empty() || (v[0] & 0xF0) != 0x20)
    return std::unexpected(Error("this is not a vault transfer code"));
  if (v[0] != typedVaultGive && v[0] != typedVaultTake)
    return std::unexpected(Error("the code was created by a newer version of the app"));
  // The fixed part is 19 bytes, so one address makes 23 and two make 27; 25 leaves a remainder of
  // 2 and is refused. The minimum is tested first, since the unsigned subtraction would wrap on
  // shorter input.
  const std::size_t fixed = 3 + typedPinLen;
  if (v.size() < fixed + 4 || (v.size() - fixed) % 4 != 0 || (v.size() - fixed) / 4 > maxVaultAddrs)
    return std::unexpected(Error("this is not a vault transfer code: the data cannot be read"));
  vaultQRPayload p;
  p.V = vaultQRVersion;
  p.Kind = "vault";
  p.Role = v[0] == typedVaultGive ? "give" : "take";
  // Bytes 0x1F 0x90 give 8080. The one port applies to all addresses in the code.
  const int port = (v[1] << 8) | v[2];
  const std::size_t n = (v.size() - fixed) / 4;
  for (std::size_t i = 0; i < n; ++i) {
    const auto* ip = &v[3 + 4 * i];
    p.Addr.push_back(std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." +
                     std::to_string(ip[2]) + "." + std::to_string(ip[3]) + ":" +
                     std::to_string(port));
  }
  // The PIN follows the last address: with two addresses it starts at byte 11. It is kept as hex
  // text, and Name stays empty because the typed form has no room for it.
  p.PIN = util::hexEncode(util::ByteView(v).subspan(3 + 4 * n, typedPinLen));
  return p;
}

}  // namespace

std::expected<vaultQRPayload, Error> parseVaultQR(std::string_view text) {
  auto part = util::bracedObject(text);
  // A braced object wins; text is tried as a typed code only when it contains none.
  if (!part && util::looksTyped(text)) return parseTypedVault(text);
  if (!part) return std::unexpected(Error("this is not a vault transfer code: no data found"));
  auto j = object(*part);
  if (!j)
    return std::unexpected(Error("this is not a vault transfer code: the data cannot be read"));
  util::JsonFields r{*j};
  vaultQRPayload p;
  p.V = r.integer<int>("v");
  p.Kind = r.text("kind");
  p.Role = r.text("role");
  p.Addr = r.texts("addr");
  p.PIN = r.text("pin");
  p.Name = r.text("name");
  // One check covers all the reads above, so no field may be trusted before it.
  if (!r.ok)
    return std::unexpected(Error("this is not a vault transfer code: the data cannot be read"));
  if (p.V == 0 || p.V == 1)
    return std::unexpected(Error("this is a device join code, not a vault transfer code"));
  // The version is judged before kind, role and addresses, so a newer code gets this message
  // rather than a complaint about its contents.
  if (p.V != vaultQRVersion)
    return std::unexpected(Error("the code was created by a newer version of the app"));
  if (p.Kind != "vault") return std::unexpected(Error("this is not a vault transfer code"));
  if (p.Role != "give" && p.Role != "take")
    return std::unexpected(Error("the code does not say who gives the vault"));
  if (p.Addr.empty()) return std::unexpected(Error("the code has no device address"));
  // Surplus addresses are dropped, not refused; the earliest ones are kept.
  if (p.Addr.size() > maxVaultAddrs) p.Addr.resize(maxVaultAddrs);
  if (p.PIN.empty()) return std::unexpected(Error("the code has no access code"));
  return p;
}

std::string encodeVaultQR(const vaultQRPayload& p) {
  return util::writeJson([&](util::JsonWriter& w) {
    w.beginObject();
    w.key("v");
    w.integer(p.V);
    w.key("kind");
    w.string(p.Kind);
    w.key("role");
    w.string(p.Role);
    w.key("addr");
    w.beginArray();
    for (const auto& a : p.Addr) w.string(a);
    w.endArray();
    w.key("pin");
    w.string(p.PIN);
    if (!p.Name.empty()) {
      w.key("name");
      w.string(p.Name);
    }
    w.endObject();
  });
}

namespace {

// A dotted IPv4 host (inet_pton refuses short forms and leading zeros).
std::optional<std::uint32_t> ipv4Of(std::string_view host) {
  in_addr a{};
  if (::inet_pton(AF_INET, std::string(host).c_str(), &a) != 1) return std::nullopt;
  // Host byte order puts the first octet in the top bits, which the shifts in the range tests rely
  // on.
  return ntohl(a.s_addr);
}

// Tests 10/8, 172.16/12 and 192.168/16. The middle one compares 12 bits: 172.31 begins 0xAC1F and
// matches 0xAC1, 172.32 begins 0xAC20 and does not.
bool privateIPv4(std::uint32_t ip) {
  return (ip >> 24) == 10 || (ip >> 20) == 0xAC1 || (ip >> 16) == 0xC0A8;
}

}  // namespace

// Encodes the first address only, to keep the code short enough to type. An empty result means
// that the input has no typed form.
std::string typedVaultCode(std::string_view role, const std::vector<std::string>& addrs,
                           util::ByteView pin) {
  if (addrs.empty() || pin.size() != typedPinLen || (role != "give" && role != "take")) return {};
  const std::string_view first = addrs.front();
  const auto colon = first.rfind(':');
  if (colon == std::string_view::npos) return {};
  const auto ip = ipv4Of(first.substr(0, colon));
  // A port written "08080" parses as 8080 but fails the text comparison below.
  const int port = portOfAddr(first);
  // Only the form the address chooser writes, so the typed code reads back to the same text.
  if (!ip || port < 1 || port > 65535 || first.substr(colon + 1) != std::to_string(port)) return {};
  util::Bytes b;
  b.reserve(3 + 4 + typedPinLen);
  b.push_back(role == "give" ? typedVaultGive : typedVaultTake);
  b.push_back(static_cast<std::uint8_t>(port >> 8));
  b.push_back(static_cast<std::uint8_t>(port & 0xff));
  // Writes the highest octet first, the order parseTypedVault reads them in.
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(*ip >> shift));
  b.insert(b.end(), pin.begin(), pin.end());
  std::string out = util::encodeTypedCode(b, typedVaultContext);
  util::wipeAndClear(b);
  return out;
}

// Returns 0 when there is no colon, no number, trailing text or an overflow. The range is not
// checked: "h:70000" gives 70000 and "h:-5" gives -5, so callers must test for 1 to 65535.
int portOfAddr(std::string_view addr) {
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return 0;
  const auto digits = addr.substr(colon + 1);
  int port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return 0;
  return port;
}

int addrRank(std::string_view addr) {
  auto host = addr;
  if (const auto colon = addr.rfind(':'); colon != std::string_view::npos)
    host = addr.substr(0, colon);
  auto ip = ipv4Of(host);
  // Private addresses rank 0; public ones and hosts that are not dotted IPv4 rank 1.
  return ip && privateIPv4(*ip) ? 0 : 1;
}

std::expected<std::vector<std::string>, Error> dialableVaultAddrs(
    const std::vector<std::string>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) {
    const auto colon = a.rfind(':');
    // Host names are skipped here, so a code can never cause a name lookup.
    if (colon == std::string::npos || !ipv4Of(std::string_view(a).substr(0, colon))) continue;
    const auto digits = std::string_view(a).substr(colon + 1);
    // Digits only, because from_chars would also take a minus sign. Five digits can still exceed
    // the range, as 99999 does, hence the test after it.
    if (digits.empty() || digits.size() > 5 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    const int port = portOfAddr(a);
    if (port < 1 || port > 65535) continue;
    out.push_back(a);
  }
  if (out.empty()) return std::unexpected(Error("the code has no device address"));
  return out;
}

std::vector<netInterface> listInterfaces() {
  std::vector<netInterface> out;
  std::vector<std::string> names;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_name == nullptr) continue;
    // getifaddrs lists an interface once per address, so entries are merged by name. names and out
    // grow together, and an index into one is valid in the other.
    auto at = std::find(names.begin(), names.end(), i->ifa_name);
    if (at == names.end()) {
      names.emplace_back(i->ifa_name);
      out.push_back({(i->ifa_flags & IFF_UP) != 0, (i->ifa_flags & IFF_LOOPBACK) != 0, {}});
      // emplace_back may have moved the storage, so the iterator is taken anew.
      at = names.end() - 1;
    }
    // Skipped only after the interface is recorded, so one without IPv4 still appears with an
    // empty list.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    char buf[INET_ADDRSTRLEN] = {};
    const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    if (::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf) != nullptr)
      out[static_cast<std::size_t>(at - names.begin())].ipv4.emplace_back(buf);
  }
  ::freeifaddrs(list);
  return out;
}

std::vector<std::string> candidateAddrs(int port, const std::vector<netInterface>& ifaces) {
  std::vector<std::string> out;
  if (port <= 0) return out;
  for (const auto& iface : ifaces) {
    if (!iface.up || iface.loopback) continue;
    for (const auto& text : iface.ipv4) {
      auto ip = ipv4Of(text);
      if (!ip || (*ip >> 24) == 127 || (*ip >> 16) == 0xA9FE || *ip == 0) continue;
      std::string a = text + ":" + std::to_string(port);
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(std::move(a));
    }
  }
  // Private addresses move to the front, and the stable sort keeps interface order within each
  // rank.
  std::stable_sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    return addrRank(a) < addrRank(b);
  });
  // Cutting after the sort makes public addresses the first to go.
  if (out.size() > maxVaultAddrs) out.resize(maxVaultAddrs);
  return out;
}

}  // namespace velmora::desktop
