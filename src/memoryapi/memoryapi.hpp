// The memory API: a small loopback HTTP service through which a local AI assistant reads and adds
// the owner's memory records (the fact, profile, context, feature and failed kinds).
//
//   auto srv = memoryapi::New({.Port = 0, .Vault = store, .Token = std::move(token)});
//   std::thread t([&] { (void)(*srv)->Serve(); });      // until Shutdown
//   ...                                                  // clients use (*srv)->Addr()
//   (void)(*srv)->Shutdown(std::chrono::seconds(3));
//   t.join();
//
// Only requests naming the server by a loopback name and its port (Host "127.0.0.1:<port>",
// "localhost:<port>" or "[::1]:<port>") reach the routes; any other Host gets 403 before its
// token is looked at, so a web page whose name was rebound to 127.0.0.1 learns nothing.
//
// Three routes: GET "/v1/memory/healthz", POST "/v1/memory/search" and POST "/v1/memory/remember".
// Each demands "Authorization: Bearer <token>" (compared in constant time) and then a token from
// one bucket shared by every authorised client; every refusal is a JSON error of type
// "memory_error" and never carries a store's or a parser's own text. The server holds no vault
// state: each request asks the store afresh, so locking the vault turns every answer into 423.
// Log lines name counts and types only, never a query, title or content.
//
// Thread safety: requests are served concurrently, each on a thread of its own; the store must
// tolerate concurrent calls. `Serve` runs once, on one thread; `Shutdown` and `Addr` may be called
// from any thread. Ownership: the server owns its listener from `New` on and closes it in
// `Shutdown` or its destructor; it shares the store with its creator.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/item.hpp"
#include "core/primitives.hpp"
#include "util/bytes.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"

namespace velmora::memoryapi {

inline constexpr std::size_t MaxBodyBytes = 262144;
inline constexpr int DefaultLimit = 20;
inline constexpr int MaxLimit = 100;
inline constexpr double defaultRate = 5;
inline constexpr int defaultBurst = 20;

// For a store to return (wrapped) when a record is over its size limit; answered with 413.
inline const util::Error ErrTooLarge{"memory record too large"};

// What the server needs of the vault. The locked error is the vault core's ErrLocked, found
// anywhere in the returned error's chain.
class Store {
 public:
  virtual ~Store() = default;
  [[nodiscard]] virtual std::expected<core::ID, util::Error> AddItem(
      core::ItemKind kind, std::string_view title, const std::vector<core::Field>& fields) = 0;
  [[nodiscard]] virtual bool IsUnlocked() = 0;
  [[nodiscard]] virtual std::expected<std::vector<core::Item>, util::Error> SearchMemory(
      std::string_view query) = 0;
};

// One structured log record at information level: a message and its attributes in order.
using LogAttrs = std::vector<std::pair<std::string, std::string>>;
using Logger = std::function<void(std::string_view msg, const LogAttrs& attrs)>;

// How long a connection may take over each stage: the whole request header (from the accept for
// a connection's first request, from its first byte later), the body from the end of the
// header, an answer its client stops taking, and the wait for the next request on a kept-alive
// connection. A header past its deadline closes the connection.
struct Timeouts {
  std::chrono::milliseconds readHeader{5000};
  std::chrono::milliseconds read{30000};
  std::chrono::milliseconds write{30000};
  std::chrono::milliseconds idle{60000};
};

struct Config {
  int Port = 0;  // on 127.0.0.1; 0 picks a free port
  std::shared_ptr<Store> Vault;
  util::SecretBytes Token;
  Logger logger;                       // empty: standard error, in the standard log's layout
  double RateLimitPerSec = 0;          // 0 or less: defaultRate
  int RateLimitBurst = 0;              // 0 or less: defaultBurst
  const util::Clock* clock = nullptr;  // the bucket's clock; empty: the system clock
  Timeouts timeouts{};
};

class Server {
 public:
  virtual ~Server() = default;
  // "127.0.0.1:<port>".
  [[nodiscard]] virtual std::string Addr() const = 0;
  // Serves until Shutdown, which ends it without an error; any other end is an error.
  [[nodiscard]] virtual std::expected<void, util::Error> Serve() = 0;
  // Stops accepting, closes idle connections and waits for the active ones to finish; past the
  // deadline they are cut and the error is "context deadline exceeded". Later calls do nothing.
  [[nodiscard]] virtual std::expected<void, util::Error> Shutdown(
      std::chrono::milliseconds deadline) = 0;
};

// Checks the configuration, applies the defaults and binds the listener; nothing is served yet.
// Errors: "memoryapi: Config.Vault is required (an open vault)", "memoryapi: Config.Token is
// required", "memoryapi: port %d is out of range", "memoryapi: " + the listener's error.
[[nodiscard]] std::expected<std::unique_ptr<Server>, util::Error> New(Config cfg);

}  // namespace velmora::memoryapi
