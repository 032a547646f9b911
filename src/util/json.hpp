// JSON as Go's encoding/json writes it, over nlohmann::ordered_json.
//
// The front end, the sync server and the files of the system expect the bytes that Go's
// json.Marshal produces: compact, members in insertion order, "<", ">" and "&" written as
// \u003c \u003e \u0026, U+2028 and U+2029 escaped, every byte of invalid UTF-8 replaced by
// \ufffd, binary values as padded standard base64, and numbers in Go's shortest form (1 not 1.0,
// 1e+21 not 1.0e21). NaN and infinities cannot be written and give an error, as in Go.
// `jsonParse` is the one place where nlohmann's exceptions become error values; it refuses
// nesting deeper than Go's limit before parsing, and (unlike Go, which would substitute U+FFFD)
// strings that are not valid UTF-8. Thread safety: pure functions.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.hpp"

namespace velmora::util {

using Json = nlohmann::ordered_json;

// Go's json.Marshal.
[[nodiscard]] std::expected<std::string, Error> jsonMarshal(const Json& v);
// Go's json.MarshalIndent: every line after the first starts with `prefix`, nesting adds `indent`.
[[nodiscard]] std::expected<std::string, Error> jsonMarshalIndent(const Json& v,
                                                                  std::string_view prefix,
                                                                  std::string_view indent);
// One JSON value with nothing but white space around it. Errors read like Go's where that is
// practical: "unexpected end of JSON input", "exceeded max depth", otherwise
// "invalid character 'x' at input byte N" or the reason of the parser.
[[nodiscard]] std::expected<Json, Error> jsonParse(std::string_view text);
// The first JSON value of `text`; whatever follows it is not looked at (Go's json.Decoder
// reading one value). Leading white space is skipped; the errors are jsonParse's.
[[nodiscard]] std::expected<Json, Error> jsonParseFirst(std::string_view text);

}  // namespace velmora::util
