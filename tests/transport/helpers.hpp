// Loopback fixtures shared by the transport tests: connected socket pairs and a thread runner.
#pragma once

#include <gtest/gtest.h>

#include <future>

#include "transport/internal.hpp"

namespace velmora::transport::testing {

using namespace std::chrono_literals;

struct ConnPair {
  net::ConnPtr client, server;
};

// A TCP connection over 127.0.0.1 with the listener already gone.
inline ConnPair connPair() {
  auto ln = net::Listener::listen("127.0.0.1", 0);
  EXPECT_TRUE(ln) << ln.error().text();
  auto c = net::dialTCP(Context{}, (*ln)->addr());
  EXPECT_TRUE(c) << c.error().text();
  auto s = (*ln)->accept();
  EXPECT_TRUE(s) << s.error().text();
  (void)(*ln)->close();
  return {*c, *s};
}

template <class F>
auto async(F&& f) {
  return std::async(std::launch::async, std::forward<F>(f));
}

// Ends a worker's context when a test leaves early, so a pending future never blocks the exit.
struct StopOnExit {
  std::stop_source& s;
  ~StopOnExit() { s.request_stop(); }
};

inline ID16 id16(std::uint8_t fill) {
  ID16 id{};
  id.fill(fill);
  return id;
}

inline Peer selfPeer(std::uint8_t dev, std::uint8_t vault) {
  Peer p;
  p.ID = deviceIDHex(id16(dev));
  p.Name = "dev" + std::to_string(dev);
  p.VaultID = id16(vault);
  return p;
}

inline Bytes bytesOf(std::string_view s) {
  return util::toBytes(s);
}

inline int portOf(const std::string& addr) {
  std::string host;
  int port = 0;
  EXPECT_TRUE(net::splitHostPort(addr, host, port));
  return port;
}

// The peer value discovery would report for a node listening on loopback.
inline Peer peerOf(const Node& n, const NodeConfig& c) {
  Peer p = c.Self;
  p.Addr = "127.0.0.1:" + std::to_string(portOf(n.Addr()));
  p.StreamAddr = "127.0.0.1:" + std::to_string(portOf(n.StreamAddr()));
  p.Proto = 1;
  p.ProtoMin = 1;
  p.ProtoMax = 2;
  p.Caps = 7;
  return p;
}

}  // namespace velmora::transport::testing
