#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/url.hpp"

namespace velmora::util {
namespace {

TEST(Url, ParsesPartsLikeGo) {
  struct Case {
    std::string in;
    std::string scheme, opaque, host, hostname, port, path, rawQuery, fragment, text;
  };
  const std::vector<Case> cases = {
      {"HTTPS://Example.COM:443/a%20b?x=1#frag", "https", "", "Example.COM:443", "Example.COM",
       "443", "/a b", "x=1", "frag", "https://Example.COM:443/a%20b?x=1#frag"},
      {"http://[::1]:8080/x", "http", "", "[::1]:8080", "::1", "8080", "/x", "", "",
       "http://[::1]:8080/x"},
      {"http://[fe80::1%25eth0]/", "http", "", "[fe80::1%eth0]", "fe80::1%eth0", "", "/", "", "",
       "http://[fe80::1%25eth0]/"},
      {"otpauth://totp/Example:alice@example.com?secret=JBSWY3DPEHPK3PXP&issuer=Example", "otpauth",
       "", "totp", "totp", "", "/Example:alice@example.com",
       "secret=JBSWY3DPEHPK3PXP&issuer=Example", "",
       "otpauth://totp/Example:alice@example.com?secret=JBSWY3DPEHPK3PXP&issuer=Example"},
      {"mailto:joe@example.com", "mailto", "joe@example.com", "", "", "", "", "", "",
       "mailto:joe@example.com"},
      // "name:port" reads as a scheme with an opaque rest.
      {"localhost:8080", "localhost", "8080", "", "", "", "", "", "", "localhost:8080"},
      {"example.com:8080", "example.com", "8080", "", "", "", "", "", "", "example.com:8080"},
      {"example.com/path", "", "", "", "", "", "example.com/path", "", "", "example.com/path"},
      {"//host:80/p", "", "", "host:80", "host", "80", "/p", "", "", "//host:80/p"},
      {"http:/path", "http", "", "", "", "", "/path", "", "", "http:/path"},
      {"http://x/a%2Fb", "http", "", "x", "x", "", "/a/b", "", "", "http://x/a%2Fb"},
      {"http://x?", "http", "", "x", "x", "", "", "", "", "http://x?"},
      {"https://h/p#a%20b", "https", "", "h", "h", "", "/p", "", "a b", "https://h/p#a%20b"},
      {"https://h:/", "https", "", "h:", "h", "", "/", "", "", "https://h:/"},
      {"http://caf%C3%A9.example/", "http", "", "caf\xc3\xa9.example", "caf\xc3\xa9.example", "",
       "/", "", "", "http://caf%C3%A9.example/"},
  };
  for (const auto& c : cases) {
    auto u = Url::parse(c.in);
    ASSERT_TRUE(u) << c.in << ": " << u.error().text();
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->opaque, c.opaque) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->hostname(), c.hostname) << c.in;
    EXPECT_EQ(u->port(), c.port) << c.in;
    EXPECT_EQ(u->path, c.path) << c.in;
    EXPECT_EQ(u->rawQuery, c.rawQuery) << c.in;
    EXPECT_EQ(u->fragment, c.fragment) << c.in;
    EXPECT_EQ(u->toString(), c.text) << c.in;
    EXPECT_FALSE(u->user) << c.in;
  }
}

TEST(Url, UserInfo) {
  auto u = Url::parse("http://user:p%40ss@host/");
  ASSERT_TRUE(u);
  ASSERT_TRUE(u->user);
  EXPECT_EQ(u->user->username, "user");
  EXPECT_EQ(u->user->password, "p@ss");
  EXPECT_TRUE(u->user->passwordSet);
  EXPECT_EQ(u->host, "host");
  EXPECT_EQ(u->toString(), "http://user:p%40ss@host/");

  // The last "@" separates the user from the host.
  auto only = Url::parse("https://a@b@example.com");
  ASSERT_TRUE(only);
  EXPECT_EQ(only->user->username, "a@b");
  EXPECT_FALSE(only->user->passwordSet);
  EXPECT_EQ(only->hostname(), "example.com");

  // Dropping the user and fragment and fixing the host rewrites the address.
  auto t = Url::parse("HTTPS://me:pw@Example.COM:443?q=1#c");
  ASSERT_TRUE(t);
  t->user.reset();
  t->fragment.clear();
  t->host = "example.com";
  t->path = "/";
  EXPECT_EQ(t->toString(), "https://example.com/?q=1");
}

TEST(Url, ParseErrorsLikeGo) {
  struct Case {
    std::string in, err;
  };
  const std::vector<Case> cases = {
      {"http://a b.com/", R"(parse "http://a b.com/": invalid character " " in host name)"},
      {"http://host:port/", R"(parse "http://host:port/": invalid port ":port" after host)"},
      {":foo", R"(parse ":foo": missing protocol scheme)"},
      {"http://x/%zz", R"(parse "http://x/%zz": invalid URL escape "%zz")"},
      {"http://x/%4", R"(parse "http://x/%4": invalid URL escape "%4")"},
      {"http://x/\n", R"(parse "http://x/\n": net/url: invalid control character in URL)"},
      {"http://x/\x7f", R"(parse "http://x/\x7f": net/url: invalid control character in URL)"},
      {"1a:b", R"(parse "1a:b": first path segment in URL cannot contain colon)"},
      {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
      {"http://[::1]x/", R"(parse "http://[::1]x/": invalid port "x" after host)"},
      {"http://[1.2.3.4]/", R"(parse "http://[1.2.3.4]/": invalid IP-literal)"},
      {"http://[x]/", R"(parse "http://[x]/": invalid host: ParseAddr("x"): unable to parse IP)"},
      {"http://example.com[::1]/", R"(parse "http://example.com[::1]/": invalid IP-literal)"},
      {"http://a:b:80/", R"(parse "http://a:b:80/": invalid port ":b:80" after host)"},
      {"http://[fe80::1%25]/",
       R"(parse "http://[fe80::1%25]/": invalid host: ParseAddr("fe80::1%"): zone must be a non-empty string)"},
      {"http://us er@host/", R"(parse "http://us er@host/": net/url: invalid userinfo)"},
      {"http://%41.com/", R"(parse "http://%41.com/": invalid URL escape "%41")"},
      // A bad fragment names the whole text; other failures the text before "#".
      {"http://x/#%zz", R"(parse "http://x/#%zz": invalid URL escape "%zz")"},
      {"http://x:y/#f", R"(parse "http://x:y/": invalid port ":y" after host)"},
  };
  for (const auto& c : cases) {
    auto u = Url::parse(c.in);
    ASSERT_FALSE(u) << c.in;
    EXPECT_EQ(u.error().text(), c.err);
  }
}

TEST(UrlQuery, ParseAndEncodeLikeGo) {
  auto q = parseQuery("a=1&b=2&a=3&c&q=a+b%20c&&e=");
  ASSERT_TRUE(q) << q.error().text();
  ASSERT_NE(q->all("a"), nullptr);
  EXPECT_EQ(*q->all("a"), (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(q->get("q"), "a b c");
  EXPECT_TRUE(q->has("c"));
  EXPECT_EQ(q->get("c"), "");
  EXPECT_FALSE(q->has("missing"));
  EXPECT_EQ(q->encode(), "a=1&a=3&b=2&c=&e=&q=a+b+c");

  auto bad = parseQuery("x=%zz&y=1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), R"(invalid URL escape "%zz")");
  EXPECT_EQ(parseQuery("a=1;b=2").error().text(), "invalid semicolon separator in query");
  // URL::query keeps the well-formed pairs.
  auto u = Url::parse("otpauth://totp/x?secret=%zz&digits=8");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->query().get("digits"), "8");
  EXPECT_FALSE(u->query().has("secret"));

  QueryValues v;
  v.set("b", "2");
  v.add("a", "x y");
  v.set("b", "3");
  EXPECT_EQ(v.encode(), "a=x+y&b=3");
  v.wipe();
  EXPECT_TRUE(v.empty());
  EXPECT_FALSE(v.has("a"));
  EXPECT_EQ(v.encode(), "");
}

TEST(UrlEscape, QueryAndPathSegment) {
  struct Case {
    std::string in, query, path;
  };
  const std::vector<Case> cases = {
      {"legacy", "legacy", "legacy"},
      {"a b", "a+b", "a%20b"},
      {"models/gemini-pro", "models%2Fgemini-pro", "models%2Fgemini-pro"},
      {"?;,", "%3F%3B%2C", "%3F%3B%2C"},
      {"a:b@c$&+=", "a%3Ab%40c%24%26%2B%3D", "a:b@c$&+="},
      {"-_.~", "-_.~", "-_.~"},
      {"caf\xc3\xa9%", "caf%C3%A9%25", "caf%C3%A9%25"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(queryEscape(c.in), c.query) << c.in;
    EXPECT_EQ(pathEscape(c.in), c.path) << c.in;
    EXPECT_EQ(*queryUnescape(c.query), c.in) << c.in;
    EXPECT_EQ(*pathUnescape(c.path), c.in) << c.in;
  }
  EXPECT_EQ(*pathUnescape("a+b"), "a+b");
  EXPECT_EQ(queryUnescape("%g0").error().text(), R"(invalid URL escape "%g0")");
}

}  // namespace
}  // namespace velmora::util
