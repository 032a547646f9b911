#include <re2/re2.h>

#include "redact/redact.hpp"
#include "util/strfmt.hpp"

namespace velmora::redact {

namespace {

constexpr std::size_t snippetRadius = 64;

const RE2& tokenRe() {
  static const RE2 re{std::string(TokenRe)};
  return re;
}

}  // namespace

std::expected<Bytes, util::Error> Restore(const util::Context& ctx, ByteView text,
                                          TokenStore& store, Approver& approver) {
  const std::string_view in = util::asChars(text);
  const re2::StringPiece whole(in.data(), in.size());
  struct replacement {
    std::size_t start, end;
    util::SecretBytes value;
  };
  // Values are collected first so the result can be sized once: a growing buffer would leave
  // copies of restored values behind in freed memory.
  std::vector<replacement> repl;
  std::size_t outLen = in.size();

  std::size_t pos = 0;
  re2::StringPiece m[3];
  while (pos < whole.size() && tokenRe().Match(whole, pos, whole.size(), RE2::UNANCHORED, m, 3)) {
    const auto start = static_cast<std::size_t>(m[0].data() - whole.data());
    const std::size_t end = start + m[0].size();
    pos = end;
    const std::string_view typ(m[1].data(), m[1].size());
    const std::string_view hash(m[2].data(), m[2].size());

    if ((start > 0 && in[start - 1] == '{') || (end < in.size() && in[end] == '}')) continue;
    auto mapping = store.LookupShortHash(hash);
    if (!mapping) {
      if (mapping.error().is(core::ErrUnknownItem)) continue;
      return std::unexpected(mapping.error());
    }
    // The mapping's plaintext wipes itself whenever `mapping` goes out of scope below.
    const auto parsed = core::TokenTypeFromString(typ);
    if (!parsed || *parsed != mapping->Type) continue;
    const std::size_t s0 = start > snippetRadius ? start - snippetRadius : 0;
    const std::size_t s1 = std::min(in.size(), end + snippetRadius);
    auto ok = approver.Approve(ctx, *mapping, text.subspan(s0, s1 - s0));
    if (!ok) return std::unexpected(ok.error());
    if (!*ok) continue;
    outLen = outLen - (end - start) + mapping->Plaintext.size();
    repl.push_back({start, end, std::move(mapping->Plaintext)});
  }

  Bytes out;
  out.reserve(outLen);
  std::size_t copied = 0;
  for (const auto& r : repl) {
    out.insert(out.end(), text.begin() + copied, text.begin() + r.start);
    const ByteView v = r.value;
    out.insert(out.end(), v.begin(), v.end());
    copied = r.end;
  }
  out.insert(out.end(), text.begin() + copied, text.end());
  return out;
}

std::expected<Bytes, util::Error> StreamRestorer::Write(const util::Context& ctx, ByteView piece) {
  carry_.insert(carry_.end(), piece.begin(), piece.end());
  const std::size_t hold = detail::holdFrom(util::asChars(carry_));
  if (hold == 0) return Bytes{};
  auto restored = Restore(ctx, ByteView(carry_).first(hold), store_, appr_);
  if (!restored) return std::unexpected(restored.error());
  Bytes held(carry_.begin() + static_cast<std::ptrdiff_t>(hold), carry_.end());
  util::wipe(carry_);
  carry_.swap(held);  // `held` now owns the wiped old buffer
  return restored;
}

std::expected<Bytes, util::Error> StreamRestorer::Flush() {
  if (carry_.empty()) return Bytes{};
  if (detail::classifyPrefix(util::asChars(carry_)) == detail::prefixPartial) {
    const std::size_t n = carry_.size();
    Wipe();
    return std::unexpected(util::Error::wrapText(
        util::sprintf("%s (%zu bytes held)", ErrUnclosedToken().text().c_str(), n),
        ErrUnclosedToken()));
  }
  Bytes out = carry_;
  Wipe();
  return out;
}

}  // namespace velmora::redact
