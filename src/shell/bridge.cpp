#include <openssl/crypto.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "shell/shell.hpp"
#include "util/bytes.hpp"
#include "util/json.hpp"
#include "util/strfmt.hpp"

namespace velmora::shell::detail {

// One byte of a request as the JSON lexer reads it. The lexer keeps the raw text of the token it
// reads (a password, for one) in a std::vector of its input's character type and frees it
// unwiped; with this type of our own that vector's allocator is the wiping one below.
struct WipedChar {
  char c = 0;
  WipedChar() = default;
  constexpr explicit WipedChar(char x) : c(x) {}
  constexpr operator char() const { return c; }
  friend constexpr bool operator==(WipedChar a, WipedChar b) { return a.c == b.c; }
};

}  // namespace velmora::shell::detail

template <>
struct std::char_traits<velmora::shell::detail::WipedChar> {
  using char_type = velmora::shell::detail::WipedChar;
  using int_type = int;
  static constexpr int_type eof() noexcept { return std::char_traits<char>::eof(); }
  static constexpr int_type to_int_type(char_type c) noexcept {
    return std::char_traits<char>::to_int_type(c.c);
  }
  static constexpr char_type to_char_type(int_type i) noexcept {
    return char_type(std::char_traits<char>::to_char_type(i));
  }
  static constexpr bool eq_int_type(int_type a, int_type b) noexcept { return a == b; }
};

template <>
struct std::allocator<velmora::shell::detail::WipedChar> {
  using value_type = velmora::shell::detail::WipedChar;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using propagate_on_container_move_assignment = std::true_type;
  using is_always_equal = std::true_type;
  constexpr allocator() noexcept = default;
  template <class U>
  constexpr allocator(const std::allocator<U>&) noexcept {}
  value_type* allocate(std::size_t n) {
    return static_cast<value_type*>(::operator new(n * sizeof(value_type)));
  }
  void deallocate(value_type* p, std::size_t n) noexcept {
    OPENSSL_cleanse(p, n * sizeof(value_type));
    ::operator delete(p);
  }
  friend constexpr bool operator==(const allocator&, const allocator&) noexcept { return true; }
};

namespace velmora::shell {
namespace {

// Memory for parsing a request: requests carry passwords and keys, and the parser's token buffer
// and the parsed tree would otherwise free copies of them unwiped as they grow and go.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    OPENSSL_cleanse(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};
using RequestString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;
using RequestJson = nlohmann::basic_json<nlohmann::ordered_map, std::vector, RequestString, bool,
                                         std::int64_t, std::uint64_t, double, WipingAllocator>;

// The request in the methods' JSON type. Each string is made once at its final size, so the only
// copy is the one `wipeJsonStrings` clears after the call.
Json toJson(const RequestJson& r) {
  using T = nlohmann::json::value_t;
  switch (r.type()) {
    case T::boolean:
      return r.get<bool>();
    case T::number_integer:
      return r.get<std::int64_t>();
    case T::number_unsigned:
      return r.get<std::uint64_t>();
    case T::number_float:
      return r.get<double>();
    case T::string: {
      const auto& s = r.get_ref<const RequestString&>();
      return Json(std::string(s.data(), s.size()));
    }
    case T::array: {
      Json a = Json::array();
      a.get_ref<Json::array_t&>().reserve(r.size());
      for (const auto& e : r) a.push_back(toJson(e));
      return a;
    }
    case T::object: {
      Json o = Json::object();
      for (const auto& [k, v] : r.items()) o[std::string(k.data(), k.size())] = toJson(v);
      return o;
    }
    default:
      return nullptr;
  }
}

std::string dumpJson(const Json& j) {
  // Invalid UTF-8 becomes U+FFFD rather than failing the whole reply.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Reply failure(std::string text) {
  return Reply{false, std::move(text)};
}

}  // namespace

void Bridge::bind(std::string fullName, Method m) {
  std::lock_guard lk(mu_);
  methods_.insert_or_assign(std::move(fullName), Bound{std::move(m), {}});
}

void Bridge::bindWritten(std::string fullName, WrittenMethod m) {
  std::lock_guard lk(mu_);
  methods_.insert_or_assign(std::move(fullName), Bound{{}, std::move(m)});
}

bool Bridge::has(std::string_view fullName) const {
  std::lock_guard lk(mu_);
  return methods_.find(fullName) != methods_.end();
}

namespace {

enum class Parsed { Ok, Bad, TooDeep };

// The parser itself keeps its own stack; only the walks after it recurse, so the depth is
// checked while parsing and a deep request is dropped before any walk.
Parsed parseBounded(std::string_view text, Json& out) {
  bool tooDeep = false;
  const RequestJson::parser_callback_t bound =
      [&tooDeep](int depth, nlohmann::json::parse_event_t ev, RequestJson&) {
        if ((ev == nlohmann::json::parse_event_t::object_start ||
             ev == nlohmann::json::parse_event_t::array_start) &&
            depth >= MaxRequestDepth)
          tooDeep = true;
        return !tooDeep;
      };
  // The lexer reads a copy of the text in our own character type (see WipedChar); the copy is
  // wiped as it goes.
  std::vector<detail::WipedChar> in(text.size());
  std::transform(text.begin(), text.end(), in.begin(), [](char c) { return detail::WipedChar(c); });
  RequestJson parsed = RequestJson::parse(in.data(), in.data() + in.size(), bound, false);
  if (tooDeep) return Parsed::TooDeep;
  if (parsed.is_discarded()) return Parsed::Bad;
  out = toJson(parsed);  // `parsed` wipes its buffers as it goes
  return Parsed::Ok;
}

}  // namespace

Json parseWiping(std::string_view text) {
  Json out;
  if (parseBounded(text, out) != Parsed::Ok) return Json(Json::value_t::discarded);
  return out;
}

void wipeJsonStrings(Json& j) {
  if (j.is_string()) {
    util::wipe(j.get_ref<std::string&>());
  } else if (j.is_array() || j.is_object()) {
    for (auto& e : j) wipeJsonStrings(e);
  }
}

Reply Bridge::call(std::string_view request) const {
  Json req;
  switch (parseBounded(request, req)) {
    case Parsed::TooDeep:
      return failure(std::string(TooDeepText));
    case Parsed::Bad:
      req = Json(Json::value_t::discarded);
      break;
    case Parsed::Ok:
      break;
  }
  return callParsed(req);
}

Reply Bridge::callAndWipe(std::string& request) const {
  Reply r = call(request);
  util::wipe(request);
  return r;
}

Reply Bridge::callParsed(Json& req) const {
  // Whatever the outcome, the request's strings are cleared before it is freed.
  struct Wipe {
    Json& j;
    ~Wipe() { wipeJsonStrings(j); }
  } wipe{req};
  if (req.is_discarded() || !req.is_object())
    return failure("invalid call: the request cannot be read");
  auto m = req.find("method");
  if (m == req.end() || !m->is_string()) return failure("invalid call: no method name");
  static const Json noArgs = Json::array();
  const Json* args = &noArgs;
  if (auto a = req.find("args"); a != req.end() && !a->is_null()) {
    if (!a->is_array()) return failure("invalid call: the arguments are not a list");
    args = &*a;
  }
  return invoke(m->get_ref<const std::string&>(), *args);
}

void Bridge::setTrace(Trace t) {
  std::lock_guard lk(mu_);
  trace_ = std::move(t);
}

Reply Bridge::invoke(std::string_view fullName, const Json& args) const {
  Trace trace;
  {
    std::lock_guard lk(mu_);
    trace = trace_;
  }
  Reply r = run(fullName, args);
  if (trace) trace(fullName, r.ok);
  return r;
}

Reply Bridge::run(std::string_view fullName, const Json& args) const {
  Bound m;
  {
    std::lock_guard lk(mu_);
    auto it = methods_.find(fullName);
    if (it == methods_.end()) return failure("unknown method " + util::quote(fullName));
    m = it->second;
  }
  // Methods read their arguments with nlohmann's typed getters, which throw on a wrong type; that
  // is a bad call from the page, never a reason to take the process down.
  static const Json noArgs = Json::array();
  try {
    if (m.written) {
      WrittenResult r = m.written(args.is_array() ? args : noArgs);
      if (!r) return failure(r.error().text());
      return Reply{true, std::move(*r)};
    }
    MethodResult r = m.tree(args.is_array() ? args : noArgs);
    if (!r) return failure(r.error().text());
    // The same writer as every other JSON the system sends, so a tree reply and a written one
    // agree byte for byte.
    auto text = util::jsonMarshal(*r);
    // The result is ours until here; its strings (a revealed key, a record's password) are
    // cleared before it is freed.
    wipeJsonStrings(*r);
    if (!text) return failure(text.error().text());
    return Reply{true, std::move(*text)};
  } catch (const Json::exception&) {
    return failure("invalid arguments for " + util::quote(fullName));
  } catch (const std::exception& e) {
    return failure(e.what());
  }
}

void Bridge::emit(std::string_view name, const Json& payload) const {
  emitTo(AllWindows, name, payload);
}

void Bridge::emitTo(std::string_view window, std::string_view name, const Json& payload) const {
  std::vector<std::shared_ptr<const Listener>> ls;
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, l] : listeners_) ls.push_back(l);
  }
  const std::string data = dumpJson(payload);
  // Listeners run outside the lock so they may call back into the bridge.
  for (const auto& l : ls) (*l)(window, name, data);
}

int Bridge::addListener(Listener l) {
  std::lock_guard lk(mu_);
  const int id = nextListener_++;
  listeners_.emplace(id, std::make_shared<const Listener>(std::move(l)));
  return id;
}

void Bridge::removeListener(int id) {
  std::lock_guard lk(mu_);
  listeners_.erase(id);
}

std::string_view contentTypeFor(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> types[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".webp", "image/webp"},
      {".webm", "video/webm"},
      {".mp4", "video/mp4"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
  };
  for (const auto& [ext, type] : types)
    if (path.ends_with(ext)) return type;
  return "application/octet-stream";
}

}  // namespace velmora::shell
