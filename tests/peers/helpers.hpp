// Fixtures for the peer hub tests: a hand-moved clock, temporary folders and two or three hubs on
// 127.0.0.1 that find each other through injected discovery targets.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "peers/internal.hpp"
#include "peers/peers.hpp"
#include "transport/internal.hpp"
#include "transport/net.hpp"
#include "util/net.hpp"

namespace velmora::peers {

// Reaches inside a hub where a test needs a step without a network session, or the hub's node.
struct HubAccess {
  static Status decide(Hub& h, const util::Context& run, transport::TrustClass cls,
                       const std::string& dev) {
    transfer::IncomingHead head;
    head.Name = "f.txt";
    head.Size = 4;
    head.SenderID = dev;
    head.SenderName = "sender";
    return h.d_->decideAccept(run, ID16{1}, head, dev, cls);
  }
  static std::shared_ptr<transport::Node> node(Hub& h) {
    std::lock_guard l(h.d_->mu);
    return h.d_->node;
  }
};

}  // namespace velmora::peers

namespace velmora::peers::testing {

using namespace std::chrono_literals;

// A clock that moves only when told; due timers run on the caller of advance().
class FakeScheduler final : public Scheduler {
 public:
  explicit FakeScheduler(Time start = Time::fromUnix(1800000000)) : now_(start) {}
  Time now() const override {
    std::lock_guard l(m_);
    return now_;
  }
  struct Entry final : Timer {
    std::mutex m;
    bool stopped = false;
    void Stop() override {
      std::lock_guard l(m);
      stopped = true;
    }
  };
  std::shared_ptr<Timer> After(Duration d, std::function<void()> fn) override {
    auto e = std::make_shared<Entry>();
    std::lock_guard l(m_);
    due_.emplace(now_.add(d), std::make_pair(e, std::move(fn)));
    return e;
  }
  // Moves time forward, running each timer that falls due at its own moment.
  void advance(Duration d) {
    Time end;
    {
      std::lock_guard l(m_);
      end = now_.add(d);
    }
    for (;;) {
      std::pair<std::shared_ptr<Entry>, std::function<void()>> next;
      {
        std::lock_guard l(m_);
        if (due_.empty() || due_.begin()->first > end) {
          now_ = end;
          return;
        }
        now_ = due_.begin()->first;
        next = std::move(due_.begin()->second);
        due_.erase(due_.begin());
      }
      bool stopped;
      {
        std::lock_guard el(next.first->m);
        stopped = next.first->stopped;
      }
      if (!stopped) next.second();
    }
  }
  std::size_t pending() const {
    std::lock_guard l(m_);
    return due_.size();
  }

 private:
  mutable std::mutex m_;
  Time now_;
  std::multimap<Time, std::pair<std::shared_ptr<Entry>, std::function<void()>>> due_;
};

// A folder removed at the end of the test.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "velmora-peers-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path, ec);
  }
  std::string str() const { return path.string(); }
  std::string operator/(const std::string& n) const { return (path / n).string(); }
};

// A folder nobody may create files in: a mode of 0500, or for root (whom modes do not stop) the
// immutable attribute.
struct ReadOnlyDir {
  std::string dir;
  bool ok = false;
  bool immutable = false;
  explicit ReadOnlyDir(std::string d) : dir(std::move(d)) {
    if (::geteuid() != 0) {
      ok = ::chmod(dir.c_str(), 0500) == 0;
    } else {
      immutable = ok = std::system(("chattr +i '" + dir + "' 2>/dev/null").c_str()) == 0;
    }
  }
  void undo() {
    if (!ok) return;
    if (immutable)
      (void)std::system(("chattr -i '" + dir + "'").c_str());
    else
      ::chmod(dir.c_str(), 0700);
    ok = false;
  }
  ~ReadOnlyDir() { undo(); }
};

inline std::string readAll(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}
inline void writeAll(const std::string& p, std::string_view s) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(s.data(), static_cast<std::streamsize>(s.size()));
}

// Files in a folder, sorted, hidden ones included.
inline std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

inline ID16 id16(std::uint8_t fill) {
  ID16 id{};
  id.fill(fill);
  return id;
}

inline SecretBytes masterKeyOf(std::uint8_t fill) {
  return SecretBytes(Bytes(32, fill));
}

inline int freeUdpPort() {
  auto s = transport::net::UdpSocket::bind("127.0.0.1", 0);
  std::string host, port;
  auto hp = util::splitHostPort((*s)->addr());
  return std::stoi(hp->second);
}

// Everything a hub needs of the application, recorded for the test to look at.
struct Events {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::vector<transport::Peer>> peers;
  std::vector<std::tuple<std::string, std::string, std::string>> received;   // from, name, path
  std::vector<std::tuple<std::string, std::string, std::int64_t>> incoming;  // token, name, size
  std::vector<std::pair<std::string, std::optional<Error>>> done;            // name, outcome
  std::vector<std::pair<transport::Peer, std::string>> clips;
  std::vector<std::string> errors;
  std::vector<GuestState> guest;
  std::vector<std::pair<std::string, std::string>> logged;  // category, text
  int savedChanged = 0;

  // Events behind a handshake wait for its key derivation, slow under the sanitizers on a busy
  // machine; the limit only matters when the event never comes.
  template <class Pred>
  bool waitFor(Pred pred, std::chrono::milliseconds limit = 60s) {
    std::unique_lock l(m);
    return cv.wait_for(l, limit, [&] { return pred(); });
  }
  void note(const std::function<void()>& f) {
    {
      std::lock_guard l(m);
      f();
    }
    cv.notify_all();
  }
};

struct HubRig {
  TempDir vault, downloads;
  std::shared_ptr<Events> ev = std::make_shared<Events>();
  std::shared_ptr<Hub> hub;
  HubConfig cfg;
  int discoveryPort = 0;
  std::shared_ptr<std::vector<int>> targets = std::make_shared<std::vector<int>>();

  HubRig(std::uint8_t vaultFill, std::string name, std::shared_ptr<Scheduler> clock = nullptr) {
    discoveryPort = freeUdpPort();
    cfg.vaultDir = vault.str();
    cfg.vaultID = id16(vaultFill);
    const auto key = vaultFill;
    cfg.getPIN = [key]() -> Result<SecretBytes> { return DerivePairPIN(masterKeyOf(key)); };
    cfg.saveDir = [d = downloads.str()]() -> Result<std::string> { return d; };
    cfg.deviceForm = [] { return std::string("desktop"); };
    cfg.hostName = [name] { return name; };
    cfg.clock = clock;
    auto e = ev;
    cfg.logError = [e](std::string_view kind, const Error& err) {
      e->note([&] { e->logged.emplace_back(std::string(kind), err.text()); });
    };
    const int own = discoveryPort;
    auto t = targets;
    cfg.tuneNode = [own, t](transport::NodeConfig& nc) {
      nc.BindHost = "127.0.0.1";
      nc.Interval = 100ms;
      // The handshake's key stretching is slow under the sanitizers on a busy machine.
      nc.Timeout = 60s;
      nc.DiscoveryPort = own;
      nc.DiscoveryBindHosts = {"127.0.0.1"};
      nc.DiscoveryTargets = [t] {
        std::vector<std::string> out;
        for (int p : *t) out.push_back("127.0.0.1:" + std::to_string(p));
        return out;
      };
    };
    cfg.sessionIdle = 5s;
    cfg.answerMargin = 5s;
    hub = Hub::Create(cfg);
    wire();
  }
  void wire() {
    auto e = ev;
    hub->OnPeers(
        [e](const std::vector<transport::Peer>& p) { e->note([&] { e->peers.push_back(p); }); });
    hub->OnFileReceived(
        [e](const ID16&, const transport::Peer& p, const std::string& n, const std::string& path) {
          e->note([&] { e->received.emplace_back(p.ID, n, path); });
        });
    hub->OnIncoming(
        [e](const transport::Peer&, const std::string& tok, const std::string& n,
            std::int64_t size) { e->note([&] { e->incoming.emplace_back(tok, n, size); }); });
    hub->OnTransferDone(
        [e](const ID16&, const transport::Peer&, const std::string& n,
            const std::optional<Error>& err) { e->note([&] { e->done.emplace_back(n, err); }); });
    hub->OnClip([e](const transport::Peer& p, const std::string& t) {
      e->note([&] { e->clips.emplace_back(p, t); });
    });
    hub->OnError([e](const Error& err) { e->note([&] { e->errors.push_back(err.text()); }); });
    hub->OnGuest([e](const GuestState& s) { e->note([&] { e->guest.push_back(s); }); });
    hub->OnSavedChanged(
        [e](const std::vector<SavedDeviceView>&) { e->note([&] { ++e->savedChanged; }); });
  }
  // Announces go to the other rigs' discovery ports.
  void sees(const HubRig& other) { targets->push_back(other.discoveryPort); }
  ~HubRig() {
    hub->Stop();
    hub->WaitIdle(20s);
  }
};

// Starts both hubs and waits until each lists the other.
inline void startPair(HubRig& a, HubRig& b) {
  a.sees(b);
  b.sees(a);
  ASSERT_TRUE(a.hub->Start(util::Context::background()));
  ASSERT_TRUE(b.hub->Start(util::Context::background()));
  auto listed = [](HubRig& r, const std::string& id) {
    for (int i = 0; i < 400; ++i) {
      for (const auto& p : r.hub->Peers())
        if (p.ID == id) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  };
  ASSERT_TRUE(listed(a, b.hub->SelfID()));
  ASSERT_TRUE(listed(b, a.hub->SelfID()));
}

}  // namespace velmora::peers::testing
