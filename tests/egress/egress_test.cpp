/*
 * Checks which provider hosts the gateway may contact, first from the text of a base URL and again
 * from the address a name resolved to. Tables feed URLs, hosts and allow lists to the validators
 * and compare either the exact error text or just the verdict. Separate tests cover the parts
 * those verdicts rest on: matching of allow-list entries, reading the list from the environment,
 * and telling local hosts from public ones. Host normalization is tabled on its own at the end.
 * The environment test changes a process-wide variable and removes it when done.
 */
#include "egress/egress.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace velmora::egress {
namespace {

// Common tail of the refusals in the URL table. Each row supplies the front part with the quoted
// host, so a change of wording is made once here. The dial test spells out its own text because
// that sentence is built differently.
const std::string internal =
    " is an internal address (loopback/private/link-local), denied (SSRF); allow it explicitly "
    "in the gateway allowlist";

// Folds the result into one string, so a table needs a single column for success and failure. The
// marker "<ok>" cannot be confused with a refusal, since those begin with "gateway:".
std::string check(const std::string& url, const AllowList& allow = {}) {
  auto r = ValidateProviderBaseURL(url, allow);
  return r ? std::string("<ok>") : r.error().text();
}

TEST(ValidateProviderBaseURL, Table) {
  struct Case {
    std::string url;
    AllowList allow;
    std::string want;
  };
  const Case cases[] = {
      {"", {}, "<ok>"},
      {"   \t", {}, "<ok>"},
      {"https://api.openai.com/v1", {}, "<ok>"},
      {"  HTTPS://api.example.com  ", {}, "<ok>"},
      {"ftp://files.example.com",
       {},
       R"(gateway: provider BaseURL: scheme "ftp" is not allowed (http/https only))"},
      {"api.example.com/v1",
       {},
       R"(gateway: provider BaseURL: scheme "" is not allowed (http/https only))"},
      {"https://user:pw@api.example.com",
       {},
       "gateway: provider BaseURL: userinfo in the URL is not allowed"},
      {"https://user:pw@127.0.0.1",
       {"127.0.0.1"},
       "gateway: provider BaseURL: userinfo in the URL is not allowed"},
      {"https://@api.example.com",
       {},
       "gateway: provider BaseURL: userinfo in the URL is not allowed"},
      {"https:///v1", {}, "gateway: provider BaseURL: empty host"},
      {"http://127.0.0.1:11434", {}, R"(gateway: provider BaseURL: host "127.0.0.1")" + internal},
      {"http://127.0.0.1:11434", {" 127.0.0.1:11434 "}, "<ok>"},
      {"http://127.0.0.1:11434",
       {"127.0.0.1:8080"},
       R"(gateway: provider BaseURL: host "127.0.0.1")" + internal},
      {"http://127.0.0.1:11434", {"", "127.0.0.1"}, "<ok>"},
      {"http://127.0.0.1", {"127.0.0.1"}, "<ok>"},
      {"http://[::1]:8080/v1", {}, R"(gateway: provider BaseURL: host "::1")" + internal},
      {"http://[::1]:8080/v1", {"::1:8080"}, "<ok>"},
      {"http://localhost./v1", {}, R"(gateway: provider BaseURL: host "localhost.")" + internal},
      {"http://LOCALHOST.localdomain",
       {},
       R"(gateway: provider BaseURL: host "LOCALHOST.localdomain")" + internal},
      {"http://localhost:8080", {"LocalHost"}, "<ok>"},
      {"http://localhost.:8080", {"localhost:8080"}, "<ok>"},
      {"https://10.1.2.3", {}, R"(gateway: provider BaseURL: host "10.1.2.3")" + internal},
      {"https://172.31.0.1", {}, R"(gateway: provider BaseURL: host "172.31.0.1")" + internal},
      {"https://172.32.0.1", {}, "<ok>"},
      {"https://192.168.1.1", {}, R"(gateway: provider BaseURL: host "192.168.1.1")" + internal},
      {"https://169.254.169.254",
       {},
       R"(gateway: provider BaseURL: host "169.254.169.254")" + internal},
      {"https://224.0.0.1", {}, R"(gateway: provider BaseURL: host "224.0.0.1")" + internal},
      {"https://0.0.0.0", {}, R"(gateway: provider BaseURL: host "0.0.0.0")" + internal},
      {"https://[::ffff:10.0.0.1]",
       {},
       R"(gateway: provider BaseURL: host "::ffff:10.0.0.1")" + internal},
      {"https://[fd00::1]", {}, R"(gateway: provider BaseURL: host "fd00::1")" + internal},
      {"https://[fe80::1%25eth0]",
       {},
       R"(gateway: provider BaseURL: host "fe80::1%eth0")" + internal},
      {"https://[ff12::1]", {}, R"(gateway: provider BaseURL: host "ff12::1")" + internal},
      {"https://[::]", {}, R"(gateway: provider BaseURL: host "::")" + internal},
      {"https://[2001:db8::1]", {}, "<ok>"},
      {"https://8.8.8.8", {}, "<ok>"},
      // Names are never resolved here; the connection check sees their addresses.
      {"https://localtest.me", {}, "<ok>"},
      {"https://ollama.lan:11434", {}, "<ok>"},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.url, c.allow), c.want) << c.url;
}

TEST(ValidateProviderBaseURL, ParseFailureCarriesTheParserText) {
  // The space in the host makes the URL unparsable. Only the start of the message is compared,
  // because the rest comes from the parser.
  const std::string got = check("http://a b.com/");
  EXPECT_TRUE(got.starts_with("gateway: provider BaseURL: invalid URL: parse ")) << got;
}

TEST(HostAllowed, EntriesAndPorts) {
  // Entries are trimmed and compared without regard to case. The last one is an IPv6 address with
  // its port appended and no brackets, the same form the URL table uses in "::1:8080".
  const AllowList list{"  Api.Example.COM ", "", "10.0.0.5:8080", "fe80::1:443"};
  EXPECT_TRUE(HostAllowed("api.example.com", "", list));
  // An entry without a port admits every port, and the trailing dot of the host is ignored.
  EXPECT_TRUE(HostAllowed("API.example.com.", "9000", list));
  EXPECT_TRUE(HostAllowed("10.0.0.5", "8080", list));
  EXPECT_FALSE(HostAllowed("10.0.0.5", "8081", list));
  // An entry with a port needs that port to be given; an unknown port is no match.
  EXPECT_FALSE(HostAllowed("10.0.0.5", "", list));
  EXPECT_TRUE(HostAllowed("fe80::1", "443", list));
  // The blank entry must not match an empty host, or a stray comma in the list would open
  // something.
  EXPECT_FALSE(HostAllowed("", "", list));
  EXPECT_FALSE(HostAllowed("other.example.com", "", {}));
}

TEST(AllowListFromEnv, ReadAfreshEachCall) {
  ::unsetenv("VELMORA_GATEWAY_ALLOW_HOSTS");
  // Unset and blank both give an empty list, not a list with one blank entry.
  EXPECT_TRUE(AllowListFromEnv().empty());
  ::setenv("VELMORA_GATEWAY_ALLOW_HOSTS", "   ", 1);
  EXPECT_TRUE(AllowListFromEnv().empty());
  ::setenv("VELMORA_GATEWAY_ALLOW_HOSTS", " a.example , 127.0.0.1:11434,,b ", 1);
  // The whole value is trimmed once and then split at commas, so inner spaces and the empty part
  // survive. The next check shows that this does no harm, as matching trims each entry.
  EXPECT_EQ(AllowListFromEnv(), (AllowList{"a.example ", " 127.0.0.1:11434", "", "b"}));
  EXPECT_TRUE(ValidateProviderBaseURL("http://127.0.0.1:11434", AllowListFromEnv()));
  ::setenv("VELMORA_GATEWAY_ALLOW_HOSTS", "b", 1);
  // The same URL is refused once the variable holds only "b", which would fail if the first list
  // were cached.
  EXPECT_FALSE(ValidateProviderBaseURL("http://127.0.0.1:11434", AllowListFromEnv()));
  ::unsetenv("VELMORA_GATEWAY_ALLOW_HOSTS");
}

TEST(IsLocalOnlyHost, NamesAndAddresses) {
  // IPv4 addresses mapped into IPv6 are judged by the inner address. febf::1 is the last block of
  // fe80::/10, and ff32::1 is link-local multicast despite its flag bits.
  for (const char* h : {"localhost", "LocalHost.", "localhost.localdomain", "127.8.9.10", "::1",
                        "::ffff:127.0.0.1", "::ffff:192.168.0.1", "fc00::1", "febf::1", "ff02::1",
                        "ff32::1", "224.0.0.255", "0.0.0.0", "::"})
    EXPECT_TRUE(isLocalOnlyHost(h)) << h;
  for (const char* h : {"", "localhost.com", "my-localhost", "1.1.1.1", "224.0.1.1", "ff05::1",
                        "2001:db8::1", "::ffff:8.8.8.8", "127.1", "0x7f.0.0.1", "fec0::1"})
    EXPECT_FALSE(isLocalOnlyHost(h)) << h;
}

TEST(CheckDialAddress, ResolvedAddressesAreJudgedByTheSameTable) {
  // The result is dereferenced unchecked, so every address in the table must be a valid literal.
  const auto ip = [](const char* s) { return *util::IpAddr::parse(s); };
  struct Case {
    const char* host;
    const char* port;
    const char* addr;
    AllowList allow;
    bool ok;
  };
  const Case cases[] = {
      {"api.example.com", "443", "93.184.216.34", {}, true},
      {"api.example.com", "443", "2606:2800:220:1::1", {}, true},
      // A public name that points home or into the LAN does not get the key.
      {"evil.example.com", "443", "127.0.0.1", {}, false},
      {"evil.example.com", "443", "10.9.8.7", {}, false},
      {"evil.example.com", "443", "::ffff:192.168.1.10", {}, false},
      {"evil.example.com", "443", "fe80::1", {}, false},
      {"127.1", "80", "127.0.0.1", {}, false},
      // The user's own choices: the host as written, or the address, with or without the port.
      {"ollama.lan", "11434", "192.168.1.20", {"ollama.lan"}, true},
      {"ollama.lan", "11434", "192.168.1.20", {"ollama.lan:11434"}, true},
      {"ollama.lan", "11434", "192.168.1.20", {"ollama.lan:80"}, false},
      {"ollama.lan", "11434", "192.168.1.20", {"192.168.1.20"}, true},
      {"ollama.lan", "11434", "192.168.1.20", {"192.168.1.20:11434"}, true},
      {"ollama.lan", "11434", "::ffff:192.168.1.20", {"192.168.1.20"}, true},
      {"localhost", "11434", "::1", {"::1:11434"}, true},
      {"localhost", "11434", "::1", {"127.0.0.1"}, false},
  };
  for (const auto& c : cases) {
    auto r = CheckDialAddress(c.host, c.port, ip(c.addr), c.allow);
    EXPECT_EQ(r.has_value(), c.ok) << c.host << " " << c.addr;
  }
  auto r = CheckDialAddress("evil.example.com", "443", ip("127.0.0.1"), {});
  // Stops the test here on success, since the next line reads the error.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            R"(gateway: provider host "evil.example.com" resolves to "127.0.0.1", an internal )"
            "address (loopback/private/link-local), denied (SSRF); allow it explicitly in the "
            "gateway allowlist");
}

TEST(HostmatchNormalize, Table) {
  struct Case {
    const char* in;
    const char* want;
  };
  // An empty result means no usable host. Userinfo is dropped only after an explicit http or https
  // scheme; without one the input is rejected. A dotless name before a colon, as in
  // "localhost:8080", gives empty just like "mailto:", while "example.com:8080" merely loses its
  // port.
  const Case cases[] = {
      {"example.com/path/x", "example.com"},
      {"  WWW.Example.COM  ", "example.com"},
      {"https://example.com:8443/a?b", "example.com"},
      {"HTTP://www.Example.com./", "example.com"},
      {"example.com:8080", "example.com"},
      {"example.com:8080/path", "example.com"},
      {"localhost:8080", ""},
      {"ftp://example.com", ""},
      {"mailto:user@example.com", ""},
      {"user@example.com", ""},
      {"user:pw@example.com/x", ""},
      {"https://user:pw@example.com/x", "example.com"},
      {"//example.com/x", ""},
      {"https://[2001:DB8::1]:443/", "2001:db8::1"},
      {"10.0.0.1:8080", "10.0.0.1"},
      {"www.", ""},
      {"", ""},
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(hostmatch::Normalize(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace velmora::egress
