// The custom-rule scanner: finds the active profile's terms and patterns in a text.
#include <exception>
#include <system_error>
#include <thread>

#include "policy/detail/loaded.hpp"
#include "policy/policy.hpp"
#include "util/detail/utf8.hpp"
#include "util/strfmt.hpp"

namespace velmora::policy {

namespace detail {

std::unique_ptr<RE2> compile(std::string_view pattern) {
  RE2::Options opts;
  opts.set_log_errors(false);
  opts.set_never_capture(true);  // only the whole match is ever asked for
  return std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
}

std::unique_ptr<RE2> scoutFor(std::string_view pattern) {
  if (!pattern.starts_with("\\b")) return nullptr;
  const std::string_view rest = pattern.substr(2);
  // "\b*x" and the like: the assertion is not an atom of its own that can simply go.
  if (rest.empty() || rest.find_first_of("*+?{") == 0) return nullptr;
  // "\bfoo\d+" gives the scout "foo\d+". The remainder may not compile alone, and the rule then
  // simply runs without a scout.
  auto re = compile(rest);
  if (!re->ok()) return nullptr;
  return re;
}

namespace {

// The leftmost-first match of `re` that starts at or after `pos`.
bool nextMatch(const RE2& re, const RE2* scout, const re2::StringPiece& all, std::size_t pos,
               re2::StringPiece& m) {
  if (scout == nullptr) return re.Match(all, pos, all.size(), RE2::UNANCHORED, &m, 1);
  // With "\bcat" on "concat cat" the scout stops at 3, where the pattern fails because "n"
  // precedes it; the search resumes at 4, and the candidate at 7 matches.
  for (std::size_t from = pos; from <= all.size();) {
    re2::StringPiece c;
    if (!scout->Match(all, from, all.size(), RE2::UNANCHORED, &c, 1)) return false;
    const auto start = static_cast<std::size_t>(c.data() - all.data());
    // The whole text stays the context, so \b at `start` sees the byte before it.
    if (re.Match(all, start, all.size(), RE2::ANCHOR_START, &m, 1)) return true;
    // One byte past the candidate's start, not its end, since a real match may begin inside a
    // rejected candidate.
    from = start + 1;
  }
  return false;
}

}  // namespace

void forEachMatch(const RE2& re, std::string_view text,
                  const std::function<void(std::size_t, std::size_t)>& fn, const RE2* scout) {
  // Gives the offset arithmetic a real base pointer, and lets an empty text still be searched for
  // an empty match.
  if (text.data() == nullptr) text = std::string_view("", 0);
  const re2::StringPiece all(text.data(), text.size());
  std::size_t pos = 0;
  std::size_t prevEnd = std::string_view::npos;
  while (pos <= text.size()) {
    re2::StringPiece m;
    if (!nextMatch(re, scout, all, pos, m)) break;
    const auto start = static_cast<std::size_t>(m.data() - text.data());
    const std::size_t end = start + m.size();
    bool accept = true;
    // True only for an empty match at `pos` itself. "a*" on "baaac" reports (0,0), (1,4) and
    // (5,5): the empty match at 4 touches the end of the previous one and is dropped.
    if (end == pos) {
      // An empty match: step over one character so the search moves on.
      if (start == prevEnd) accept = false;
      if (pos >= text.size()) {
        // Past the end on purpose, as `pos == size` would still pass the loop condition and find
        // the same empty match again.
        pos = text.size() + 1;
      } else {
        const auto [r, n] = util::detail::decodeRune(text, pos);
        pos += n == 0 ? 1 : n;
      }
    } else {
      pos = end;
    }
    prevEnd = end;
    if (accept) fn(start, end);
  }
}

std::string foldASCII(std::string_view s) {
  std::string out(s);
  // Changes bytes in place and never the length, so offsets found in the folded copy hold in the
  // original input; `scanRule` depends on this.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  return out;
}

void literalSpans(std::string_view hay, std::string_view needle,
                  std::vector<std::pair<std::size_t, std::size_t>>& out) {
  // An empty needle is found everywhere and would never move the search forward.
  if (needle.empty()) return;
  // "aa" in "aaaa" gives (0,2) and (2,4), but in "aaa" only (0,2).
  for (std::size_t p = hay.find(needle); p != std::string_view::npos;
       p = hay.find(needle, p + needle.size()))
    out.emplace_back(p, p + needle.size());
}

// Does not fail on a bad rule: the reason is stored in the rule's `err`, and `Scan` reports it
// later.
std::shared_ptr<const Loaded> prepare(Profile p) {
  auto l = std::make_shared<Loaded>();
  for (const auto& r : p.CustomRules) {
    RuleMeta m;
    m.typ = CustomType(r.ID);
    const auto [risk, ok] = scanner::RiskFromString(r.Risk);
    m.risk = risk;
    if (!ok) {
      m.err =
          util::Error("custom rule " + util::quote(r.ID) + ": unknown risk " + util::quote(r.Risk));
    } else if (r.Kind == "regex") {
      auto re = compile(r.Pattern);
      if (re->ok()) {
        m.re = std::move(re);
        m.scout = scoutFor(r.Pattern);
      } else
        m.err = util::Error("custom rule " + util::quote(r.ID) + ": " + re->error());
    } else if (r.Kind == "terms") {
      for (const auto& t : r.Terms) m.needles.push_back(r.IgnoreCase ? foldASCII(t) : t);
      // One such rule is enough; the scanner then folds the input once and shares the copy among
      // the rules.
      l->foldInput |= r.IgnoreCase;
    } else {
      m.err =
          util::Error("custom rule " + util::quote(r.ID) + ": unknown kind " + util::quote(r.Kind));
    }
    // Pushed for a failed rule as well, so `metas[i]` always belongs to `CustomRules[i]`.
    l->metas.push_back(std::move(m));
  }
  // Moved only after the loop, which still refers to the rules inside `p`.
  l->profile = std::move(p);
  return l;
}

}  // namespace detail

namespace {

void scanRule(const detail::RuleMeta& m, const CustomRule& r, std::string_view in,
              std::string_view folded, scanner::Findings& out) {
  if (m.re) {
    detail::forEachMatch(
        *m.re, in,
        [&](std::size_t s, std::size_t e) {
          // A pattern such as "x*" also matches nothing at all; those empty matches are no
          // findings.
          if (e > s) out.push_back(scanner::makeFinding(m.typ, m.risk, s, e));
        },
        m.scout.get());
    return;
  }
  // Occurrences of different terms are independent and may overlap.
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  const std::string_view hay = r.IgnoreCase ? folded : in;
  for (const auto& needle : m.needles) {
    spans.clear();
    detail::literalSpans(hay, needle, spans);
    for (const auto& [s, e] : spans) out.push_back(scanner::makeFinding(m.typ, m.risk, s, e));
  }
}

}  // namespace

class CustomScanner final : public scanner::Scanner {
 public:
  explicit CustomScanner(std::shared_ptr<const Engine> eng) : eng_(std::move(eng)) {}

  [[nodiscard]] scanner::ScanResult Scan(const util::Context& ctx,
                                         util::ByteView input) const override {
    // Cancellation is looked at here only; a scan that has begun runs to its end.
    if (auto err = ctx.err()) return std::unexpected(*err);
    if (!eng_) return scanner::Findings{};
    // Holding the loaded profile keeps it whole for this scan, whatever reloads meanwhile.
    const auto loaded = eng_->activeLoaded();
    if (!loaded || loaded->profile.CustomRules.empty()) return scanner::Findings{};
    const auto& rules = loaded->profile.CustomRules;
    const auto& metas = loaded->metas;
    // One unusable rule fails the whole scan before any search, so a caller never takes findings
    // that lack that rule for a complete result.
    for (const auto& m : metas)
      if (m.err) return std::unexpected(*m.err);

    const std::string_view in = util::asChars(input);
    const std::string folded = loaded->foldInput ? detail::foldASCII(in) : std::string();
    // One slot per rule: workers write only to their own index, which needs no lock and keeps the
    // result the same whether or not threads were used.
    std::vector<scanner::Findings> per(rules.size());
    std::vector<std::optional<util::Error>> errs(rules.size());
    auto one = [&](std::size_t i) {
      // A rule that runs out of memory fails the scan, not the process.
      try {
        scanRule(metas[i], rules[i], in, folded, per[i]);
      } catch (const std::exception& e) {
        errs[i] = util::Error("custom rule " + util::quote(rules[i].ID) + ": " + e.what());
      }
    };
    if (in.size() >= parallelScanMin && rules.size() > 1) {
      // Leaving this block joins the threads, so the slots are complete when they are read below,
      // and the locals captured by `one` outlive their users.
      std::vector<std::jthread> workers;
      for (std::size_t i = 0; i < rules.size(); ++i) {
        // Regex rules get threads; the terms rules run on the calling thread in the loop below,
        // while the workers are busy.
        if (!metas[i].re) continue;
        try {
          workers.emplace_back(one, i);
        } catch (const std::system_error&) {
          one(i);  // no thread to be had: this rule runs here
        }
      }
      for (std::size_t i = 0; i < rules.size(); ++i)
        if (!metas[i].re) one(i);
    } else {
      for (std::size_t i = 0; i < rules.size(); ++i) one(i);
    }

    // Findings come out in rule order, not by position, and those of different rules may overlap.
    // With several failures, the first rule's error is returned.
    scanner::Findings out;
    for (std::size_t i = 0; i < rules.size(); ++i) {
      if (errs[i]) return std::unexpected(*errs[i]);
      out.insert(out.end(), std::make_move_iterator(per[i].begin()),
                 std::make_move_iterator(per[i].end()));
    }
    return out;
  }

 private:
  std::shared_ptr<const Engine> eng_;
};

// A null engine is accepted; the scanner then finds nothing.
std::shared_ptr<const scanner::Scanner> NewCustomScanner(std::shared_ptr<const Engine> eng) {
  return std::make_shared<CustomScanner>(std::move(eng));
}

}  // namespace velmora::policy
