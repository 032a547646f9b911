/*
 * Checks that the HTTP client verifies a TLS server's certificate against the requested host name
 * even when a resolver dictates the address. Each test run makes a throwaway certificate and key,
 * serves them from a loopback HTTPS server, and sends requests with the certificate as the
 * client's CA file and then without it. The certificate folder must outlive the server and
 * clients, so it is declared first and destroyed last.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>

#include "common/local_server.hpp"
#include "http/http.hpp"

namespace velmora::http {
namespace {

// A self-signed certificate for one DNS name, written as PEM files in a private folder.
struct TestCert {
  std::filesystem::path dir;
  std::filesystem::path cert;
  std::filesystem::path key;

  explicit TestCert(const std::string& name) {
    char tmpl[] = "/tmp/velmora-tls-XXXXXX";
    // mkdtemp fills in the X's of the array itself, so it needs a writable buffer and gives each
    // run its own folder.
    dir = ::mkdtemp(tmpl);
    cert = dir / "cert.pem";
    key = dir / "key.pem";
    EVP_PKEY* pkey = EVP_EC_gen("P-256");
    X509* x = X509_new();
    // Versions count from zero: 2 means X.509 v3, which the extensions below require.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    // Valid from an hour ago to an hour ahead, so a freshly made certificate is already in force.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, pkey);
    X509_NAME* subject = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
    // Issuer equals subject, which lets this one certificate act as its own CA when passed as
    // caFile.
    X509_set_issuer_name(x, subject);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
    const std::string san = "DNS:" + name;
    for (const auto& [nid, value] :
         {std::pair{NID_subject_alt_name, san}, {NID_basic_constraints, std::string("CA:TRUE")}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
      // X509_add_ext stores a copy, so the original extension is still ours to free.
      X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
    }
    // Signing comes after every field and extension is set, since the signature covers them all.
    X509_sign(x, pkey, EVP_sha256());
    FILE* f = std::fopen(cert.c_str(), "w");
    PEM_write_X509(f, x);
    std::fclose(f);
    f = std::fopen(key.c_str(), "w");
    PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    X509_free(x);
    EVP_PKEY_free(pkey);
  }
  ~TestCert() { std::filesystem::remove_all(dir); }
};

TEST(HttpClientTls, PinnedAddressStillChecksTheCertificateName) {
  TestCert tc("feeds.invalid");
  testing::LocalHttpServer srv(
      std::make_unique<httplib::SSLServer>(tc.cert.c_str(), tc.key.c_str()),
      [](httplib::Server& s) {
        s.Get("/", [](const httplib::Request&, httplib::Response& res) {
          res.set_content("secure", "text/plain");
        });
      });
  const std::string port = std::to_string(srv.port());
  // Sends every name to loopback, so the .invalid names, which public DNS never resolves, reach
  // the local server.
  const auto toLoopback = [](std::string_view, std::uint16_t) {
    return std::expected<std::vector<util::IpAddr>, util::Error>(
        {*util::IpAddr::parse("127.0.0.1")});
  };

  ClientConfig trusted{.caFile = tc.cert.string(), .resolver = toLoopback, .filter = {}};
  Client client(trusted);
  auto r = client.send({"GET", "https://feeds.invalid:" + port + "/", {}, {}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->body, "secure");

  // Same address, another name: the pin does not stand in for the name check.
  auto wrongName = client.send({"GET", "https://other.invalid:" + port + "/", {}, {}});
  ASSERT_FALSE(wrongName);
  // The error has to mention the requested name, so a failure that doesn't name the host would not
  // pass.
  EXPECT_NE(wrongName.error().text().find("other.invalid"), std::string::npos)
      << wrongName.error().text();

  // Without our CA the system trust store refuses the certificate.
  Client systemTrust(ClientConfig{.caFile = {}, .resolver = toLoopback, .filter = {}});
  EXPECT_FALSE(systemTrust.send({"GET", "https://feeds.invalid:" + port + "/", {}, {}}));
}

}  // namespace
}  // namespace velmora::http
