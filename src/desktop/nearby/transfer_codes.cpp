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

namespace velmora::desktop {
namespace {

using Json = nlohmann::json;
using util::Error;

std::optional<Json> object(std::string_view part) {
  Json j = Json::parse(part, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

}  // namespace

std::expected<vaultQRPayload, Error> parseVaultQR(std::string_view text) {
  auto part = util::bracedObject(text);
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
  if (!r.ok)
    return std::unexpected(Error("this is not a vault transfer code: the data cannot be read"));
  if (p.V == 0 || p.V == 1)
    return std::unexpected(Error("this is a device join code, not a vault transfer code"));
  if (p.V != vaultQRVersion)
    return std::unexpected(Error("the code was created by a newer version of the app"));
  if (p.Kind != "vault") return std::unexpected(Error("this is not a vault transfer code"));
  if (p.Role != "give" && p.Role != "take")
    return std::unexpected(Error("the code does not say who gives the vault"));
  if (p.Addr.empty()) return std::unexpected(Error("the code has no device address"));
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
  return ntohl(a.s_addr);
}

bool privateIPv4(std::uint32_t ip) {
  return (ip >> 24) == 10 || (ip >> 20) == 0xAC1 || (ip >> 16) == 0xC0A8;
}

}  // namespace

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
  return ip && privateIPv4(*ip) ? 0 : 1;
}

std::expected<std::vector<std::string>, Error> dialableVaultAddrs(
    const std::vector<std::string>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) {
    const auto colon = a.rfind(':');
    if (colon == std::string::npos || !ipv4Of(std::string_view(a).substr(0, colon))) continue;
    const auto digits = std::string_view(a).substr(colon + 1);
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
    auto at = std::find(names.begin(), names.end(), i->ifa_name);
    if (at == names.end()) {
      names.emplace_back(i->ifa_name);
      out.push_back({(i->ifa_flags & IFF_UP) != 0, (i->ifa_flags & IFF_LOOPBACK) != 0, {}});
      at = names.end() - 1;
    }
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
  std::stable_sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    return addrRank(a) < addrRank(b);
  });
  if (out.size() > maxVaultAddrs) out.resize(maxVaultAddrs);
  return out;
}

}  // namespace velmora::desktop
