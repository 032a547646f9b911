// Redaction and restore: replaces found values by placeholder tokens or a mask before a text
// leaves the machine, and puts the values of known tokens back into answers, whole or streamed.
//
//   token = "{{VELMORA:" TYPE ":" HASH "}}"   TYPE: finding type in upper case ("CUSTOM" for custom
//                                             rules); HASH: 8..64 lower-case hex characters, a
//                                             prefix of SHA-256 of the mapping's random 16-byte id
//
//   auto r = redact::Redact(text, findings, decide, store);   // r->Output, r->Actions
//   auto back = redact::Restore(ctx, answer, store, approver);
//
// The token store keeps the mappings (value bytes included); the approver is asked before a value
// is put back. Both are the caller's and must allow the concurrent calls of their own callers;
// redaction and restore call them from the calling thread only.
//
// Thread safety: `Redact` and `Restore` keep no state. A `StreamRestorer` belongs to one stream and
// is used by one thread at a time. Ownership: every copy of a value made here is wiped when it is
// dropped; a `TokenMapping` owns its plaintext and wipes it on destruction.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/item.hpp"
#include "core/primitives.hpp"
#include "core/token_mappings.hpp"
#include "scanner/scanner.hpp"
#include "util/bytes.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace velmora::redact {

using util::Bytes;
using util::ByteView;
using Digest = std::array<std::uint8_t, 32>;

// One placeholder token and the value it stands for, as the vault keeps it.
using TokenMapping = core::TokenMapping;

// One replacement made, for reporting: "tokenize", "redact" or "mask".
struct Action {
  std::string Kind;
  std::string ShortHash;  // the token's HASH for "tokenize", empty otherwise
  std::string Type;       // the finding's type
  bool operator==(const Action&) const = default;
};

// A token already issued for a value.
struct PlainName {
  std::string SHORTHash;
  core::TokenType Type = core::TokenTypeUnknown;
};

// Where token mappings live.
class TokenStore {
 public:
  virtual ~TokenStore() = default;
  // Keeps a copy of the mapping; the caller wipes its plaintext after the call.
  [[nodiscard]] virtual std::expected<void, util::Error> AddMapping(const TokenMapping& m) = 0;
  // The mapping with this HASH; an error that `is(core::ErrUnknownItem)` when there is none.
  // The caller owns the returned plaintext.
  [[nodiscard]] virtual std::expected<TokenMapping, util::Error> LookupShortHash(
      std::string_view hash) = 0;
};

// Optional capability of a store: the token already issued for a value (by its SHA-256), so that
// one value keeps one token.
class PlaintextIndex {
 public:
  virtual ~PlaintextIndex() = default;
  [[nodiscard]] virtual std::optional<PlainName> LookupPlaintext(const Digest& valueHash) = 0;
};

// The consent hook asked before a value is put back; `snippet` is the unrestored text around the
// token (up to 64 bytes each side).
class Approver {
 public:
  virtual ~Approver() = default;
  [[nodiscard]] virtual std::expected<bool, util::Error> Approve(const util::Context& ctx,
                                                                 const TokenMapping& m,
                                                                 ByteView snippet) = 0;
};

// The policy's action for one finding: "block", "tokenize", "redact" or "mask". `value` is a view
// into the input, valid only during the call.
using DecideFunc = std::function<std::string(const scanner::Finding& f, ByteView value)>;

// Identity sentinels; callers test with `Error::is`.
[[nodiscard]] const util::Error& ErrBlocked();  // "redact: a blocking secret was found"
[[nodiscard]] const util::Error&
ErrUnclosedToken();  // "redact: unclosed token at the end of the stream"
// Every prefix of a new id's hash, 8 to 64 characters, is already taken.
[[nodiscard]] const util::Error& ErrNoFreeHash();

inline constexpr std::string_view Mask = "[REDACTED]";
inline constexpr std::size_t shortHashMinLen = 8;
// The pattern that finds tokens (RE2 syntax); group 1 is TYPE, group 2 is HASH.
inline constexpr std::string_view TokenRe = R"(\{\{VELMORA:([A-Z0-9_]+):([0-9a-f]{8,})\}\})";

struct Redacted {
  Bytes Output;
  std::vector<Action> Actions;  // in text order
};

// Applies the decisions to the findings: values are replaced by tokens or the mask; new mappings
// go to the store once the output is complete. A "block" decision refuses the whole text.
[[nodiscard]] std::expected<Redacted, util::Error> Redact(ByteView input,
                                                          const scanner::Findings& findings,
                                                          const DecideFunc& decide,
                                                          TokenStore& store);

// Puts back the values of the tokens the store knows, whose TYPE fits and whose restore the
// approver allows; every other token stays as it is.
[[nodiscard]] std::expected<Bytes, util::Error> Restore(const util::Context& ctx, ByteView text,
                                                        TokenStore& store, Approver& approver);

// Restores a stream piece by piece, holding back the end of the text while it may still be the
// beginning of a token (never more than one token's length).
class StreamRestorer {
 public:
  StreamRestorer(TokenStore& store, Approver& approver) : store_(store), appr_(approver) {}
  StreamRestorer(const StreamRestorer&) = delete;
  StreamRestorer& operator=(const StreamRestorer&) = delete;
  ~StreamRestorer() { Wipe(); }

  // The bytes that may be released now, restored. On an error nothing is released and every byte
  // received so far stays held.
  [[nodiscard]] std::expected<Bytes, util::Error> Write(const util::Context& ctx, ByteView piece);
  // The held rest, unchanged; an unfinished token is an error (and is dropped).
  [[nodiscard]] std::expected<Bytes, util::Error> Flush();
  void Wipe() noexcept { util::wipeAndClear(carry_); }

 private:
  TokenStore& store_;
  Approver& appr_;
  Bytes carry_;
};

[[nodiscard]] inline StreamRestorer NewStreamRestorer(TokenStore& store, Approver& approver) {
  return StreamRestorer(store, approver);
}

// An in-process token store with a plaintext index, for a session's tokens and for tests.
// Thread-safe.
class MemoryTokenStore final : public TokenStore, public PlaintextIndex {
 public:
  [[nodiscard]] std::expected<void, util::Error> AddMapping(const TokenMapping& m) override;
  [[nodiscard]] std::expected<TokenMapping, util::Error> LookupShortHash(
      std::string_view hash) override;
  [[nodiscard]] std::optional<PlainName> LookupPlaintext(const Digest& valueHash) override;
  [[nodiscard]] std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, TokenMapping, std::less<>> byHash_;
  std::map<Digest, PlainName> byValue_;
};

// Internal pieces, exposed for tests.
namespace detail {
enum prefixKind { prefixNone = 0, prefixPartial = 1, prefixComplete = 2 };
[[nodiscard]] prefixKind classifyPrefix(std::string_view s);
[[nodiscard]] std::size_t holdFrom(std::string_view buf);
[[nodiscard]] std::string tokenType(std::string_view findingType);
[[nodiscard]] std::optional<std::string> shortHash(const core::ID& id,
                                                   const std::set<std::string, std::less<>>& taken);
[[nodiscard]] Digest sha256(ByteView b);
}  // namespace detail

}  // namespace velmora::redact
