// The update fixture as a program, for the browser tests: it prints {"base": "..."} on one line,
// then serves until its standard input closes or it is signalled. The test posts the manifest
// and the builds through the control routes.
//   update_server [--http] [--key <Ed25519 PEM>]
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "update_server.hpp"

int main(int argc, char** argv) {
  velmora::testing::UpdateServer::Options opt;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--http") {
      opt.tls = false;
    } else if (a == "--key" && i + 1 < argc) {
      opt.keyFile = argv[++i];
    } else {
      std::cerr << "usage: update_server [--http] [--key <pem>]\n";
      return 2;
    }
  }
  velmora::testing::UpdateServer server(opt);
  std::cout << "{\"base\":\"" << server.base() << "\"}" << std::endl;
  char buf[256];
  while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  return 0;
}
