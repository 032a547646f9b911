// The gateway rig as a program: prints one JSON line with the gateway's address, its bearer token
// and the fakes' addresses, then serves until its standard input closes or it gets SIGTERM.
//
//   gateway_rig [--profile all|redact|mask|block] [--route openai|anthropic_no_train|local_ollama]
//               [--rate N]
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "gateway_rig.hpp"
#include "registry/registry.hpp"
#include "util/json.hpp"

int main(int argc, char** argv) {
  using namespace velmora;
  registry::mustLoad();
  testing::RigOptions o;
  double rate = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--profile")
      o.profile = v;
    else if (k == "--route")
      o.route = v;
    else if (k == "--rate")
      rate = std::stod(v);
  }
  if (rate > 0)
    o.tune = [rate](server::Config& c) {
      c.RateLimitPerSec = rate;
      c.RateLimitBurst = static_cast<int>(rate);
    };
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  testing::GatewayRig rig(o);
  util::Json line = {{"base", rig.base()},
                     {"token", rig.token()},
                     {"openai", rig.fake(testing::ProviderShape::OpenAI).base()},
                     {"anthropic", rig.fake(testing::ProviderShape::Anthropic).base()},
                     {"gemini", rig.fake(testing::ProviderShape::Gemini).base()}};
  std::cout << *util::jsonMarshal(line) << std::endl;
  std::thread stdinWatch([] {
    char buf[256];
    while (::read(0, buf, sizeof buf) > 0) {
    }
    ::kill(::getpid(), SIGTERM);
  });
  stdinWatch.detach();
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
