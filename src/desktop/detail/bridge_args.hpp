// Decoding a bridge call's positional arguments and answering it, for the files that bind App
// methods. Absent and null arguments take the zero value, as the bridge's decoder gives them; a
// value of the wrong type is "argument N: expected ...".
#pragma once

#include <cstdint>
#include <string>

#include "desktop/app.hpp"
#include "shell/shell.hpp"
#include "util/strfmt.hpp"

namespace velmora::desktop::bridgeargs {

inline const shell::Json& arg(const shell::Json& args, std::size_t i) {
  static const shell::Json null;
  return args.is_array() && i < args.size() ? args[i] : null;
}

inline util::Error badArg(std::size_t i, const char* want) {
  return util::Error(util::sprintf("argument %zu: expected %s", i + 1, want));
}

// The text is the caller's to wipe when it is a secret.
inline Result<std::string> str(const shell::Json& args, std::size_t i) {
  const shell::Json& a = arg(args, i);
  if (a.is_null()) return std::string();
  if (!a.is_string()) return std::unexpected(badArg(i, "a string"));
  return a.get<std::string>();
}

inline Result<bool> boolean(const shell::Json& args, std::size_t i) {
  const shell::Json& a = arg(args, i);
  if (a.is_null()) return false;
  if (!a.is_boolean()) return std::unexpected(badArg(i, "a boolean"));
  return a.get<bool>();
}

inline Result<std::int64_t> integer(const shell::Json& args, std::size_t i) {
  const shell::Json& a = arg(args, i);
  if (a.is_null()) return 0;
  if (!a.is_number_integer()) return std::unexpected(badArg(i, "an integer"));
  return a.get<std::int64_t>();
}

// A method without a result answers null.
inline shell::MethodResult done(const Status& s) {
  if (!s) return std::unexpected(s.error());
  return shell::Json(nullptr);
}

}  // namespace velmora::desktop::bridgeargs

// Decodes the arguments in order; the first failure ends the call.
#define VELMORA_ARG(var, expr) \
  auto var = (expr);           \
  if (!var) return std::unexpected(var.error())
