/*
 * Announces this device over UDP broadcast and collects the announces of others. Discover binds
 * the socket and starts three tasks that share one DiscoveryRun: a closer that waits for the end
 * and closes the socket, a reader that parses datagrams into the returned queue, and an announcer
 * that sends at every interval. The stop source in the run ties them together, so the caller's
 * context, a failed start or a dying reader ends them all. The reader closes the queue when it
 * leaves its loop.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <nlohmann/json.hpp>
#include <set>

#include "transport/internal.hpp"
#include "util/strfmt.hpp"
#include "util/timefmt.hpp"

namespace velmora::transport {

using ojson = nlohmann::ordered_json;

const Error& errDiscoverConfig() {
  static const Error& e = *new Error("transport: invalid DiscoverConfig");
  return e;
}

// Matching is exact, so "Phone" or an unknown word gives an empty string, which announceJSON
// leaves out.
std::string NormalizeForm(std::string_view form) {
  if (form == "phone" || form == "laptop" || form == "tablet" || form == "desktop")
    return std::string(form);
  return "";
}

std::string VaultIDHex(const ID16& id) {
  bool zero = std::all_of(id.begin(), id.end(), [](std::uint8_t b) { return b == 0; });
  return zero ? "" : util::hexOf(id);
}

// Malformed text gives the all-zero id, the same as an announce without a vault.
ID16 parseVaultIDHex(std::string_view s) {
  ID16 out{};
  if (auto id = parseDeviceID(s)) out = *id;
  return out;
}

std::string announceOS(const Peer& self) {
  return self.OS.empty() ? "windows" : self.OS;
}

std::string announceForm(const Peer& self) {
  return NormalizeForm(self.Form);
}

std::string announceJSON(const DiscoverConfig& cfg) {
  ojson j;
  j["id"] = cfg.Self.ID;
  j["name"] = cfg.Name ? cfg.Name() : cfg.Self.Name;
  j["os"] = announceOS(cfg.Self);
  j["port"] = cfg.Port;
  if (cfg.StreamPort != 0) j["stream_port"] = cfg.StreamPort;
  if (auto v = VaultIDHex(cfg.Self.VaultID); !v.empty()) j["vault_id"] = v;
  j["proto"] = 1;
  j["proto_min"] = ProtoMin;
  j["proto_max"] = ProtoMax;
  j["caps"] = ourHello.Caps;
  if (auto f = announceForm(cfg.Self); !f.empty()) j["form"] = f;
  // With the replace handler, invalid UTF-8 in a device name becomes a replacement character; the
  // strict default would throw. The -1 indent keeps the text on one line.
  return j.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

void sendAnnounce(net::UdpSocket& sock, const DiscoverConfig& cfg) {
  std::string datagram(announcePrefix);
  datagram += announceJSON(cfg);
  std::vector<std::string> targets;
  if (cfg.Targets) {
    // The callback replaces the default targets entirely, and its strings are used as they are, so
    // each must already include a port.
    targets = cfg.Targets();
  } else {
    const int port = cfg.DiscoveryPort != 0 ? cfg.DiscoveryPort : discoveryPort;
    for (const auto& host : announceTargets()) targets.push_back(net::joinHostPort(host, port));
  }
  for (const auto& t : targets) sock.sendTo(t, util::asBytes(datagram));
}

std::optional<std::string> directedBroadcast(ByteView ip, ByteView mask) {
  if (ip.size() == 16) ip = ip.subspan(12);
  if (mask.size() == 16) mask = mask.subspan(12);
  if (ip.size() != 4 || mask.size() != 4) return std::nullopt;
  return util::sprintf("%d.%d.%d.%d", ip[0] | (~mask[0] & 0xff), ip[1] | (~mask[1] & 0xff),
                       ip[2] | (~mask[2] & 0xff), ip[3] | (~mask[3] & 0xff));
}

std::vector<std::string> announceTargets() {
  // A set, so two interfaces on one subnet yield a single target. These two fixed addresses remain
  // even if the interface list cannot be read.
  std::set<std::string> out{"255.255.255.255", "127.255.255.255"};
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (auto* i = list; i != nullptr; i = i->ifa_next) {
      if (!(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_BROADCAST)) continue;
      if (!i->ifa_addr || !i->ifa_netmask || i->ifa_addr->sa_family != AF_INET) continue;
      const auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      const auto* m = reinterpret_cast<const sockaddr_in*>(i->ifa_netmask);
      const auto* ab = reinterpret_cast<const std::uint8_t*>(&a->sin_addr);
      const auto* mb = reinterpret_cast<const std::uint8_t*>(&m->sin_addr);
      if (ab[0] == 127 || (ab[0] == 169 && ab[1] == 254)) continue;
      if (auto b = directedBroadcast(ByteView(ab, 4), ByteView(mb, 4))) out.insert(*b);
    }
    freeifaddrs(list);
  }
  return {out.begin(), out.end()};
}

namespace {

// Reads one announce field the way a typed JSON decoder would: a missing or null member leaves
// the zero value, a member of the wrong type or range spoils the whole announce.
struct Fields {
  const ojson& j;
  // Once false it stays false, so a caller can read all its fields and test this a single time at
  // the end. Until then the returned values may be placeholders or out of range.
  bool ok = true;

  std::string str(const char* k) {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return "";
    if (!it->is_string()) {
      ok = false;
      return "";
    }
    return it->get<std::string>();
  }
  std::int64_t integer(const char* k, std::int64_t lo, std::int64_t hi) {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return 0;
    std::int64_t v = 0;
    if (it->is_number_unsigned()) {
      auto u = it->get<std::uint64_t>();
      // Compared while still unsigned, since a value above the signed maximum would turn negative
      // in the cast and could then slip under hi.
      if (u > static_cast<std::uint64_t>(hi)) {
        ok = false;
        return 0;
      }
      v = static_cast<std::int64_t>(u);
    } else if (it->is_number_integer()) {
      v = it->get<std::int64_t>();
    } else {
      ok = false;
      return 0;
    }
    if (v < lo || v > hi) ok = false;
    return v;
  }
};

}  // namespace

std::optional<Peer> parseAnnounce(ByteView d, const std::string& srcHost, const Peer& self) {
  if (d.size() > maxAnnounceLen || d.size() < announcePrefix.size()) return std::nullopt;
  if (util::asChars(d.first(announcePrefix.size())) != announcePrefix) return std::nullopt;
  auto body = util::asChars(d.subspan(announcePrefix.size()));
  // The last argument turns off exceptions, so broken JSON comes back as a discarded value, tested
  // on the next line.
  ojson j = ojson::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  Fields f{j};
  Peer p;
  p.ID = f.str("id");
  p.Name = f.str("name");
  std::string os = f.str("os");
  // Both ports are read with the full 64-bit range so that the limits can be applied separately
  // below: a port of 70000 drops the announce, while a stream_port of 70000 only leaves StreamAddr
  // empty. A missing port reads as 0 and is dropped as well.
  const std::int64_t port = f.integer("port", INT64_MIN, INT64_MAX);
  const std::int64_t streamPort = f.integer("stream_port", INT64_MIN, INT64_MAX);
  std::string vault = f.str("vault_id");
  p.Proto = static_cast<std::uint8_t>(f.integer("proto", 0, 255));
  p.ProtoMin = static_cast<std::uint8_t>(f.integer("proto_min", 0, 255));
  p.ProtoMax = static_cast<std::uint8_t>(f.integer("proto_max", 0, 255));
  p.Caps = static_cast<std::uint32_t>(f.integer("caps", 0, 4294967295LL));
  std::string form = f.str("form");
  if (!f.ok) return std::nullopt;
  // Broadcasts also reach the sender, so our own announces are recognised by id and ignored.
  if (p.ID.empty() || p.ID == self.ID) return std::nullopt;
  if (port < 1 || port > 65535) return std::nullopt;
  p.OS = os.size() <= maxOSLen ? os : "";
  p.Form = form.size() > maxFormLen ? "" : NormalizeForm(form);
  // The host is the datagram's source address; the announce itself supplies only the port.
  p.Addr = net::joinHostPort(srcHost, static_cast<int>(port));
  p.VaultID = parseVaultIDHex(vault);
  if (streamPort >= 1 && streamPort <= 65535)
    p.StreamAddr = net::joinHostPort(srcHost, static_cast<int>(streamPort));
  return p;
}

Result<std::unique_ptr<net::UdpSocket>> listenDiscovery(int port,
                                                        const std::vector<std::string>& hosts) {
  std::vector<std::string> order = hosts;
  if (order.empty()) {
    order.push_back("0.0.0.0");
    for (int i = 1; i <= loopbackTries; ++i) order.push_back(util::sprintf("127.0.0.%d", i));
  }
  std::optional<Error> last;
  for (const auto& h : order) {
    // Shared, so a second instance on this machine (another user, another home) hears the
    // announces too; each drops its own by device id.
    auto s = net::UdpSocket::bind(h, port, net::UdpSocket::Reuse::shared);
    if (s) return s;
    last = s.error();
  }
  // Reading last is valid here because order is never empty, so at least one failed bind has
  // filled it in.
  return std::unexpected(Error::wrapText(
      util::sprintf("transport: bind discovery port %d: %s", port, last->text().c_str()), *last));
}

namespace {

struct DiscoveryRun {
  DiscoverConfig cfg;
  Context ctx;
  std::unique_ptr<net::UdpSocket> sock;
  Queue<Peer> q;
  // Ends the run's announcer and closer whichever way the run ends: through the caller's context
  // or through the reader stopping on its own. A reader that died on a receive error must not
  // leave the port bound and the announcer talking, or the next run cannot bind.
  std::stop_source end;
  std::optional<std::stop_callback<std::function<void()>>> link;
  std::mutex m;
  std::condition_variable_any cv;

  // Waits for d, the context's deadline or a stop request, whichever comes first, and returns true
  // only if the run should go on. The predicate is constantly false, so a spurious wakeup does not
  // cut the wait short.
  bool sleepFor(Duration d) {
    std::unique_lock l(m);
    TimePoint until = std::min(ctx.deadline, Clock::now() + d);
    cv.wait_until(l, end.get_token(), until, [] { return false; });
    return !end.stop_requested() && !ctx.done();
  }
};

void readLoop(const std::shared_ptr<DiscoveryRun>& run) {
  std::array<std::uint8_t, maxAnnounceLen> buf{};
  while (!run->end.stop_requested()) {
    // The short timeout lets the loop look at the stop request and the context again even when no
    // datagram arrives.
    auto d = run->sock->recvFrom(buf, Clock::now() + readTimeout);
    if (!d) {
      if (net::isTimeout(d.error()) && !run->ctx.done()) continue;
      break;
    }
    // A size above the buffer means the datagram did not fit; viewing that many bytes would read
    // past the end of buf.
    if (d->size > buf.size()) continue;
    auto peer = parseAnnounce(ByteView(buf.data(), d->size), d->fromHost, run->cfg.Self);
    if (!peer) continue;
    if (!run->q.send(std::move(*peer), run->end.get_token(), run->ctx.deadline)) break;
  }
  // Every way out of the loop comes through here: the stop releases the announcer and the closer,
  // and closing the queue tells the consumer that no more peers will come.
  run->end.request_stop();
  run->q.close();
}

}  // namespace

Result<Queue<Peer>> Discover(const Context& ctx, DiscoverConfig cfg) {
  if (cfg.Port < 1 || cfg.Port > 65535)
    return std::unexpected(
        Error::wrapText(util::sprintf("%s: Port=%lld", errDiscoverConfig().text().c_str(),
                                      static_cast<long long>(cfg.Port)),
                        errDiscoverConfig()));
  // A zero or negative interval would have the announcer send without any pause.
  if (cfg.Interval <= Duration::zero())
    return std::unexpected(Error::wrapText(
        errDiscoverConfig().text() + ": Interval=" + util::formatDuration(cfg.Interval),
        errDiscoverConfig()));
  const int port = cfg.DiscoveryPort != 0 ? cfg.DiscoveryPort : discoveryPort;
  auto sock = listenDiscovery(port, cfg.BindHosts);
  if (!sock) return std::unexpected(sock.error());
  auto run = std::make_shared<DiscoveryRun>();
  run->cfg = std::move(cfg);
  run->ctx = ctx;
  run->sock = std::move(*sock);
  // The callback is stored inside the run itself, so a shared pointer in it would form a cycle and
  // the run would never be freed.
  std::weak_ptr<DiscoveryRun> weak = run;
  run->link.emplace(ctx.stop, std::function<void()>([weak] {
                      if (auto r = weak.lock()) r->end.request_stop();
                    }));
  // The closer first: once it runs, ending the run cleans up whatever else started.
  const bool closer = spawn([run] {
    // The hour is no limit on the run; the wait simply starts over until sleepFor reports the end,
    // and a stop request wakes it at once.
    while (run->sleepFor(std::chrono::hours(1))) {
    }
    run->end.request_stop();
    run->sock->close();
  });
  // Nobody else would close the socket in this case, so it is done here. The failures below only
  // need to request the stop, since the closer is running by then.
  if (!closer) {
    run->sock->close();
    return std::unexpected(Error("transport: discovery: no thread to run it"));
  }
  if (!spawn([run] { readLoop(run); })) {
    run->end.request_stop();
    return std::unexpected(Error("transport: discovery: no thread to run it"));
  }
  // The first announce goes out at once, so others need not wait a whole interval to see this
  // device.
  if (!spawn([run] {
        sendAnnounce(*run->sock, run->cfg);
        while (run->sleepFor(run->cfg.Interval)) sendAnnounce(*run->sock, run->cfg);
      })) {
    run->end.request_stop();  // the reader ends and closes the queue
    return std::unexpected(Error("transport: discovery: no thread to run it"));
  }
  return run->q;
}

}  // namespace velmora::transport
