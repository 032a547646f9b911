#include "local_tls.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <utility>

namespace velmora::testing {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};

struct SelfSigned {
  std::unique_ptr<EVP_PKEY, KeyFree> key;
  std::unique_ptr<X509, CertFree> cert;
};

// A new P-256 key and a certificate for localhost and 127.0.0.1, valid for an hour either side.
SelfSigned selfSigned() {
  SelfSigned out{std::unique_ptr<EVP_PKEY, KeyFree>(EVP_EC_gen("P-256")),
                 std::unique_ptr<X509, CertFree>(X509_new())};
  EVP_PKEY* key = out.key.get();
  X509* cert = out.cert.get();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* subject = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert, subject);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                                   {NID_basic_constraints, "CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(cert, key, EVP_sha256());
  return out;
}

void writeCert(const std::string& file, X509* cert) {
  if (FILE* f = std::fopen(file.c_str(), "w")) {
    PEM_write_X509(f, cert);
    std::fclose(f);
  }
}

}  // namespace

std::unique_ptr<httplib::SSLServer> localTlsServer(const std::string& caFile) {
  const SelfSigned pair = selfSigned();
  writeCert(caFile, pair.cert.get());
  // The server takes its own references.
  return std::make_unique<httplib::SSLServer>(pair.cert.get(), pair.key.get());
}

void writeLocalTlsPair(const std::string& certFile, const std::string& keyFile) {
  const SelfSigned pair = selfSigned();
  writeCert(certFile, pair.cert.get());
  if (FILE* f = std::fopen(keyFile.c_str(), "w")) {
    PEM_write_PrivateKey(f, pair.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
  }
}

}  // namespace velmora::testing
