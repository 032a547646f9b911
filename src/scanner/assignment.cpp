// Values assigned to a trigger word, in the forms people paste: .env and shell lines, JSON, YAML
// (inline and block scalars), TOML and INI, code, XML elements, command-line flags and plain
// sentences in English, Russian and Chinese.
//
// The finding is the value alone, without its quotes. The key stays readable, so the model still
// sees what was hidden, and a token never touches a brace of the text around it: restore leaves
// a token that has "{" before it or "}" after it alone, so `{"password":"x"}` with its closing
// quote inside the token could never come back.
//
// A value that only points somewhere else (`${DB_PASSWORD}`, `$PGPASSWORD`, `{{ .Values.x }}`,
// `%PASSWORD%`, `<password>`, `os.getenv(...)`) or is already masked (`***`, `xxxxxx`) is no
// secret and is left alone. Placeholders such as `changeme` are reported: a default password
// that was never changed is as real as any other.
//
// Look-aheads that start inside the stretch the previous one read end where it ended, so those
// ends are remembered; a long run of repeated triggers stays linear.
#include <algorithm>
#include <array>

#include "scanner/detail/assignment.hpp"
#include "scanner/detail/bytes.hpp"

namespace velmora::scanner::detail {

namespace {

constexpr std::size_t npos = std::string_view::npos;

constexpr std::array<Trigger, 22> triggerTable{{
    {"password", true}, {"passwd", true},  {"passphrase", true}, {"pgpassword", true},
    {"secret", true},   {"token", true},   {"apikey", true},     {"api_key", true},
    {"api-key", true},  {"пароль", false}, {"ПАРОЛЬ", false},    {"Пароль", false},
    {"секрет", false},  {"СЕКРЕТ", false}, {"Секрет", false},    {"токен", false},
    {"ТОКЕН", false},   {"Токен", false},  {"密码", false},      {"密钥", false},
    {"口令", false},    {"令牌", false},
}};

// Longest key suffix after a trigger that names the same value ("secret_access_key").
constexpr std::size_t maxSuffix = 16;
// How far a YAML block value is followed; a longer one is reported up to here.
constexpr std::size_t maxBlock = 1024;
// How far an XML element's closing tag is looked for.
constexpr std::size_t maxElement = 256;
constexpr std::string_view tokenOpen = "{{VELMORA:";

enum class Form {
  Assign,  // "=", ":", "=>", ":=", "："
  Colon,   // ":" alone, which may open a YAML block on the next lines
  Flag,    // "--password value"
  Prose,   // "password is x", "пароль — x", "密码是x"
};

bool isLower(std::uint8_t c) {
  return c >= 'a' && c <= 'z';
}
std::uint8_t lowerByte(std::uint8_t c) {
  return isUpper(c) ? static_cast<std::uint8_t>(c + 32) : c;
}
bool isKeyByte(std::uint8_t c) {
  return isWord(c) || c == '-' || c == '.';
}
bool isCont(std::uint8_t c) {
  return c >= 0x80 && c <= 0xBF;
}
bool isEOL(std::uint8_t c) {
  return c == '\r' || c == '\n';
}
// The lead byte of a three- or four-byte UTF-8 character: CJK text and its punctuation, dashes.
// A value written in Latin or Cyrillic letters ends where such text is glued to it.
bool isWideLead(std::uint8_t c) {
  return c >= 0xE0 && c <= 0xF4;
}
bool startsWithFolded(std::string_view s, std::string_view lowerWord) {
  if (s.size() < lowerWord.size()) return false;
  for (std::size_t i = 0; i < lowerWord.size(); ++i)
    if (lowerByte(at(s, i)) != at(lowerWord, i)) return false;
  return true;
}

// May a trigger start at w? At a word start, after "_", "-" or "." inside a key (DB_PASSWORD,
// app.secret, x-api-key), at a camel-case hump (clientSecret), or after CJK text; never inside a
// word of letters (mypassword, мойпароль).
bool triggerMayStart(std::string_view in, std::size_t w, bool han) {
  if (w == 0 || han) return true;
  const std::uint8_t c = at(in, w - 1);
  if (c < 0x80) {
    if (!isAlnum(c)) return true;
    return isLower(c) && isUpper(at(in, w));
  }
  if (!isCont(c)) return false;
  std::size_t k = w - 1;
  while (k > 0 && w - k < 4 && isCont(at(in, k))) --k;
  return isWideLead(at(in, k));
}

// The rest of the key after the trigger must still name the value itself: nothing, or "key",
// "access_key", "value" (SECRET_KEY, SecretAccessKey, password.value), not password_hash.
bool suffixNamesValue(std::string_view suffix) {
  if (suffix.size() > maxSuffix) return false;
  char norm[maxSuffix];
  std::size_t n = 0;
  for (const char ch : suffix) {
    const auto c = static_cast<std::uint8_t>(ch);
    if (c == '_' || c == '-' || c == '.') continue;
    norm[n++] = static_cast<char>(lowerByte(c));
  }
  const std::string_view s(norm, n);
  return s.empty() || s == "key" || s == "accesskey" || s == "value";
}

bool isIdentStart(std::uint8_t c) {
  return isAlpha(c) || c == '_';
}
// [A-Za-z_][A-Za-z0-9_]* from i; returns its end, or i when there is none.
std::size_t identEnd(std::string_view s, std::size_t i) {
  if (i >= s.size() || !isIdentStart(at(s, i))) return i;
  ++i;
  while (i < s.size() && isWord(at(s, i))) ++i;
  return i;
}

bool containsFolded(std::string_view s, std::string_view lowerWord) {
  for (std::size_t i = 0; i + lowerWord.size() <= s.size(); ++i)
    if (startsWithFolded(s.substr(i), lowerWord)) return true;
  return false;
}

bool allOf(std::string_view s, std::string_view unit, std::size_t minUnits) {
  if (s.size() < unit.size() * minUnits || s.size() % unit.size() != 0) return false;
  for (std::size_t i = 0; i < s.size(); i += unit.size())
    if (s.substr(i, unit.size()) != unit) return false;
  return true;
}

// A value that points at the secret instead of holding it, or a mask standing for it.
bool isReferenceOrMask(std::string_view v) {
  if (v.size() >= 3 && (v.starts_with("${") || v.starts_with("$(") || v.starts_with("#{")))
    return v.back() == (v[1] == '(' ? ')' : '}');
  if (v.size() >= 2 && v[0] == '$') return identEnd(v, 1) == v.size() && v.size() > 1;
  if (v.size() >= 4 && v.starts_with("{{") && v.ends_with("}}")) return true;
  if (v.size() >= 3 && v.front() == '%' && v.back() == '%') return identEnd(v, 1) == v.size() - 1;
  if (v.size() >= 3 && v.front() == '<' && v.back() == '>')
    return v.find_first_of("<>", 1) == v.size() - 1;
  if (v == "[REDACTED]") return true;
  return allOf(v, "*", 3) || allOf(v, "x", 3) || allOf(v, "X", 3) || allOf(v, "\xE2\x80\xA2", 3) ||
         allOf(v, ".", 3) || allOf(v, "\xE2\x80\xA6", 1);
}

// An unquoted value that is code: a call or an index (os.getenv("X"), request.form['password']),
// a lookup through a well-known root (process.env.DB_PASSWORD, self.password), a literal of no
// value (null, None) or a type (password: str).
bool isCodeOrNoValue(std::string_view v) {
  static constexpr std::array<std::string_view, 17> words{
      "null",  "None", "nil",  "undefined", "true",     "false",  "str", "string", "String",
      "bytes", "int",  "bool", "SecretStr", "Optional", "Secret", "YES", "NO"};
  static constexpr std::array<std::string_view, 7> roots{
      "process.env.", "self.", "this.", "os.environ", "config.", "settings.", "ENV["};
  for (auto r : roots)
    if (v.starts_with(r)) return true;
  std::size_t e = identEnd(v, 0);
  if (e == 0) return false;
  const std::string_view first = v.substr(0, e);
  const bool alone = e == v.size() || !isWord(at(v, e));
  for (auto w : words)
    if (alone && first == w) return true;
  // A variable named after the secret: password = new_password, self.token = token.
  if (e == v.size() && std::none_of(v.begin(), v.end(), [](char c) { return isDigit(c); }))
    for (const Trigger& t : triggerTable)
      if (t.folded && containsFolded(first, t.word)) return true;
  while (e < v.size() && v[e] == '.') {
    const std::size_t next = identEnd(v, e + 1);
    if (next == e + 1) return false;
    e = next;
  }
  return e < v.size() && (v[e] == '(' || v[e] == '[');
}

// A word a sentence gives as a password: long enough, and not a plain word of letters ("the
// password is required", "the token is invalid").
bool looksSecretInProse(std::string_view v) {
  if (v.size() < 4) return false;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const std::uint8_t c = at(v, i);
    if (isDigit(c) || (c < 0x80 && !isAlpha(c)) || (i > 0 && isUpper(c))) return true;
  }
  return false;
}

struct Range {
  std::size_t start = 0, end = 0;
};

// Indentation of the line that holds position p, counted up to column `col` of p.
std::size_t columnOf(std::string_view in, std::size_t p) {
  std::size_t s = p;
  while (s > 0 && !isEOL(at(in, s - 1))) --s;
  return p - s;
}

// A line's first non-blank byte from its start, or npos for a blank line.
std::size_t firstNonBlank(std::string_view in, std::size_t lineStart, std::size_t lineEnd) {
  for (std::size_t i = lineStart; i < lineEnd; ++i)
    if (!isInlineSpace(at(in, i))) return i;
  return npos;
}

std::size_t lineEndFrom(std::string_view in, std::size_t i, std::size_t limit) {
  while (i < limit && !isEOL(at(in, i))) ++i;
  return i;
}

// Does the line from `first` read as a YAML mapping entry, a list item or a comment? Then the
// key above it holds a structure (password: followed by min_length: 8), not a value.
bool isYAMLStructure(std::string_view in, std::size_t first, std::size_t lineEnd) {
  const std::uint8_t c = at(in, first);
  if (c == '#' || c == '{' || c == '[') return true;
  if (c == '-' && (first + 1 == lineEnd || isInlineSpace(at(in, first + 1)))) return true;
  std::size_t i = first;
  if (c == '"' || c == '\'') ++i;
  while (i < lineEnd && isKeyByte(at(in, i))) ++i;
  if (i < lineEnd && (in[i] == '"' || in[i] == '\'')) ++i;
  return i > first && i < lineEnd && in[i] == ':' &&
         (i + 1 == lineEnd || isInlineSpace(at(in, i + 1)));
}

// The value on the lines below a YAML key at column `keyCol`: every following line indented
// deeper than the key, blank lines inside it included. `from` is the end of the key's line.
Range yamlBlock(std::string_view in, std::size_t from, std::size_t keyCol, bool literal) {
  const std::size_t limit = std::min(in.size(), from + maxBlock);
  Range r{npos, npos};
  std::size_t i = from;
  while (i < limit) {
    if (in[i] == '\r' && i + 1 < limit && in[i + 1] == '\n') ++i;
    const std::size_t lineStart = i + 1;
    if (lineStart >= limit) break;
    const std::size_t lineEnd = lineEndFrom(in, lineStart, limit);
    const std::size_t first = firstNonBlank(in, lineStart, lineEnd);
    if (first != npos) {
      if (first - lineStart <= keyCol) break;
      if (r.start == npos) {
        if (!literal && isYAMLStructure(in, first, lineEnd)) return {};
        r.start = first;
      }
      std::size_t e = lineEnd;
      while (e > first && (isInlineSpace(at(in, e - 1)) || in[e - 1] == '\r')) --e;
      r.end = e;
    }
    i = lineEnd;
  }
  if (r.start == npos) return {};
  return r;
}

class assignmentScan {
 public:
  assignmentScan(std::string_view in, Findings& out) : in_(in), n_(in.size()), out_(out) {}

  void visit(std::size_t w, const Trigger& t) {
    const std::size_t triggerEnd = w + t.word.size();
    const bool ascii = t.folded;
    const bool han = !ascii && at0(w) >= 0xE0;
    if (!triggerMayStart(in_, w, han)) return;

    // The key around the trigger: DB_PASSWORD, --db-password, "client_secret".
    std::size_t keyStart = w, keyEnd = triggerEnd;
    if (ascii) {
      keyRun(w);
      keyStart = runStart_;
      keyEnd = runEnd_;
      if (!suffixNamesValue(in_.substr(triggerEnd, keyEnd - triggerEnd))) return;
    }
    // The type inside one of our own placeholder tokens ({{VELMORA:PASSWORD:1a2b3c4d}}), met
    // again when an earlier, already redacted turn is scanned.
    if (keyStart >= tokenOpen.size() &&
        in_.substr(keyStart - tokenOpen.size()).starts_with(tokenOpen))
      return;
    const bool flag = ascii && in_.substr(keyStart).starts_with("--");
    std::size_t i = keyEnd;
    bool quotedKey = false;
    if (keyStart > 0 && i < n_ && (in_[i] == '"' || in_[i] == '\'') &&
        in_[keyStart - 1] == in_[i]) {
      quotedKey = true;
      ++i;
      if (keyStart > 1 && in_[keyStart - 2] == '[' && i < n_ && in_[i] == ']') ++i;  // env["KEY"]
    }
    if (!quotedKey && keyStart > 0 && in_[keyStart - 1] == '<' && i < n_ && in_[i] == '>') {
      xmlElement(keyStart, i + 1);
      return;
    }

    // The separator.
    const std::size_t beforeSpace = i;
    bool newline = false;
    for (; i < n_ && isSpace(at0(i)); ++i) newline |= isEOL(at0(i));
    const bool spaced = i > beforeSpace;
    if (i >= n_) return;
    const std::string_view rest = in_.substr(i);
    Form form;
    std::size_t sepLen = 1;
    if (rest.starts_with("=>") || rest.starts_with(":=")) {
      form = Form::Assign;
      sepLen = 2;
    } else if (rest.starts_with("==") || rest.starts_with("::")) {
      return;  // a comparison, or a path such as Secret::new
    } else if (rest[0] == '=') {
      form = Form::Assign;
    } else if (rest[0] == ':') {
      form = Form::Colon;
    } else if (rest.starts_with("\xEF\xBC\x9A")) {  // full-width colon
      form = Form::Assign;
      sepLen = 3;
    } else if (!newline && spaced && ascii &&
               (startsWithFolded(rest, "is ") || startsWithFolded(rest, "was "))) {
      form = Form::Prose;
      sepLen = rest[0] == 'i' || rest[0] == 'I' ? 2 : 3;
    } else if (!newline && spaced &&
               (rest.starts_with("\xE2\x80\x94") || rest.starts_with("\xE2\x80\x93"))) {
      form = Form::Prose;  // em or en dash
      sepLen = 3;
    } else if (!newline && spaced && rest.starts_with("- ")) {
      form = Form::Prose;
    } else if (han && (rest.starts_with("是") || rest.starts_with("为"))) {
      form = Form::Prose;
      sepLen = 3;
      // 密码是：x reads as a colon
      std::size_t c = i + 3;
      while (c < n_ && isInlineSpace(at0(c))) ++c;
      if (in_.substr(c).starts_with("\xEF\xBC\x9A") || in_.substr(c).starts_with(":")) {
        form = Form::Assign;
        sepLen = c - i + (in_[c] == ':' ? 1 : 3);
      }
    } else if (flag && spaced && !newline && rest[0] != '-') {
      form = Form::Flag;
      sepLen = 0;
    } else {
      return;
    }
    if (flag) form = Form::Flag;
    i += sepLen;
    while (i < n_ && isInlineSpace(at0(i))) ++i;

    if (i >= n_ || isEOL(at0(i))) {
      if (form == Form::Colon) block(keyStart - (quotedKey ? 1 : 0), i, false);
      return;
    }
    const std::uint8_t q = at0(i);
    if (form == Form::Colon && (q == '|' || q == '>')) {
      std::size_t j = i + 1;
      while (j < n_ && (in_[j] == '-' || in_[j] == '+' || isDigit(at0(j)))) ++j;
      while (j < n_ && isInlineSpace(at0(j))) ++j;
      if (j >= n_ || isEOL(at0(j))) {
        block(keyStart - (quotedKey ? 1 : 0), j, true);
        return;
      }
    }
    if (q == '"' || q == '\'' || q == '`') {
      const std::size_t end = quotedEnd(i, static_cast<char>(q));
      if (end > i + 1) report(i + 1, end);
      return;
    }
    if (q == '#' && form != Form::Flag) return;
    std::size_t end = 0;
    switch (form) {
      case Form::Flag:
        if (q == '<' || q == '>' || q == '|' || q == '&' || q == ';' || q == '(') return;  // shell
        end = valueWordEnd(i, false);
        break;
      case Form::Prose:
        end = valueWordEnd(i, true);
        while (end > i && isSentenceEnd(at0(end - 1))) --end;
        if (!looksSecretInProse(in_.substr(i, end - i))) return;
        break;
      default: {
        end = configEnd(i);
        const std::string_view v = in_.substr(i, end - i);
        if (isCodeOrNoValue(v)) return;
        // A reference that a command line goes on after: PGPASSWORD=$PGPASSWORD psql ...
        const std::size_t blank = v.find_first_of(" \t");
        if (blank != npos && isReferenceOrMask(v.substr(0, blank))) return;
        break;
      }
    }
    if (end > i) report(i, end);
  }

 private:
  std::uint8_t at0(std::size_t i) const { return detail::at(in_, i); }

  static bool isSentenceEnd(std::uint8_t c) {
    return c == '.' || c == ',' || c == ';' || c == ':' || c == ')' || c == ']';
  }

  void report(std::size_t s, std::size_t e) {
    if (isReferenceOrMask(in_.substr(s, e - s))) return;
    out_.push_back(makeFinding(TypePassword, RiskHigh, s, e));
  }

  // The run of key bytes around position p, remembered for the next trigger inside it.
  void keyRun(std::size_t p) {
    if (runStart_ != npos && p >= runStart_ && p < runEnd_) return;
    std::size_t a = p, b = p;
    while (a > 0 && isKeyByte(at0(a - 1))) --a;
    while (b < n_ && isKeyByte(at0(b))) ++b;
    // A dot or dash that ends a sentence or opens a list is no part of the key.
    while (b > p && (in_[b - 1] == '.' || in_[b - 1] == '-')) --b;
    runStart_ = a;
    runEnd_ = std::max(b, p + 1);
  }

  // End of a quoted value (the closing quote's position), or where the line or text ends.
  std::size_t quotedEnd(std::size_t open, char q) {
    std::size_t& from = quoteFrom_[q == '"' ? 0 : q == '\'' ? 1 : 2];
    std::size_t& end = quoteEnd_[q == '"' ? 0 : q == '\'' ? 1 : 2];
    if (from == npos || open + 1 < from || open + 1 > end) {
      std::size_t j = open + 1;
      while (j < n_ && in_[j] != q && !isEOL(at0(j))) ++j;
      from = open + 1;
      end = j;
    }
    return end;
  }

  // An unquoted value in a config line: up to a quote, ",", ";", a comment, the end of the line
  // or CJK text glued to it, without trailing blanks.
  std::size_t configEnd(std::size_t i) {
    if (rawFrom_ == npos || i >= rawEnd_ || i < rawFrom_) {
      std::size_t j = i;
      while (j < n_) {
        const std::uint8_t c = at0(j);
        if (isEOL(c) || c == '"' || c == '\'' || c == ',' || c == ';' || c == '`' || isWideLead(c))
          break;
        if (c == '#' && (j == i || isInlineSpace(at0(j - 1)))) break;
        ++j;
      }
      std::size_t t = j;
      while (t > i && isInlineSpace(at0(t - 1))) --t;
      rawFrom_ = i;
      rawEnd_ = j;
      trimmedEnd_ = t;
    }
    return trimmedEnd_;
  }

  // One word: up to a blank, a quote or (in a sentence) CJK text glued to it.
  std::size_t valueWordEnd(std::size_t i, bool prose) const {
    std::size_t j = i;
    while (j < n_) {
      const std::uint8_t c = at0(j);
      if (isSpace(c) || c == '"' || c == '\'' || c == '`' || (prose && isWideLead(c))) break;
      ++j;
    }
    return j;
  }

  void block(std::size_t keyAt, std::size_t lineEnd, bool literal) {
    const Range r = yamlBlock(in_, lineEnd, columnOf(in_, keyAt), literal);
    if (r.end > r.start) report(r.start, r.end);
  }

  // <password>value</password>: the value up to the matching closing tag on the same line.
  void xmlElement(std::size_t nameStart, std::size_t valueStart) {
    const std::string_view name = in_.substr(nameStart, valueStart - 1 - nameStart);
    const std::size_t limit = std::min(n_, valueStart + maxElement);
    std::size_t j = valueStart;
    while (j < limit && in_[j] != '<' && !isEOL(at0(j))) ++j;
    if (j == valueStart || j >= limit || in_[j] != '<') return;
    const std::string_view closing = in_.substr(j + 1);
    if (closing.starts_with("/") && closing.substr(1).starts_with(name) &&
        closing.substr(1 + name.size()).starts_with(">"))
      report(valueStart, j);
  }

  std::string_view in_;
  std::size_t n_;
  Findings& out_;
  std::size_t runStart_ = npos, runEnd_ = 0;
  std::size_t rawFrom_ = npos, rawEnd_ = 0, trimmedEnd_ = 0;
  std::size_t quoteFrom_[3] = {npos, npos, npos}, quoteEnd_[3] = {0, 0, 0};
};

}  // namespace

std::span<const Trigger> assignmentTriggers() {
  return triggerTable;
}

void scanAssignments(std::string_view in, std::span<const std::vector<std::size_t>> occ,
                     Findings& out) {
  assignmentScan scan(in, out);
  for (std::size_t k = 0; k < triggerTable.size() && k < occ.size(); ++k)
    for (const std::size_t w : occ[k]) scan.visit(w, triggerTable[k]);
}

}  // namespace velmora::scanner::detail
