/*
 * Turns an argument list into a moduleControl or an Error describing the first problem found.
 * Parsing comes first and knows only flag syntax; the rules that tie flags together run afterwards
 * on the filled record, so flag order does not matter to them. The control address is checked
 * through modulePort, which callers can also use to get the number itself. Nothing here opens a
 * socket or touches the control file.
 */
#include "desktop/gateway/module_args.hpp"

#include <charconv>
#include <string_view>

#include "util/net.hpp"
#include "util/strfmt.hpp"

namespace velmora::desktop {
namespace {

using util::Error;

std::optional<bool> parseBool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (v == t) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (v == f) return false;
  return std::nullopt;
}

// Go's flag.FlagSet.Parse over the three flags; `rest` receives what follows the flags.
std::expected<void, Error> parseFlags(const std::vector<std::string>& args, moduleControl& mc,
                                      std::vector<std::string>& rest) {
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    // A lone "-" or a word without a dash ends the flags and stays in `rest`; "--" also ends them
    // but is consumed.
    if (s.size() < 2 || s[0] != '-') break;
    std::size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return std::unexpected(Error("bad flag syntax: " + s));
    // Step past the flag before reading its value, so that args[i] below is the next argument.
    ++i;
    std::optional<std::string> value;
    // Only the first '=' splits, so "--control-file=a=b" gives the value "a=b".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "module") {
      if (value) {
        auto b = parseBool(*value);
        if (!b)
          return std::unexpected(
              Error("invalid boolean value " + util::quote(*value) + " for -module: parse error"));
        // A boolean takes its value only through '='. In "--module false" the flag turns on and
        // "false" lands in `rest`, which parseModuleArgs rejects.
        mc.enabled = *b;
      } else {
        mc.enabled = true;
      }
      continue;
    }
    if (name == "control" || name == "control-file") {
      if (!value) {
        if (i >= args.size()) return std::unexpected(Error("flag needs an argument: -" + name));
        // The next argument is taken even if it starts with a dash. A repeated flag overwrites the
        // earlier value.
        value = args[i++];
      }
      (name == "control" ? mc.control : mc.controlFile) = *value;
      continue;
    }
    if (name == "help" || name == "h") return std::unexpected(Error("flag: help requested"));
    return std::unexpected(Error("flag provided but not defined: -" + name));
  }
  rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

}  // namespace

// Returns 0 when no address was given; an explicit port 0 is an error, so the two cannot be
// confused.
std::expected<int, Error> modulePort(const std::string& addr) {
  if (addr.empty()) return 0;
  auto hp = util::splitHostPort(addr);
  if (!hp)
    return std::unexpected(Error("--control " + util::quote(addr) + ": " + hp.error().text()));
  const auto& [host, port] = *hp;
  if (host != "127.0.0.1")
    return std::unexpected(Error("--control host " + util::quote(host) +
                                 ": only the loopback literal 127.0.0.1 is allowed"));
  int n = 0;
  const auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  // from_chars stops at the first non-digit, so "80x" is caught by the end-pointer test, while
  // "70000" parses and fails the range test.
  if (port.empty() || ec != std::errc() || p != port.data() + port.size() || n < 1 || n > 65535)
    return std::unexpected(Error("--control port " + util::quote(port) + ": not a TCP port"));
  return n;
}

std::expected<moduleControl, Error> parseModuleArgs(const std::vector<std::string>& args) {
  moduleControl mc;
  std::vector<std::string> rest;
  if (auto r = parseFlags(args, mc, rest); !r) return std::unexpected(r.error());
  if (!rest.empty()) return std::unexpected(Error("unexpected argument " + util::quote(rest[0])));
  if (mc.enabled) {
    if (mc.controlFile.empty()) return std::unexpected(Error("--module requires --control-file"));
    // Called only to validate: the port is dropped and mc.control keeps the text. An empty address
    // passes.
    if (auto r = modulePort(mc.control); !r) return std::unexpected(r.error());
  } else if (!mc.control.empty() || !mc.controlFile.empty()) {
    // Also reached by "--module=false" combined with either flag.
    return std::unexpected(Error("--control and --control-file are only valid with --module"));
  }
  return mc;
}

}  // namespace velmora::desktop
