/*
 * Runs parseModuleArgs over two tables of command-line arguments. Accepted rows compare the whole
 * resulting moduleControl, refused rows the exact error text, which a second launch of the program
 * writes to its log.
 */
#include <gtest/gtest.h>

#include "desktop/gateway/module_args.hpp"

namespace velmora::desktop {
namespace {

TEST(ModuleArgs, Accepted) {
  struct Case {
    std::vector<std::string> args;
    moduleControl want;
  };
  // No arguments give the default, switched-off value, and --module=false gives the same. One dash
  // or two are equal, and a value may follow "=" or be the next argument. Port 65535 is the
  // highest allowed.
  const Case cases[] = {
      {{}, {}},
      {{"--module", "--control-file", "/tmp/c.json"}, {true, "", "/tmp/c.json"}},
      {{"-module", "-control=127.0.0.1:7777", "-control-file=/tmp/c.json"},
       {true, "127.0.0.1:7777", "/tmp/c.json"}},
      {{"--module=true", "--control", "127.0.0.1:65535", "--control-file", "c"},
       {true, "127.0.0.1:65535", "c"}},
      {{"--module=false"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto got = parseModuleArgs(c.args);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ModuleArgs, Refused) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // A boolean flag takes its value through "=" alone, so the "yes" after --module is a stray
  // argument, and "--" ends the flags. The address is split first, then the host and the port are
  // checked; 65536 is one too high.
  const Case cases[] = {
      {{"--verbose"}, "flag provided but not defined: -verbose"},
      {{"---module"}, "bad flag syntax: ---module"},
      {{"--module=maybe"}, R"(invalid boolean value "maybe" for -module: parse error)"},
      {{"--control"}, "flag needs an argument: -control"},
      {{"-h"}, "flag: help requested"},
      {{"extra"}, R"(unexpected argument "extra")"},
      {{"--module", "yes", "--control-file", "c"}, R"(unexpected argument "yes")"},
      {{"--", "--module"}, R"(unexpected argument "--module")"},
      {{"--module"}, "--module requires --control-file"},
      {{"--module", "--control", "127.0.0.1", "--control-file", "c"},
       R"(--control "127.0.0.1": address 127.0.0.1: missing port in address)"},
      {{"--module", "--control", "0.0.0.0:80", "--control-file", "c"},
       R"(--control host "0.0.0.0": only the loopback literal 127.0.0.1 is allowed)"},
      {{"--module", "--control", "localhost:80", "--control-file", "c"},
       R"(--control host "localhost": only the loopback literal 127.0.0.1 is allowed)"},
      {{"--module", "--control", "127.0.0.1:http", "--control-file", "c"},
       R"(--control port "http": not a TCP port)"},
      {{"--module", "--control", "127.0.0.1:65536", "--control-file", "c"},
       R"(--control port "65536": not a TCP port)"},
      {{"--control", "127.0.0.1:80"}, "--control and --control-file are only valid with --module"},
      {{"--control-file", "c"}, "--control and --control-file are only valid with --module"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto got = parseModuleArgs(c.args);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.want);
  }
}

}  // namespace
}  // namespace velmora::desktop
