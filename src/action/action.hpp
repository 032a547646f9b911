// The action executor: one HTTP request in the user's name with a credential taken from a vault
// record, so that a local client can use the credential without ever holding it.
//
// The client names the record, its secret field, a method, a path and a body (`Intent`); the
// record itself says where the request goes (its address field). Every part of the intent and of
// the address is checked, the destination is asked about in the threat base (by name and by every
// address it resolves to, and the connection is pinned to exactly those addresses), the request
// goes out with the secret as a bearer credential, and the status, content type and body come
// back, capped in size. The secret is never returned or logged: an answer that echoes it has each
// exact copy replaced by "[REDACTED]".
//
//   auto exec = action::New(vault).WithThreat(base);
//   auto r = exec.Do(ctx, {.Record = id, .Field = "token", .Method = "GET", .Path = "/me"});
//   if (!r) log(action::Reason(r.error()));   // "path_refused", "not_reached", ...
//
// Thread safety: `Do` may run on many threads at once; the executor does not change after
// `WithThreat`. The vault must outlive the executor.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/item.hpp"
#include "core/record_store.hpp"
#include "core/vault.hpp"
#include "http/http.hpp"
#include "threatfeed/threatfeed.hpp"
#include "util/bytes.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace velmora::action {

// What the executor needs of the vault.
class Vault {
 public:
  virtual ~Vault() = default;
  [[nodiscard]] virtual core::Result<core::Item> GetItem(const core::ID& id) const = 0;
  [[nodiscard]] virtual std::vector<core::ItemMeta> ListItems() const = 0;
};

// The vault core as an action vault.
class CoreVault final : public Vault {
 public:
  explicit CoreVault(const core::Vault& v) : v_(v) {}
  [[nodiscard]] core::Result<core::Item> GetItem(const core::ID& id) const override {
    return v_.GetItem(id);
  }
  [[nodiscard]] std::vector<core::ItemMeta> ListItems() const override { return v_.ListItems(); }

 private:
  const core::Vault& v_;
};

struct Intent {
  std::string Record;  // 32 hexadecimal characters, either case
  std::string Field;   // the Key of the secret field
  std::string Method;  // "GET" or "POST" after trimming and upper-casing
  std::string Path;    // with an optional query, appended to the destination
  util::Bytes Body;    // only with "POST"
};

struct Result {
  int Status = 0;
  std::string ContentType;  // at most maxContentTypeLen bytes
  util::Bytes Body;         // at most the executor's cap
};

inline constexpr std::chrono::seconds DefaultTimeout{30};
inline constexpr std::int64_t DefaultMaxResponseBytes = 1 << 20;
inline constexpr std::size_t maxResponseHeaderBytes = 65536;
inline constexpr std::size_t maxContentTypeLen = 256;

// How connections are made: phase limits, the trust store and the name resolver (used by the
// threat check and, pinned, by the connection).
struct Transport {
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(10)};
  std::chrono::milliseconds tlsTimeout{std::chrono::seconds(10)};
  std::chrono::milliseconds headerTimeout{std::chrono::seconds(20)};
  std::size_t maxHeaderBytes = maxResponseHeaderBytes;
  std::string caFile{};       // empty: the system's trusted roots
  http::Resolver resolver{};  // empty: the system resolver
};

[[nodiscard]] Transport defaultTransport();

// "the target answered with a redirect - refused".
[[nodiscard]] const util::Error& ErrRedirectRefused();

class Executor {
 public:
  Executor(const Vault& vault, Transport transport, std::chrono::milliseconds timeout,
           std::int64_t max)
      : vault_(&vault), transport_(std::move(transport)), timeout_(timeout), max_(max) {}

  // Sets the threat base (an absent base switches both threat checks off).
  Executor& WithThreat(threatfeed::Base base) {
    threat_ = std::move(base);
    return *this;
  }

  // On an error the result is empty.
  [[nodiscard]] std::expected<Result, util::Error> Do(const util::Context& ctx,
                                                      const Intent& intent) const;

 private:
  const Vault* vault_;
  Transport transport_;
  std::chrono::milliseconds timeout_;
  std::int64_t max_;
  threatfeed::Base threat_;
};

[[nodiscard]] Executor New(const Vault& vault);
[[nodiscard]] Executor NewWithTransport(const Vault& vault, Transport transport,
                                        std::chrono::milliseconds timeout, std::int64_t max);

// The reason code logged for an error: "" for none, else the first of the executor's errors
// that it is or wraps ("redirect_refused", "bad_record_id", ..., "not_reached"), else "failed".
[[nodiscard]] std::string Reason(const std::optional<util::Error>& err);

// The pieces of the address checks, exposed for tests.
namespace detail {
struct Destination {
  std::string scheme, authority, base;
  bool operator==(const Destination&) const = default;
};
[[nodiscard]] std::expected<Destination, util::Error> splitDestination(std::string_view address);
[[nodiscard]] std::string dialedHost(std::string_view text);
[[nodiscard]] bool isLoopback(std::string_view host);
[[nodiscard]] bool hostNamesItself(std::string_view host);
[[nodiscard]] bool checkPath(std::string_view path);
}  // namespace detail

}  // namespace velmora::action
