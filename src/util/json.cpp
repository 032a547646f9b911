/*
 * Converts Json trees to text and back, returning failures as Error values. Both marshal functions
 * run one recursive Writer over the tree; it appends to a single string, and the first error ends
 * the whole walk. Both parse functions scan the raw text for nesting depth before the library's
 * recursive value types are built, then translate the exceptions the library throws.
 */
#include "util/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <spanstream>

#include "util/bytes.hpp"
#include "util/codec.hpp"
#include "util/detail/json_escape.hpp"
#include "util/strfmt.hpp"

namespace velmora::util {

namespace {

// Go's decoder refuses deeper nesting; a hostile input could otherwise exhaust the stack of the
// recursive writer.
constexpr std::size_t kMaxDepth = 10000;

void writeString(std::string& out, std::string_view s) {
  detail::writeJsonString(out, s);
}

std::expected<void, Error> writeFloat(std::string& out, double f) {
  if (std::isnan(f)) return std::unexpected(Error("json: unsupported value: NaN"));
  if (std::isinf(f))
    return std::unexpected(
        Error(f > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf"));
  const double abs = std::fabs(f);
  // Zero is kept out of the exponent form. 1e20 is written as 100000000000000000000, while 1e21
  // becomes 1e+21.
  const bool exp = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, f,
                           exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (exp) {
    // Go writes e-7, not e-07.
    const std::size_t n = s.size();
    // In "1e-07" the zero stands second from the end and is erased; "1e-10" has a 1 there and
    // stays. Positive exponents start at 21 here, so they carry no leading zero.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  out += s;
  return {};
}

struct Writer {
  std::string_view prefix, indent;
  bool pretty = false;
  std::string out;

  // The text may carry secrets (a revealed key, a record's password): when it must grow, the old
  // storage is wiped before it is freed. Every append below makes room for itself first.
  void room(std::size_t n) {
    if (out.size() + n <= out.capacity()) return;
    std::string bigger;
    // With 90 bytes held in a capacity of 100, a call for 40 more reserves max(130, 200) = 200;
    // doubling keeps repeated growth from copying the text too often.
    bigger.reserve(std::max(out.size() + n, 2 * out.capacity()));
    bigger.append(out);
    // The wipe has to follow the copy and precede the swap, after which bigger owns the old
    // storage and frees it on return.
    wipe(out);
    out.swap(bigger);
  }

  void newline(std::size_t depth) {
    room(1 + prefix.size() + depth * indent.size());
    out.push_back('\n');
    out.append(prefix);
    for (std::size_t i = 0; i < depth; ++i) out.append(indent);
  }

  // Appends v to out, where depth is the number of containers around it, 0 for the root. After an
  // error out holds a partial text, which the marshal functions do not return.
  std::expected<void, Error> write(const Json& v, std::size_t depth) {
    if (depth > kMaxDepth) return std::unexpected(Error("json: exceeded max depth"));
    // A string's bytes may each become a six-character escape; a number is never longer than 40.
    if (v.is_string())
      room(6 * v.get_ref<const std::string&>().size() + 2);
    else if (v.is_binary())
      room(2 * v.get_binary().size() + 8);
    else
      room(40);
    switch (v.type()) {
      case Json::value_t::null:
        out += "null";
        return {};
      case Json::value_t::boolean:
        out += v.get<bool>() ? "true" : "false";
        return {};
      case Json::value_t::number_integer:
        out += std::to_string(v.get<std::int64_t>());
        return {};
      // Kept apart from the signed case because values above 2^63 - 1 would not fit an int64_t.
      case Json::value_t::number_unsigned:
        out += std::to_string(v.get<std::uint64_t>());
        return {};
      case Json::value_t::number_float:
        return writeFloat(out, v.get<double>());
      case Json::value_t::string:
        writeString(out, v.get_ref<const std::string&>());
        return {};
      case Json::value_t::binary:
        writeString(out, Base64::standard().encode(v.get_binary()));
        return {};
      case Json::value_t::array: {
        out.push_back('[');
        bool first = true;
        for (const auto& e : v) {
          // The previous element may have used up the spare room, so the comma needs its own.
          room(2);
          if (!first) out.push_back(',');
          first = false;
          if (pretty) newline(depth + 1);
          if (auto r = write(e, depth + 1); !r) return r;
        }
        // An empty array stays "[]" even when indenting; otherwise the bracket lines up with the
        // line that opened it.
        if (pretty && !v.empty()) newline(depth);
        room(1);
        out.push_back(']');
        return {};
      }
      case Json::value_t::object: {
        out.push_back('{');
        bool first = true;
        for (const auto& [k, e] : v.items()) {
          room(2);
          if (!first) out.push_back(',');
          first = false;
          if (pretty) newline(depth + 1);
          // Six bytes for each key byte at worst, plus two quotes, the colon and a space.
          room(6 * k.size() + 4);
          writeString(out, k);
          out += pretty ? ": " : ":";
          if (auto r = write(e, depth + 1); !r) return r;
        }
        if (pretty && !v.empty()) newline(depth);
        room(1);
        out.push_back('}');
        return {};
      }
      case Json::value_t::discarded:
        break;
    }
    return std::unexpected(Error("json: unsupported value: discarded"));
  }
};

// Go's quoting of one byte in its decoder errors: 'x', '\'' , '"', '\x01'.
std::string quoteChar(char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  const std::string q = quote(std::string_view(&c, 1));
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// Counts open brackets outside strings without recursion, so the check itself cannot run out of
// stack: ["[["] has depth 1. Bracket kinds are not matched, as the parser rejects a mismatch.
bool tooDeep(std::string_view text) {
  std::size_t depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      // Skipping the byte after a backslash keeps an escaped quote from ending the string early.
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // A stray closing bracket at depth 0 must not wrap the unsigned counter.
      --depth;
    }
  }
  return false;
}

}  // namespace

std::expected<std::string, Error> jsonMarshal(const Json& v) {
  Writer w;
  if (auto r = w.write(v, 0); !r) return std::unexpected(r.error());
  // A member is not moved implicitly on return; without std::move the text would be copied.
  return std::move(w.out);
}

std::expected<std::string, Error> jsonMarshalIndent(const Json& v, std::string_view prefix,
                                                    std::string_view indent) {
  Writer w{prefix, indent, true, {}};
  if (auto r = w.write(v, 0); !r) return std::unexpected(r.error());
  return std::move(w.out);
}

namespace {

// nlohmann's parse failure in Go's words.
Error parseError(std::string_view text, const Json::parse_error& e) {
  // `byte` counts from 1 and points at the last byte read; past the end means truncation.
  if (e.byte == 0 || e.byte > text.size()) return Error("unexpected end of JSON input");
  // For "[x" the parser reports byte 2, which gives 'x' at input byte 1, counted from 0.
  return Error(sprintf("invalid character %s at input byte %zu",
                       quoteChar(text[e.byte - 1]).c_str(), e.byte - 1));
}

}  // namespace

std::expected<Json, Error> jsonParse(std::string_view text) {
  if (tooDeep(text)) return std::unexpected(Error("exceeded max depth"));
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::parse_error& e) {
    return std::unexpected(parseError(text, e));
  } catch (const Json::exception& e) {
    // Numbers too large for a double, such as 1e999, end up here. parse_error derives from
    // exception, so its handler must come first.
    return std::unexpected(Error(std::string("json: ") + e.what()));
  }
}

std::expected<Json, Error> jsonParseFirst(std::string_view text) {
  if (tooDeep(text)) return std::unexpected(Error("exceeded max depth"));
  try {
    // The stream form of the parser stops after one value; a span stream reads in place.
    std::ispanstream in(std::span<const char>(text.data(), text.size()));
    Json j;
    in >> j;
    return j;
  } catch (const Json::parse_error& e) {
    return std::unexpected(parseError(text, e));
  } catch (const Json::exception& e) {
    return std::unexpected(Error(std::string("json: ") + e.what()));
  }
}

}  // namespace velmora::util
