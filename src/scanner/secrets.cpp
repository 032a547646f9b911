// Credentials: PEM private keys, vendor keys found by their documented prefixes, JSON Web Tokens,
// AWS secret keys near a marker word, database URLs and values assigned to trigger words
// (assignment.cpp).
//
// Several passes below remember where their last look-ahead ended. Without that, a long run of
// repeated anchors ("-eyJ-eyJ...", "password=password=...") would make each anchor rescan the
// same tail and the scan quadratic; with it, every result is the same and the work linear.
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <string>

#include "scanner/detail/assignment.hpp"
#include "scanner/detail/bytes.hpp"
#include "scanner/detail/literal_set.hpp"
#include "scanner/scanner.hpp"

namespace velmora::scanner {

namespace {

using namespace detail;
constexpr std::size_t npos = std::string_view::npos;

constexpr std::string_view prefixAWS = "AKIA";
constexpr std::string_view prefixAWSTemp = "ASIA";
constexpr std::string_view prefixGitHubFine = "github_pat_";
constexpr std::string_view stemSlack = "xox";
constexpr std::string_view prefixGoogle = "AIza";
constexpr std::string_view prefixOpenAI = "sk-";
constexpr std::string_view prefixAnthropic = "sk-ant-";
constexpr std::string_view prefixGroq = "gsk_";
constexpr std::string_view jwtStart = "eyJ";

constexpr std::string_view pemBegin = "-----BEGIN ";
constexpr std::string_view pemDashes = "-----";
constexpr std::size_t maxPEMLabel = 64;
constexpr std::array<std::string_view, 8> pemPrivateLabels{
    "PRIVATE KEY",         "RSA PRIVATE KEY",       "EC PRIVATE KEY",        "DSA PRIVATE KEY",
    "OPENSSH PRIVATE KEY", "ENCRYPTED PRIVATE KEY", "PGP PRIVATE KEY BLOCK", "PKCS7"};

RE2::Options reOptions() {
  RE2::Options o;
  o.set_log_errors(false);
  return o;
}

struct Patterns {
  RE2 aws{R"(\bAKIA[0-9A-Z]{16}\b)", reOptions()};
  RE2 github{R"(\b(?:(?:ghp|gho|ghu|ghs|ghr)_[A-Za-z0-9]{36}|github_pat_[A-Za-z0-9_]{82})\b)",
             reOptions()};
  RE2 slack{R"(\bxox[baprs]-[A-Za-z0-9-]+\b)", reOptions()};
  RE2 google{R"(\bAIza[A-Za-z0-9_-]{35}\b)", reOptions()};
  RE2 openai{R"(\bsk-[A-Za-z0-9_-]{20,}\b)", reOptions()};
  RE2 anthropic{R"(\bsk-ant-[A-Za-z0-9-]{30,}\b)", reOptions()};
  RE2 awsSecret{R"([A-Za-z0-9/+]{40,}=*)", reOptions()};
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

struct KeyGate {
  std::string_view typ;
  Risk risk;
  std::string_view gate;
  std::size_t pad;
  const RE2* re;
};

const std::array<KeyGate, 11>& keyGates() {
  static const std::array<KeyGate, 11> gates = [] {
    const Patterns& p = patterns();
    return std::array<KeyGate, 11>{{
        {TypeAWSKey, RiskHigh, prefixAWS, 20, &p.aws},
        {TypeGitHubPat, RiskCritical, "ghp_", 40, &p.github},
        {TypeGitHubPat, RiskCritical, "gho_", 40, &p.github},
        {TypeGitHubPat, RiskCritical, "ghu_", 40, &p.github},
        {TypeGitHubPat, RiskCritical, "ghs_", 40, &p.github},
        {TypeGitHubPat, RiskCritical, "ghr_", 40, &p.github},
        {TypeGitHubPat, RiskCritical, prefixGitHubFine, 90, &p.github},
        {TypeSlackToken, RiskHigh, stemSlack, 128, &p.slack},
        {TypeGoogleAPI, RiskHigh, prefixGoogle, 40, &p.google},
        {TypeOpenAIKey, RiskCritical, prefixOpenAI, 512, &p.openai},
        {TypeAnthropicKey, RiskCritical, prefixAnthropic, 512, &p.anthropic},
    }};
  }();
  return gates;
}

// In any letter case: AWS_SECRET_ACCESS_KEY, SECRET, Token, AccountKey.
constexpr std::array<std::string_view, 4> awsSecretMarkers{"aws_secret_access_key", "secret",
                                                           "token", "accountkey"};
constexpr std::size_t awsWindowPad = 104;

constexpr std::array<std::string_view, 18> dbSchemes{
    "jdbc:sqlserver", "mongodb+srv", "elasticsearch", "clickhouse", "postgresql", "cassandra",
    "postgres",       "mongodb",     "rediss",        "amqps",      "mysql",      "mssql",
    "redis",          "amqp",        "kafka",         "nats",       "etcd",       "oracle"};
constexpr std::size_t schemeReach = 32;

constexpr std::array<std::string_view, 17> secretTokenTails{
    prefixAnthropic, prefixOpenAI,     "ghp_",    "gho_",        "ghu_",       "ghs_",
    "ghr_",          prefixGitHubFine, prefixAWS, prefixAWSTemp, prefixGoogle, "xoxb-",
    "xoxp-",         "xoxa-",          "xoxr-",   prefixGroq,    jwtStart};
constexpr std::size_t secretTailWindow = 64;
constexpr std::size_t secretTailMinBody = 6;
constexpr std::size_t secretTailMinLabel = 4;

// Every anchor of this detector, found in one pass: the key gates, "eyJ", the AWS markers, "://",
// the PEM opening and the assignment triggers (those in any letter case).
constexpr std::size_t litGates = 0, litJWT = 11, litMarkers = 12, litURL = 16, litPEM = 17,
                      litWords = 18;

const LiteralSet& secretAnchors() {
  static const LiteralSet set = [] {
    std::vector<std::string_view> l;
    for (const KeyGate& g : keyGates()) l.push_back(g.gate);
    l.push_back(jwtStart);
    for (auto m : awsSecretMarkers) l.push_back(m);
    l.push_back("://");
    l.push_back(pemBegin);
    std::vector<bool> folded(l.size(), false);
    std::fill(folded.begin() + litMarkers, folded.begin() + litURL, true);
    for (const Trigger& t : assignmentTriggers()) {
      l.push_back(t.word);
      folded.push_back(t.folded);
    }
    return LiteralSet(std::move(l), std::move(folded));
  }();
  return set;
}

using Occurrences = std::vector<std::vector<std::size_t>>;

bool isSchemeByte(std::uint8_t c) {
  return isAlnum(c) || c == '+' || c == '-' || c == '.';
}
bool isLabelByte(std::uint8_t c) {
  return isAlnum(c) || c == '_' || c == '-' || c == ' ';
}
bool isTokenByte(std::uint8_t c) {
  return isAlnum(c) || c == '_' || c == '-';
}

// Every match of re inside in[w0, w1), as offsets into `in`. The expression sees only the window.
template <class F>
void forEachMatch(const RE2& re, std::string_view in, std::size_t w0, std::size_t w1, F&& f) {
  const re2::StringPiece text(in.data() + w0, w1 - w0);
  std::size_t pos = 0;
  re2::StringPiece m;
  while (pos <= text.size() && re.Match(text, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    const std::size_t s = static_cast<std::size_t>(m.data() - text.data());
    const std::size_t e = s + m.size();
    f(w0 + s, w0 + e);
    pos = e > s ? e : e + 1;
  }
}

template <class F>
void each(const std::vector<std::size_t>& positions, F&& f) {
  for (const std::size_t p : positions) f(p);
}

// --- private keys ------------------------------------------------------------------------------

// The label after "-----BEGIN " at `from`: [from, end) and the position after its dashes.
bool pemLabel(std::string_view in, std::size_t from, std::size_t& labelEnd) {
  if (from >= in.size()) return false;
  const std::string_view rest = in.substr(from, maxPEMLabel + pemDashes.size());
  const std::size_t e = rest.find(pemDashes);
  if (e == npos || e == 0 || e > maxPEMLabel) return false;
  if (rest.substr(0, e).find_first_of("\r\n") != npos) return false;
  labelEnd = from + e;
  return true;
}

bool isPrivatePEMLabel(std::string_view label) {
  if (label.find("PRIVATE KEY") != npos) return true;
  for (auto l : pemPrivateLabels)
    if (l == label) return true;
  return false;
}

std::size_t pemBlockEnd(std::string_view in, std::size_t from, std::string_view label) {
  const std::string closing = "-----END " + std::string(label) + "-----";
  const std::size_t i = in.find(closing, from);
  return i == npos ? in.size() : i + closing.size();
}

void scanPrivateKeys(std::string_view in, const std::vector<std::size_t>& opens, Findings& out) {
  std::size_t pos = 0;
  for (const std::size_t i : opens) {
    if (i < pos) continue;
    const std::size_t labelStart = i + pemBegin.size();
    std::size_t labelEnd = 0;
    if (!pemLabel(in, labelStart, labelEnd)) {
      pos = labelStart;
      continue;
    }
    const std::string_view label = in.substr(labelStart, labelEnd - labelStart);
    const std::size_t openEnd = labelEnd + pemDashes.size();
    if (!isPrivatePEMLabel(label)) {
      pos = openEnd;
      continue;
    }
    const std::size_t end = pemBlockEnd(in, openEnd, label);
    out.push_back(makeFinding(TypePrivateKey, RiskCritical, i, end));
    pos = end;
  }
}

// --- prefixed keys -----------------------------------------------------------------------------

void scanKeys(std::string_view in, const Occurrences& occ, Findings& out) {
  scanPrivateKeys(in, occ[litPEM], out);
  for (std::size_t k = 0; k < keyGates().size(); ++k) {
    const KeyGate& g = keyGates()[k];
    each(occ[litGates + k], [&](std::size_t start) {
      const std::size_t w0 = start > 0 ? start - 1 : 0;
      const std::size_t w1 = std::min(in.size(), start + g.gate.size() + g.pad);
      forEachMatch(*g.re, in, w0, w1, [&](std::size_t s, std::size_t e) {
        if (g.typ == TypeOpenAIKey && in.substr(s, e - s).starts_with(prefixAnthropic)) return;
        out.push_back(makeFinding(g.typ, g.risk, s, e));
      });
    });
  }
}

// --- JSON Web Tokens ---------------------------------------------------------------------------

std::size_t base64URLRunEnd(std::string_view in, std::size_t i) {
  while (i < in.size() && isBase64URL(at(in, i))) ++i;
  return i;
}

void scanJWT(std::string_view in, const Occurrences& occ, Findings& out) {
  constexpr std::size_t minSegment = 10, minToken = 40;
  std::size_t runEnd = 0;       // end of the first-segment run last read
  std::size_t tailFrom = npos;  // a first segment that ended here...
  std::size_t tailEnd = npos;   // ...gave this token end (npos: no token)
  each(occ[litJWT], [&](std::size_t s) {
    if (s > 0 && isWord(at(in, s - 1))) return;
    // An "eyJ" inside the run already read shares that run's end and everything after it.
    if (s >= runEnd) runEnd = base64URLRunEnd(in, s);
    const std::size_t t1 = runEnd;
    if (t1 - s < minSegment) return;
    if (t1 != tailFrom) {
      tailFrom = t1;
      tailEnd = npos;
      std::size_t p = t1;
      bool ok = true;
      for (int seg = 0; seg < 2 && ok; ++seg) {
        if (p >= in.size() || in[p] != '.') {
          ok = false;
          break;
        }
        const std::size_t e = base64URLRunEnd(in, p + 1);
        ok = e - (p + 1) >= minSegment;
        p = e;
      }
      if (ok) tailEnd = p;
    }
    if (tailEnd == npos || tailEnd - s < minToken) return;
    out.push_back(makeFinding(TypePassword, RiskCritical, s, tailEnd));
  });
}

// --- AWS secret access keys --------------------------------------------------------------------

bool isHex(std::uint8_t c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Is the run [a, b) a commit or content hash rather than a secret key? One of its path segments
// is 40 or more hex digits (AWS secret keys are base64, never hex), and "commit", "sha" or "hash"
// stands right before that segment, or the run lies in a URL's path.
bool isHashNotSecret(std::string_view in, std::size_t a, std::size_t b) {
  constexpr std::size_t minHex = 40, wordReach = 32, urlReach = 512;
  std::size_t hexStart = npos;
  for (std::size_t s = a; s < b && hexStart == npos;) {
    std::size_t e = s;
    while (e < b && in[e] != '/' && isHex(at(in, e))) ++e;
    if (e - s >= minHex && (e == b || in[e] == '/' || in[e] == '=')) hexStart = s;
    while (e < b && in[e] != '/') ++e;
    s = e + 1;
  }
  if (hexStart == npos) return false;
  const std::size_t from = hexStart > wordReach ? hexStart - wordReach : 0;
  std::string before(in.substr(from, hexStart - from));
  for (char& c : before) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  for (std::string_view w : {"commit", "sha", "hash"})
    if (before.find(w) != npos) return true;
  for (std::size_t k = a; k > 0 && a - k < urlReach; --k) {
    const std::uint8_t c = at(in, k - 1);
    if (isSpace(c) || c == '"' || c == '\'' || c == '?' || c == '#' || c == '<' || c == '>') break;
    if (k >= 3 && in.substr(k - 3, 3) == "://") return true;
  }
  return false;
}

void scanAWSSecret(std::string_view in, const Occurrences& occ, Findings& out) {
  const RE2& re = patterns().awsSecret;
  // The body run last widened, and its end after "=" padding.
  std::size_t runStart = npos, runEnd = 0, runPadEnd = 0;
  std::size_t lastFrom = npos, lastTo = 0;  // widening from a match that ran into padding
  std::size_t hashFrom = npos, hashTo = 0;  // the range last tested for a hash, and the answer
  bool isHash = false;
  for (std::size_t k = 0; k < awsSecretMarkers.size(); ++k) {
    const std::string_view marker = awsSecretMarkers[k];
    each(occ[litMarkers + k], [&](std::size_t m) {
      const std::size_t w0 = m > awsWindowPad ? m - awsWindowPad : 0;
      const std::size_t w1 = std::min(in.size(), m + marker.size() + awsWindowPad);
      forEachMatch(re, in, w0, w1, [&](std::size_t s, std::size_t e) {
        if (runStart == npos || s < runStart || s >= runEnd) {
          const auto [a, b] = extendBase64Run(in, s, s);
          runStart = a;
          runEnd = s;
          while (runEnd < in.size() && isBase64Body(at(in, runEnd))) ++runEnd;
          runPadEnd = b;
        }
        std::size_t to = runPadEnd;
        if (e > runEnd) {  // the match took padding; widening goes on past it
          if (e != lastFrom) {
            lastFrom = e;
            lastTo = extendBase64Run(in, e, e).second;
          }
          to = lastTo;
        }
        if (runStart != hashFrom || to != hashTo) {
          hashFrom = runStart;
          hashTo = to;
          isHash = isHashNotSecret(in, runStart, to);
        }
        if (!isHash) out.push_back(makeFinding(TypeAWSSecret, RiskCritical, runStart, to));
      });
    });
  }
}

// --- database URLs -----------------------------------------------------------------------------

bool urlStop(std::uint8_t c) {
  return c == '"' || c == '\'' || isSpace(c);
}

std::size_t dbSchemeStart(std::string_view in, std::size_t p) {
  const std::size_t from = p > schemeReach ? p - schemeReach : 0;
  const std::string_view before = in.substr(from, p - from);
  for (auto scheme : dbSchemes) {
    if (!before.ends_with(scheme)) continue;
    const std::size_t s = p - scheme.size();
    if (s == 0 || !isWord(at(in, s - 1))) return s;
  }
  return npos;
}

bool urlHasUserinfo(std::string_view in, std::size_t p) {
  const std::size_t from = p + 3;
  std::size_t colon = npos;
  for (std::size_t i = from; i < in.size(); ++i) {
    const std::uint8_t c = at(in, i);
    if (c == '/' || c == '?' || c == '#' || urlStop(c)) return false;
    if (c == ':' && colon == npos && i != from) colon = i;
    if (c == '@') return colon != npos;
  }
  return false;
}

std::size_t anySchemeStart(std::string_view in, std::size_t p) {
  const std::size_t limit = p > schemeReach ? p - schemeReach : 0;
  std::size_t s = p;
  while (s > limit && isSchemeByte(at(in, s - 1))) --s;
  if (s == p || !isAlpha(at(in, s))) return npos;
  return s;
}

void scanDBURL(std::string_view in, const Occurrences& occ, Findings& out) {
  std::size_t lastFrom = npos, lastEnd = 0;
  each(occ[litURL], [&](std::size_t p) {
    std::size_t start = dbSchemeStart(in, p);
    if (start == npos) {
      if (!urlHasUserinfo(in, p)) return;
      start = anySchemeStart(in, p);
      if (start == npos) return;
    }
    const std::size_t from = p + 3;
    if (lastFrom == npos || from >= lastEnd) {
      std::size_t e = from;
      while (e < in.size() && !urlStop(at(in, e))) ++e;
      lastFrom = from;
      lastEnd = e;
    }
    out.push_back(makeFinding(TypeDBURL, RiskHigh, start, std::max(from, lastEnd)));
  });
}

}  // namespace

namespace detail {

void scanSecrets(std::string_view in, Findings& out) {
  Occurrences occ;
  secretAnchors().findAll(in, occ);
  scanKeys(in, occ, out);
  scanJWT(in, occ, out);
  scanAWSSecret(in, occ, out);
  scanDBURL(in, occ, out);
  scanAssignments(in, std::span(occ).subspan(litWords), out);
}

}  // namespace detail

bool HasSecretPrefixTail(util::ByteView input) {
  const std::string_view in = util::asChars(input);
  const std::size_t n = in.size();
  if (n == 0) return false;
  const std::size_t pemOpen = pemBegin.size();
  for (std::size_t p = n > secretTailWindow ? n - secretTailWindow : 0; p < n; ++p) {
    if (p > 0 && isWordOrCont(at(in, p - 1))) continue;
    const std::string_view rest = in.substr(p);
    auto allOf = [&](std::size_t from, bool (*cls)(std::uint8_t)) {
      for (std::size_t i = from; i < rest.size(); ++i)
        if (!cls(at(rest, i))) return false;
      return true;
    };
    if (rest.starts_with(pemBegin)) {
      if (rest.size() - pemOpen >= secretTailMinLabel && allOf(pemOpen, isLabelByte)) return true;
      continue;
    }
    for (auto prefix : secretTokenTails) {
      if (rest.starts_with(prefix) && rest.size() - prefix.size() >= secretTailMinBody &&
          allOf(prefix.size(), isTokenByte))
        return true;
    }
  }
  return false;
}

ScanResult SecretsScanner::Scan(const util::Context& ctx, util::ByteView input) const {
  if (auto err = ctx.err()) return std::unexpected(*err);
  Findings out;
  detail::scanSecrets(util::asChars(input), out);
  return out;
}

}  // namespace velmora::scanner
