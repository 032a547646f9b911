// The two request bodies of the memory API, decoded as Go's encoding/json decodes them into a
// struct: the first JSON value only (whatever follows is not read), an object or null, keys
// matched without regard to ASCII case (a later duplicate wins), null members left as they are,
// unknown members ignored, and a member of the wrong type (a string that is not text, a limit
// that is not a 64-bit integer) a failure. Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::memoryapi::detail {

struct SearchRequest {
  std::string query;
  std::int64_t limit = 0;
  ~SearchRequest();
};

struct RememberRequest {
  std::string type;
  std::string title;
  std::string content;
  ~RememberRequest();
};

// False when the body is not such a request; `out` may then be partly filled.
[[nodiscard]] bool decodeSearch(std::string_view body, SearchRequest& out);
[[nodiscard]] bool decodeRemember(std::string_view body, RememberRequest& out);

}  // namespace velmora::memoryapi::detail
