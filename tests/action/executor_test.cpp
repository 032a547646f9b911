/*
 * Runs an executor against a loopback HTTP server and an in-memory vault, then compares its
 * answers, error texts and reasons with tables. The server's port goes into the address fields of
 * the records, so the server has to be up before the vault is filled. A request names a record and
 * a field by text; the secret travels as a bearer token, the server repeats it in its answer, and
 * the tests check that it comes back masked. The threat test swaps in its own resolver, so its
 * host names are answered from the test itself. The last test calls the address helpers directly,
 * with no server or vault.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "action/action.hpp"
#include "action/detail/errors.hpp"
#include "common/local_server.hpp"
#include "util/codec.hpp"

namespace velmora::action {
namespace {

using namespace std::chrono_literals;
using velmora::testing::LocalHttpServer;

// Holds upper and lower case, digits and dashes but nothing that needs escaping in a URL or in
// JSON, so the same text can be put into a path or a body and searched for in an answer unchanged.
constexpr std::string_view kSecret = "s3cr3t-TOKEN-123";

// Byte 0 tells the records apart. The fixed 0xAB at the end puts letters into the hex form:
// idOf(1) reads "01", 28 zeros, "ab". Without a letter the upper-case variant in hexID would equal
// the lower-case one and test nothing.
core::ID idOf(std::uint8_t n) {
  core::ID id{};
  id[0] = n;
  id[15] = 0xAB;
  return id;
}

// Gives the 32-character form an intent carries: 16 bytes, two digits each. With `upper` set,
// hexID(1) ends in "AB" instead of "ab" and has to find the same record.
std::string hexID(std::uint8_t n, bool upper = false) {
  const core::ID id = idOf(n);
  std::string s = util::hexEncode(util::ByteView(id.data(), id.size()));
  if (upper)
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

core::Field field(std::string key, core::FieldType t, std::string_view v, bool sensitive) {
  return core::Field(std::move(key), "", t, util::toBytes(v), sensitive);
}

// Tests fill `items` through add and flip `locked` directly. Both are read at each call, without a
// lock, so change them between requests and not during one.
class FakeVault final : public Vault {
 public:
  std::vector<core::Item> items;
  bool locked = false;
  // The lock is checked before the search, so a locked vault gives the same error for known and
  // unknown ids. The two failures carry different codes here, yet the executor is expected to
  // report both with one text.
  core::Result<core::Item> GetItem(const core::ID& id) const override {
    if (locked) return std::unexpected(core::Error{core::ErrCodeLocked, "vault is locked"});
    for (const auto& it : items)
      if (it.ID == id) return it;
    return std::unexpected(core::Error{core::ErrCodeFormat, "unknown item"});
  }
  // A locked vault yields an empty list and no error, since the return type has no room for one.
  std::vector<core::ItemMeta> ListItems() const override {
    std::vector<core::ItemMeta> out;
    if (locked) return out;
    for (const auto& it : items) out.push_back({it.ID, it.Rev});
    return out;
  }
  // Ids are not checked for duplicates: GetItem returns the first match, so a second record with
  // the same number would never be found. The fixture uses 1 to 4 and the threat test 5 to 9.
  void add(std::uint8_t n, std::vector<core::Field> fields) {
    core::Item it;
    it.ID = idOf(n);
    it.Rev = 1;
    it.Fields = std::move(fields);
    items.push_back(std::move(it));
  }
};

// A destination of ours on plain http 127.0.0.1.
class Destination {
 public:
  // The routes are registered while the server is being constructed, before it listens. The
  // handlers capture nothing, so they can run on the server's threads without touching the
  // fixture.
  Destination()
      : server_([](httplib::Server& s) {
          // Writes back what arrived, as one line in a fixed order. Expected bodies are compared
          // as prefixes, so a case may stop after "auth=" or after "path=", but reordering the
          // parts would break those cases.
          const auto echo = [](const httplib::Request& req, httplib::Response& res) {
            res.set_content("auth=" + req.get_header_value("Authorization") +
                                " method=" + req.method + " path=" + req.target +
                                " ua=" + req.get_header_value("User-Agent") +
                                " accept=" + req.get_header_value("Accept") +
                                " ct=" + req.get_header_value("Content-Type") + " body=" + req.body,
                            "application/json");
          };
          s.Get("/api/echo", echo);
          s.Post("/api/echo", echo);
          s.Get("/api/raw", [](const httplib::Request& req, httplib::Response& res) {
            std::string a = req.get_header_value("Authorization");
            // "Bearer " is 7 characters, so this leaves the bare token. The min keeps substr from
            // throwing when the header is shorter or absent; the token is then empty.
            a = a.substr(std::min<std::size_t>(7, a.size()));
            res.set_content("{\"token\":\"" + a + "\",\"again\":\"" + a + "\"}",
                            "application/json");
          });
          // The target host is not served by the test. A client that followed the redirect would
          // end with another error than the "redirect_refused" expected for this path.
          s.Get("/api/redirect", [](const httplib::Request&, httplib::Response& res) {
            res.status = 302;
            res.set_header("Location", "https://elsewhere.example/");
          });
          s.Get("/api/notfound", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content("nope", "text/plain");
          });
          s.Get("/api/fail", [](const httplib::Request&, httplib::Response& res) {
            res.status = 500;
            res.set_content("boom", "text/plain");
          });
          // Together with /over this pins the limit from both sides: exactly the cap has to pass,
          // one byte more has to fail.
          s.Get("/api/exact", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(DefaultMaxResponseBytes, 'a'), "text/plain");
          });
          s.Get("/api/over", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(DefaultMaxResponseBytes + 1, 'a'), "text/plain");
          });
          // "text/plain; p=" is 14 characters, so the whole type is 14 + 286 = 300. The test
          // expects maxContentTypeLen of them back, starting from the front.
          s.Get("/api/ctype", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("x", "text/plain; p=" + std::string(286, 'c'));
          });
          // An answer without the secret has to pass through as it is, including text that looks
          // like personal data.
          s.Get("/api/email", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("write to alice@example.com", "text/plain");
          });
        }) {}
  std::string base() const { return server_.base(); }
  int port() const { return server_.port(); }

 private:
  LocalHttpServer server_;
};

class ExecutorTest : public ::testing::Test {
 protected:
  // The address ends in "/api/" and intents use paths such as "/echo"; the echoed path "/api/echo"
  // shows that the two are joined with a single slash. Record 1 also holds the fields that must be
  // refused: a one-time-code field, a plain text field and an empty password.
  void SetUp() override {
    const std::string addr = dest.base() + "/api/";
    vault.add(1, {field("url", core::FieldTypeUrl, addr, false),
                  field("token", core::FieldTypePassword, kSecret, true),
                  field("otp", core::FieldTypeTotp, "JBSWY3DP", true),
                  field("note", core::FieldTypeText, "plain", false),
                  field("blank", core::FieldTypePassword, "", true)});
    // An empty URL-typed field, then a text field keyed "url".
    vault.add(2, {field("site", core::FieldTypeUrl, "", false),
                  field("url", core::FieldTypeText, addr, false),
                  field("token", core::FieldTypePassword, kSecret, true)});
    // No address at all, for "no_destination"; record 4 has one that is present but carries a user
    // name, for "bad_destination".
    vault.add(3, {field("token", core::FieldTypePassword, kSecret, true)});
    vault.add(4, {field("url", core::FieldTypeUrl, "https://user@example.com/", false),
                  field("token", core::FieldTypePassword, kSecret, true)});
  }
  Executor executor(Transport t = {}) {
    return NewWithTransport(vault, std::move(t), 5s, DefaultMaxResponseBytes);
  }

  // Declared first, so it is destroyed last and the server outlives the vault. Each test gets its
  // own fixture object and with it a fresh server and port.
  Destination dest;
  FakeVault vault;
  util::Context ctx = util::Context::background();
};

// A target's 404 or 500 counts as an answer and not as an error: Do succeeds and passes status and
// body on. Errors are kept for intents that are refused and for requests that get no usable
// answer.
TEST_F(ExecutorTest, IntentsAndRecordsAgainstErrorsAndReasons) {
  struct Case {
    Intent in;
    std::string err;  // empty: succeeds
    std::string reason;
    int status = 0;
    std::string body{};  // start of the answer
  };
  const std::string r1 = hexID(1);
  auto body = [](std::string_view s) { return util::toBytes(s); };
  // The accepted rows show what is normalised: an upper-case id works, and " get " is trimmed and
  // raised to "GET". A POST without a body sends no content type, while a GET with a body is
  // refused as a method error. The id rows try 31 characters, 33 characters and a "g" among 32.
  // Field names are case-sensitive, so "Token" does not find "token", and an empty secret counts
  // as no field.
  const Case cases[] = {
      {{r1, "token", "GET", "/echo", {}},
       "",
       "",
       200,
       "auth=Bearer [REDACTED] method=GET path=/api/echo ua=velmora-action/1 "
       "accept=application/json ct= body="},
      {{hexID(1, true), "token", " get ", "/echo?x=1&y=2", {}},
       "",
       "",
       200,
       "auth=Bearer [REDACTED] method=GET path=/api/echo?x=1&y=2"},
      {{r1, "token", "POST", "/echo", body(R"({"a":1})")},
       "",
       "",
       200,
       R"(auth=Bearer [REDACTED] method=POST path=/api/echo ua=velmora-action/1 accept=application/json ct=application/json body={"a":1})"},
      {{r1, "token", "POST", "/echo", {}},
       "",
       "",
       200,
       "auth=Bearer [REDACTED] method=POST path=/api/echo ua=velmora-action/1 "
       "accept=application/json ct= body="},
      {{hexID(2), "token", "GET", "/echo", {}}, "", "", 200, "auth=Bearer [REDACTED]"},
      {{r1, "token", "GET", "/notfound", {}}, "", "", 404, "nope"},
      {{r1, "token", "GET", "/fail", {}}, "", "", 500, "boom"},
      {{r1, "token", "GET", "/email", {}}, "", "", 200, "write to alice@example.com"},
      {{r1.substr(1), "token", "GET", "/echo", {}},
       "the record id is not 32 hex characters",
       "bad_record_id"},
      {{r1 + "0", "token", "GET", "/echo", {}},
       "the record id is not 32 hex characters",
       "bad_record_id"},
      {{"g" + r1.substr(1), "token", "GET", "/echo", {}},
       "the record id is not 32 hex characters",
       "bad_record_id"},
      {{hexID(9), "token", "GET", "/echo", {}}, "no such record in the vault", "no_record"},
      {{hexID(3), "token", "GET", "/echo", {}},
       "the record carries no address field",
       "no_destination"},
      {{hexID(4), "token", "GET", "/echo", {}},
       "the record's address is not usable as a destination",
       "bad_destination"},
      {{r1, "", "GET", "/echo", {}}, "the record has no such secret field", "no_secret_field"},
      {{r1, "Token", "GET", "/echo", {}}, "the record has no such secret field", "no_secret_field"},
      {{r1, "blank", "GET", "/echo", {}}, "the record has no such secret field", "no_secret_field"},
      {{r1, "note", "GET", "/echo", {}},
       "the named field is not a secret field",
       "not_a_secret_field"},
      {{r1, "otp", "GET", "/echo", {}},
       "the named field is not a secret field",
       "not_a_secret_field"},
      {{r1, "token", "DELETE", "/echo", {}}, "the method is not allowed", "method_refused"},
      {{r1, "token", "GET", "/echo", body("x")}, "the method is not allowed", "method_refused"},
      {{r1, "token", "GET", "echo", {}}, "the path is not usable", "path_refused"},
      {{r1, "token", "GET", "/a#b", {}}, "the path is not usable", "path_refused"},
      {{r1, "token", "GET", "/a b", {}}, "the path is not usable", "path_refused"},
      {{r1, "token", "GET", "/a\tb", {}}, "the path is not usable", "path_refused"},
      {{r1, "token", "GET", "/a%zz", {}}, "the path is not usable", "path_refused"},
      {{r1, "token", "GET", "/a?k=" + std::string(kSecret), {}},
       "the intention carries the secret value",
       "value_in_intent"},
      {{r1, "token", "POST", "/echo",
        body(std::string("{\"k\":\"") + std::string(kSecret) + "\"}")},
       "the intention carries the secret value",
       "value_in_intent"},
      {{r1, "token", "GET", "/redirect", {}},
       "the request did not reach the target: the target answered with a redirect - refused",
       "redirect_refused"},
  };
  // One executor serves the whole table, so a refused intent must leave nothing behind that
  // changes the next case.
  auto exec = executor();
  for (const auto& c : cases) {
    auto r = exec.Do(ctx, c.in);
    const std::string label = c.in.Record + " " + c.in.Field + " " + c.in.Method + " " + c.in.Path;
    if (!c.err.empty()) {
      ASSERT_FALSE(r) << label;
      EXPECT_EQ(r.error().text(), c.err) << label;
      // The reason is a short stable word derived from the error, checked apart from the text so
      // that neither can change unnoticed.
      EXPECT_EQ(Reason(r.error()), c.reason) << label;
      continue;
    }
    ASSERT_TRUE(r) << label << ": " << r.error().text();
    EXPECT_EQ(r->Status, c.status) << label;
    const std::string got(util::asChars(r->Body));
    EXPECT_TRUE(got.starts_with(c.body)) << label << ": " << got;
    // The prefix check above covers just the start of the answer; this one searches the whole body
    // for the secret.
    EXPECT_EQ(got.find(kSecret), std::string::npos) << label;
  }
}

// The route sends the token twice and without "Bearer " in front, so masking has to look for the
// value itself, replace each occurrence and leave the surrounding JSON intact.
TEST_F(ExecutorTest, AnEchoedSecretIsMaskedEverywhereInTheAnswer) {
  auto r = executor().Do(ctx, {hexID(1), "token", "GET", "/raw", {}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(std::string(util::asChars(r->Body)), R"({"token":"[REDACTED]","again":"[REDACTED]"})");
}

TEST_F(ExecutorTest, AnswerSizeCapAndContentType) {
  auto exec = executor();
  auto exact = exec.Do(ctx, {hexID(1), "token", "GET", "/exact", {}});
  ASSERT_TRUE(exact) << exact.error().text();
  // The cap is inclusive: a body of exactly DefaultMaxResponseBytes arrives complete.
  EXPECT_EQ(exact->Body.size(), static_cast<std::size_t>(DefaultMaxResponseBytes));
  auto over = exec.Do(ctx, {hexID(1), "token", "GET", "/over", {}});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "the answer is over the size cap");
  EXPECT_EQ(Reason(over.error()), "answer_too_large");
  auto ct = exec.Do(ctx, {hexID(1), "token", "GET", "/ctype", {}});
  ASSERT_TRUE(ct);
  EXPECT_EQ(ct->ContentType.size(), maxContentTypeLen);
  EXPECT_TRUE(ct->ContentType.starts_with("text/plain; p=ccc"));
}

// Record 1 exists, yet the answer is the one for an unknown id, so a caller can't tell a locked
// vault from a missing record.
TEST_F(ExecutorTest, ALockedVaultHasNoRecords) {
  vault.locked = true;
  auto r = executor().Do(ctx, {hexID(1), "token", "GET", "/echo", {}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "no such record in the vault");
}

// Lists one domain and one address. The checks are EXPECT because ASSERT returns without a value
// and can't be used in a function that returns one; on failure an empty base is returned and the
// test is already marked failed.
threatfeed::Base threatBase() {
  threatfeed::Builder b;
  EXPECT_TRUE(b.AddSource({"t", "https://feed.example/", "cc0", util::Time::fromUnix(1), {}, 0},
                          std::vector<threatfeed::Entry>{{threatfeed::KindDomain, "evil.test"},
                                                         {threatfeed::KindIP, "10.9.8.7"}}));
  auto base = b.Finish(util::Time::fromUnix(2));
  EXPECT_TRUE(base);
  return base ? *base : threatfeed::Base{};
}

// Record 5 is a subdomain of the listed domain, 6 a harmless name that resolves to the listed
// address, and 9 that address written out. Record 8 does not resolve, and 7 is clean and reaches
// the local server.
TEST_F(ExecutorTest, ThreatChecksByHostAndByAddressAndThePinnedConnection) {
  const std::string port = std::to_string(dest.port());
  vault.add(5, {field("url", core::FieldTypeUrl, "https://www.evil.test/", false),
                field("token", core::FieldTypePassword, kSecret, true)});
  vault.add(6, {field("url", core::FieldTypeUrl, "https://bad.test/", false),
                field("token", core::FieldTypePassword, kSecret, true)});
  vault.add(7, {field("url", core::FieldTypeUrl, "http://localhost:" + port + "/api", false),
                field("token", core::FieldTypePassword, kSecret, true)});
  vault.add(8, {field("url", core::FieldTypeUrl, "https://nowhere.test/", false),
                field("token", core::FieldTypePassword, kSecret, true)});
  vault.add(9, {field("url", core::FieldTypeUrl, "https://10.9.8.7/", false),
                field("token", core::FieldTypePassword, kSecret, true)});
  // Declared before the executors because the resolver captures it by reference; atomic so that
  // the count holds whichever thread does the lookup.
  std::atomic<int> lookups{0};
  Transport t;
  t.connectTimeout = 2s;
  t.resolver = [&](std::string_view host,
                   std::uint16_t) -> std::expected<std::vector<util::IpAddr>, util::Error> {
    ++lookups;
    if (host == "bad.test") return std::vector{*util::IpAddr::parse("::ffff:10.9.8.7")};
    if (host == "localhost") return std::vector{*util::IpAddr::parse("127.0.0.1")};
    return std::unexpected(util::Error("lookup " + std::string(host) + ": no such host"));
  };
  auto exec = executor(t);
  exec.WithThreat(threatBase());
  struct Case {
    std::uint8_t rec;
    std::string err;
  };
  const Case cases[] = {
      {5, "the destination is on a known-bad list"},
      {6, "the destination is on a known-bad list"},
      {9, "the destination is on a known-bad list"},
      {8, "the request did not reach the target"},
      {7, ""},
  };
  for (const auto& c : cases) {
    // Reset for each case, so the count below belongs to a single request. A second lookup while
    // connecting would make it 2, and the address used could then differ from the one checked.
    lookups = 0;
    auto r = exec.Do(ctx, {hexID(c.rec), "token", "GET", "/echo", {}});
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->Status, 200);
      // One lookup for the check; the connection used exactly those addresses.
      EXPECT_EQ(lookups, 1);
    } else {
      ASSERT_FALSE(r) << int(c.rec);
      EXPECT_EQ(r.error().text(), c.err) << int(c.rec);
    }
  }
  // Without a threat base no check is made, and the listed host is not refused for it.
  auto plain = executor(t).Do(ctx, {hexID(5), "token", "GET", "/echo", {}});
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().text(), "the request did not reach the target");
}

TEST(ActionDestination, SplitsAndRefusesAddresses) {
  using detail::Destination;
  struct Case {
    std::string addr;
    std::optional<Destination> want;  // nothing: refused as a destination
  };
  const Case cases[] = {
      {"example.com/api/v1/", Destination{"https", "example.com", "/api/v1"}},
      {"  HTTPS://Example.com:8443  ", Destination{"https", "Example.com:8443", ""}},
      {"http://localhost:8080/x", Destination{"http", "localhost:8080", "/x"}},
      {"http://127.0.0.2", Destination{"http", "127.0.0.2", ""}},
      {"http://[::1]:9/", Destination{"http", "[::1]:9", ""}},
      {"https://192.168.1.10/", Destination{"https", "192.168.1.10", ""}},
      {"https://xn--bcher-kva.de/", Destination{"https", "xn--bcher-kva.de", ""}},
      {"//example.com/", std::nullopt},
      {"http://example.com/", std::nullopt},
      {"ftp://example.com/", std::nullopt},
      {"https://user@example.com/", std::nullopt},
      {"https://example.com/?q=1", std::nullopt},
      {"https://example.com/#f", std::nullopt},
      {"https://example.com/a b", std::nullopt},
      {"https://example.com/a\\b", std::nullopt},
      {"https://127.1/", std::nullopt},
      {"https://0x7f.0.0.1/", std::nullopt},
      {"https://2130706433/", std::nullopt},
      {"https://010.0.0.1/", std::nullopt},
      {"https://bücher.de/", std::nullopt},
  };
  for (const auto& c : cases) {
    auto d = detail::splitDestination(c.addr);
    if (c.want) {
      ASSERT_TRUE(d) << c.addr << ": " << d.error().text();
      EXPECT_EQ(*d, *c.want) << c.addr;
    } else {
      ASSERT_FALSE(d) << c.addr;
      EXPECT_EQ(Reason(d.error()), "bad_destination") << c.addr;
    }
  }
  // Blanks alone count as no address, which is a different reason from an address that can't be
  // used.
  EXPECT_EQ(Reason(detail::splitDestination("   ").error()), "no_destination");
  EXPECT_EQ(Reason(std::nullopt), "");
  // The reason is found through the wrapped error, so a caller may add its own text. An error of
  // no known kind gives "failed", and no error gives an empty reason.
  EXPECT_EQ(Reason(util::Error::wrapText("x: the path is not usable", detail::errPath())),
            "path_refused");
  EXPECT_EQ(Reason(util::Error("other")), "failed");
  // Port, path, query and the IPv6 brackets are removed, leaving the bare host.
  EXPECT_EQ(detail::dialedHost("[::1]:80/x"), "::1");
  EXPECT_EQ(detail::dialedHost("example.com?x"), "example.com");
  EXPECT_TRUE(detail::isLoopback("[::ffff:127.0.0.1]"));
  // The comparison does not fold case, so the name has to be lower-case to count as loopback.
  EXPECT_FALSE(detail::isLoopback("LOCALHOST"));
}

}  // namespace
}  // namespace velmora::action
