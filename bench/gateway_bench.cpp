// What the gateway adds to a chat request, and whether it holds up under load.
//
// ChatAddedLatency: a 4 KiB chat request with one e-mail address (so a token is minted and
// restored) straight to the fake OpenAI provider and through the gateway, alternately, in the
// same run, over a vault with 10,000 token records; the counters are the medians in microseconds
// (goal: added_us under 1000). VELMORA_BENCH_RECORDS changes the number of token records.
//
// SustainedLoad: 16 clients on keep-alive connections for VELMORA_LOAD_SECONDS (default 30)
// with the rig's rate limit far above the load; errors and planted values seen by the fake must
// both stay 0.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <httplib.h>

#include "gateway_rig.hpp"
#include "registry/registry.hpp"
#include "util/json.hpp"

using namespace velmora;
using Clock = std::chrono::steady_clock;

namespace {

testing::GatewayRig& rig() {
  static testing::GatewayRig* r = new testing::GatewayRig(
      {.extraTokenMappings = std::getenv("VELMORA_BENCH_RECORDS")
                                 ? std::size_t(std::atoi(std::getenv("VELMORA_BENCH_RECORDS")))
                                 : 10000,
       .tune = [](server::Config& c) {
         c.RateLimitPerSec = 1e9;
         c.RateLimitBurst = 1 << 30;
         c.Logger = [](server::Level, std::string_view, const server::LogAttrs&) {};
       }});
  return *r;
}

const std::string kSecret = "bench.user@example.com";

std::string body4k() {
  std::string text = "Please summarise this note for " + kSecret + ". ";
  while (text.size() < 4000) text += "The quarterly figures look steady and the team is on track. ";
  return *util::jsonMarshal(
      util::Json{{"model", "m-1"}, {"messages", {{{"role", "user"}, {"content", text}}}}});
}

double medianUs(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

void ChatAddedLatency(benchmark::State& state) {
  auto& r = rig();
  const std::string body = body4k();
  httplib::Client direct("127.0.0.1", r.fake(testing::ProviderShape::OpenAI).port());
  httplib::Client gw("127.0.0.1", r.port());
  direct.set_keep_alive(true);
  gw.set_keep_alive(true);
  direct.set_tcp_nodelay(true);
  gw.set_tcp_nodelay(true);
  const httplib::Headers auth{{"Authorization", "Bearer " + r.token()}};
  std::vector<double> d, g;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto a = direct.Post("/v1/chat/completions", body, "application/json");
    auto t1 = Clock::now();
    auto b = gw.Post("/v1/chat/completions", auth, body, "application/json");
    auto t2 = Clock::now();
    if (!a || a->status != 200 || !b || b->status != 200) {
      state.SkipWithError("a request failed");
      break;
    }
    d.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    g.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  state.counters["direct_us"] = medianUs(d);
  state.counters["gateway_us"] = medianUs(g);
  state.counters["added_us"] = medianUs(g) - medianUs(d);
}
BENCHMARK(ChatAddedLatency)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(3.0);

void SustainedLoad(benchmark::State& state) {
  auto& r = rig();
  const char* env = std::getenv("VELMORA_LOAD_SECONDS");
  const auto seconds = std::chrono::seconds(env ? std::atoi(env) : 30);
  const std::string body = body4k();
  for (auto _ : state) {
    std::atomic<long> ok{0}, errors{0};
    const auto until = Clock::now() + seconds;
    std::vector<std::thread> clients;
    for (int i = 0; i < 16; ++i)
      clients.emplace_back([&] {
        httplib::Client c("127.0.0.1", r.port());
        c.set_keep_alive(true);
        c.set_tcp_nodelay(true);
        c.set_read_timeout(30, 0);
        const httplib::Headers auth{{"Authorization", "Bearer " + r.token()}};
        while (Clock::now() < until) {
          auto res = c.Post("/v1/chat/completions", auth, body, "application/json");
          if (res && res->status == 200) {
            ++ok;
          } else if (errors++ == 0) {
            std::fprintf(stderr, "first error: %s\n",
                         res ? std::to_string(res->status).c_str()
                             : httplib::to_string(res.error()).c_str());
          }
        }
      });
    for (auto& t : clients) t.join();
    long leaks = 0;
    for (const auto& req : r.fake(testing::ProviderShape::OpenAI).requests())
      leaks += req.body.find(kSecret) != std::string::npos;
    state.counters["requests"] = static_cast<double>(ok.load());
    state.counters["errors"] = static_cast<double>(errors.load());
    state.counters["leaks"] = static_cast<double>(leaks);
    state.counters["rps"] = static_cast<double>(ok.load()) / static_cast<double>(seconds.count());
    if (errors.load() != 0 || leaks != 0) state.SkipWithError("errors or leaks under load");
  }
}
BENCHMARK(SustainedLoad)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  registry::mustLoad();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
