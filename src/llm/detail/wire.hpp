// Reading decoded JSON the way Go's encoding/json fills a struct, shared by the dialects and the
// adapters: member names match without letter case (the last matching member wins), an absent or
// null member leaves the zero value, and a member of the wrong kind is an error.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "http/http.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace velmora::llm::detail {

using util::Json;

[[nodiscard]] const Json* member(const Json& obj, std::string_view name);
// The kind of a value in Go's words ("string", "number", "object", "array", "bool").
[[nodiscard]] std::string_view kindName(const Json& v);
[[nodiscard]] util::Error typeError(const Json& v, std::string_view field, std::string_view want);

// An object (or null, read as an empty object); else a type error naming `what`.
[[nodiscard]] std::expected<void, util::Error> wantObject(const Json& v, std::string_view what);
[[nodiscard]] std::expected<std::string, util::Error> getString(const Json& obj,
                                                                std::string_view name);
[[nodiscard]] std::expected<std::int64_t, util::Error> getInt(const Json& obj,
                                                              std::string_view name);
// Absent or null: nothing.
[[nodiscard]] std::expected<std::optional<std::int64_t>, util::Error> getOptInt(
    const Json& obj, std::string_view name);
[[nodiscard]] std::expected<std::optional<double>, util::Error> getOptNumber(const Json& obj,
                                                                             std::string_view name);
[[nodiscard]] std::expected<bool, util::Error> getBool(const Json& obj, std::string_view name);
// An array member (absent or null: nothing); another kind is an error.
[[nodiscard]] std::expected<const Json*, util::Error> getArray(const Json& obj,
                                                               std::string_view name);
// An object member (absent or null: nothing); another kind is an error.
[[nodiscard]] std::expected<const Json*, util::Error> getObject(const Json& obj,
                                                                std::string_view name);

// One JSON value of the body, decoded for reading; the failures are the parser's.
[[nodiscard]] std::expected<Json, util::Error> decode(std::string_view body);
// The first JSON value of the body and the count of bytes it took; what follows is not looked at.
[[nodiscard]] std::expected<std::pair<Json, std::size_t>, util::Error> decodeFirst(
    std::string_view body);
// Go's json.Marshal of `v` (no failure is possible for the shapes we build).
[[nodiscard]] std::string encode(const Json& v);

// The first header of that name.
[[nodiscard]] std::optional<std::string> header(const http::Headers& h, std::string_view name);
[[nodiscard]] bool equalFold(std::string_view a, std::string_view b);
[[nodiscard]] std::string trimSpace(std::string_view s);
[[nodiscard]] bool isSuccess(long status);

}  // namespace velmora::llm::detail
