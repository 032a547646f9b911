// The TLS listener our HTTPS test servers share: a fresh key and a self-signed certificate for
// localhost and 127.0.0.1, which the client under test is told to trust through a CA file.
#pragma once

#include <memory>
#include <string>

#include <httplib.h>

namespace velmora::testing {

// A server with a new P-256 key and a certificate valid for an hour; the certificate's PEM is
// written to `caFile`.
std::unique_ptr<httplib::SSLServer> localTlsServer(const std::string& caFile);

// The same kind of key and certificate as PEM files, for servers of ours that load their own.
void writeLocalTlsPair(const std::string& certFile, const std::string& keyFile);

}  // namespace velmora::testing
