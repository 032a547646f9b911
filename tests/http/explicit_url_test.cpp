/*
 * Runs one table of addresses through parseExplicitURL and compares each outcome with the exact
 * error text expected, or with success. The rows cover blank input, parse failures, a missing
 * host, embedded credentials and the scheme rule, under which plain http passes only for loopback
 * hosts.
 */
#include <gtest/gtest.h>

#include "http/http.hpp"

namespace velmora::http {
namespace {

TEST(ExplicitURL, TheWholeRule) {
  struct Case {
    std::string in;
    std::string want;  // empty: accepted
  } cases[] = {
      {"  https://updates.example.org/v.json \n", ""},
      {"http://localhost:8080/x", ""},
      {"http://127.0.0.1/x", ""},
      {"http://[::1]:9/x", ""},
      {"", "no address given: network only by explicit action, with an explicit address"},
      {" \t ", "no address given: network only by explicit action, with an explicit address"},
      {"https://exa mple.org/", "address does not parse as a URL"},
      {"https:///path", "address has no host"},
      {"mailto:someone@example.org", "address has no host"},
      {"https://user:pw@example.org/", "address must not contain a login and password"},
      {"https://user@example.org/", "address must not contain a login and password"},
      {"http://example.org/", "https only: http is allowed only for localhost"},
      {"ftp://example.org/", "unsupported scheme \"ftp\": https required"},
  };
  for (const auto& c : cases) {
    auto r = parseExplicitURL(c.in);
    if (c.want.empty()) {
      // The streamed r.error() is evaluated only if the check fails, so an accepted row never
      // touches the absent error.
      EXPECT_TRUE(r) << c.in << ": " << r.error().text();
    } else {
      // ASSERT ends the test here, because error() on a result holding a value would be undefined.
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().text(), c.want) << c.in;
    }
  }
  // The surrounding spaces are gone from the parsed URL, while the path and query survive.
  EXPECT_EQ(parseExplicitURL(" https://a.example/b?c=1 ")->toString(), "https://a.example/b?c=1");
}

}  // namespace
}  // namespace velmora::http
