/*
 * Turns a request body into a plain struct in three steps: parse the first JSON value, check its
 * shape, then copy the wanted members out by name. A wrong type is remembered rather than ending
 * the work, so the verdict comes last and a failed decode may already have written some fields.
 * Strings are wiped on the way out.
 */
#include <algorithm>
#include <cctype>
#include <cstdint>

#include "memoryapi/detail/requests.hpp"
#include "util/bytes.hpp"
#include "util/json.hpp"

namespace velmora::memoryapi::detail {

namespace {

using util::Json;

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values, which a plain char above 127 can be, hence
           // the casts.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

class Members {
 public:
  explicit Members(Json j) : j_(std::move(j)) {}
  ~Members() {
    // The values may be the owner's memory text.
    if (j_.is_object())
      for (auto& [k, v] : j_.items())
        if (v.is_string()) util::wipe(v.get_ref<std::string&>());
  }
  // A body of null passes here; the readers then return at once and the fields keep their values,
  // so limit stays 0.
  [[nodiscard]] bool shapeOk() const { return j_.is_object() || j_.is_null(); }
  [[nodiscard]] bool ok() const { return ok_; }

  void str(std::string_view key, std::string& out) {
    if (!j_.is_object()) return;
    for (auto& [k, v] : j_.items()) {
      if (!equalFold(k, key) || v.is_null()) continue;
      if (!v.is_string()) {
        ok_ = false;
        continue;
      }
      // The assignment replaces the old buffer, so an earlier match's text must be wiped first.
      util::wipe(out);
      out = v.get<std::string>();
    }
  }

  void integer(std::string_view key, std::int64_t& out) {
    if (!j_.is_object()) return;
    for (const auto& [k, v] : j_.items()) {
      if (!equalFold(k, key) || v.is_null()) continue;
      // Non-negative numbers are tested as unsigned: 9223372036854775807 fits, 9223372036854775808
      // fails, and so does 5.0, being a float.
      if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
        out = static_cast<std::int64_t>(v.get<std::uint64_t>());
      else if (v.is_number_integer() && !v.is_number_unsigned())
        out = v.get<std::int64_t>();
      else
        ok_ = false;
    }
  }

 private:
  Json j_;
  bool ok_ = true;
};

}  // namespace

SearchRequest::~SearchRequest() {
  util::wipe(query);
}

RememberRequest::~RememberRequest() {
  util::wipe(title);
  util::wipe(content);
}

bool decodeSearch(std::string_view body, SearchRequest& out) {
  auto j = util::jsonParseFirst(body);
  if (!j) return false;
  Members m(std::move(*j));
  if (!m.shapeOk()) return false;
  m.str("query", out.query);
  m.integer("limit", out.limit);
  return m.ok();
}

bool decodeRemember(std::string_view body, RememberRequest& out) {
  auto j = util::jsonParseFirst(body);
  if (!j) return false;
  Members m(std::move(*j));
  // From here on, each return runs the destructor of m, which wipes the parsed strings.
  if (!m.shapeOk()) return false;
  m.str("type", out.type);
  m.str("title", out.title);
  m.str("content", out.content);
  return m.ok();
}

}  // namespace velmora::memoryapi::detail
