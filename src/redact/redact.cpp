/*
 * Replaces findings in a text by a mask or by tokens of the form {{VELMORA:type:hash}}, in two
 * passes over the findings sorted by position. The first asks for the decision on each valid
 * finding; the second copies the text between findings and writes the replacements. A value met
 * before, in this call or in a store that can look up plaintext, can get its earlier token again.
 * New mappings reach the store only once the whole output is built.
 */
#include <algorithm>
#include <map>

#include "redact/redact.hpp"
#include "util/strfmt.hpp"

namespace velmora::redact {

namespace {

using util::Error;

constexpr std::string_view tokenOpen = "{{VELMORA:";

std::expected<core::TokenType, Error> tokenTypeFor(std::string_view findingType) {
  if (findingType.starts_with(scanner::TypeCustomPrefix) &&
      findingType.size() > scanner::TypeCustomPrefix.size())
    return core::TokenTypeCustom;
  if (auto t = core::TokenTypeFromString(findingType)) return *t;
  return std::unexpected(Error("redact: unknown finding type " + util::quote(findingType)));
}

// The type must survive the trip to its token spelling and back; otherwise the written token would
// name another type than the mapping holds, so Redact mints a new one.
std::optional<std::string> reusableTokenType(core::TokenType t) {
  const std::string typ = detail::tokenType(core::String(t));
  auto back = core::TokenTypeFromString(typ);
  if (!back || *back != t) return std::nullopt;
  return typ;
}

void append(Bytes& out, std::string_view s) {
  out.insert(out.end(), s.begin(), s.end());
}

void appendToken(Bytes& out, std::string_view typ, std::string_view hash) {
  append(out, tokenOpen);
  append(out, typ);
  append(out, ":");
  append(out, hash);
  append(out, "}}");
}

// An empty range is valid. The tests on Start come first and leave End non-negative by the time it
// is cast to unsigned.
bool validRange(const scanner::Finding& f, std::size_t n) {
  return f.Start >= 0 && f.Start <= f.End && static_cast<std::uint64_t>(f.End) <= n;
}

}  // namespace

std::expected<Redacted, util::Error> Redact(ByteView input, const scanner::Findings& findings,
                                            const DecideFunc& decide, TokenStore& store) {
  const std::size_t n = input.size();
  std::vector<scanner::Finding> sorted = findings;
  // Longer first at equal starts, so the wider finding wins: of 0..5, 0..9 and 3..12 the second
  // pass takes 0..9 and skips the others, which start before 9.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    if (a.Start != b.Start) return a.Start < b.Start;
    return a.End > b.End;
  });

  // Every decision comes first, so that a blocking value refuses the text before anything is
  // minted, even when it overlaps a value that would be replaced.
  std::vector<std::string> decisions(sorted.size());
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const auto& f = sorted[i];
    if (!validRange(f, n)) continue;
    decisions[i] = decide(f, input.subspan(static_cast<std::size_t>(f.Start),
                                           static_cast<std::size_t>(f.End - f.Start)));
    if (decisions[i] == "block") return std::unexpected(ErrBlocked());
  }

  // Null when the store offers no lookup by plaintext; reuse then reaches only values seen in this
  // call.
  auto* index = dynamic_cast<PlaintextIndex*>(&store);
  std::map<Digest, PlainName> seen;
  std::set<std::string, std::less<>> taken;
  Redacted r;
  r.Output.reserve(n);
  std::vector<TokenMapping> pending;  // their plaintext copies wipe themselves on every way out
  std::size_t pos = 0;

  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const auto& f = sorted[i];
    // Repeats the range test of the first pass: a finding that fails it has an empty decision,
    // which would end in the unknown-action error below.
    if (!validRange(f, n) || static_cast<std::size_t>(f.Start) < pos) continue;
    const auto start = static_cast<std::size_t>(f.Start), end = static_cast<std::size_t>(f.End);
    const ByteView value = input.subspan(start, end - start);
    const std::string& action = decisions[i];

    if (action == "redact" || action == "mask") {
      r.Output.insert(r.Output.end(), input.begin() + pos, input.begin() + start);
      append(r.Output, Mask);
      pos = end;
      r.Actions.push_back({action, "", f.Type});
      continue;
    }
    if (action == "block") return std::unexpected(ErrBlocked());
    if (action != "tokenize")
      return std::unexpected(Error("redact: unknown policy action " + util::quote(action) +
                                   " for finding type " + util::quote(f.Type)));

    r.Output.insert(r.Output.end(), input.begin() + pos, input.begin() + start);
    const Digest vh = detail::sha256(value);
    std::optional<PlainName> known;
    // seen is asked first because values minted in this call are not in the store yet.
    if (auto it = seen.find(vh); it != seen.end()) {
      known = it->second;
    } else if (index != nullptr) {
      known = index->LookupPlaintext(vh);
    }
    if (known && !known->SHORTHash.empty()) {
      if (auto typ = reusableTokenType(known->Type)) {
        appendToken(r.Output, *typ, known->SHORTHash);
        pos = end;
        r.Actions.push_back({"tokenize", known->SHORTHash, f.Type});
        continue;
      }
    }

    auto id = core::random16();
    if (!id) return std::unexpected(Error::wrap("redact: CSPRNG", id.error()));
    auto tt = tokenTypeFor(f.Type);
    if (!tt) return std::unexpected(tt.error());
    std::string hash;
    // taken holds the hashes minted in this call, which the store cannot report yet, and those the
    // store was found to hold. It is the only argument that changes between two tries, so each
    // collision must be added before the next.
    while (true) {
      auto pick = detail::shortHash(*id, taken);
      if (!pick) return std::unexpected(ErrNoFreeHash());
      auto existing = store.LookupShortHash(*pick);
      if (existing) {
        taken.insert(*pick);  // the returned copy wipes itself here
        continue;
      }
      // Only ErrUnknownItem means the hash is free; another store failure must not be read as
      // that.
      if (!existing.error().is(core::ErrUnknownItem)) return std::unexpected(existing.error());
      hash = std::move(*pick);
      break;
    }
    taken.insert(hash);
    pending.push_back({*id, *tt, hash, util::SecretBytes::copyOf(value)});
    appendToken(r.Output, detail::tokenType(f.Type), hash);
    seen[vh] = PlainName{hash, *tt};
    pos = end;
    r.Actions.push_back({"tokenize", hash, f.Type});
  }
  r.Output.insert(r.Output.end(), input.begin() + pos, input.end());

  // A failure discards the output, so the caller never receives text with a new token whose
  // mapping was refused.
  for (const auto& m : pending)
    if (auto ok = store.AddMapping(m); !ok) return std::unexpected(ok.error());
  return r;
}

}  // namespace velmora::redact
