// What the gateway adds to a chat request, and whether it holds up under load.
//
// ChatAddedLatency/<records>/<stream>: a 4 KiB chat request with one e-mail address (so a token is
// minted and restored) straight to the fake OpenAI provider and through the gateway, alternately,
// in the same run, whole (stream 0) or streamed (stream 1, timed to the last byte), over a fresh
// vault (records 0) and one with 10,000 token records. Counters in microseconds: the medians and
// 99th percentiles of each side and what the gateway adds (goals: added median under 1000,
// streamed added p99 under 5000).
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
#include <map>
#include <thread>
#include <vector>

#include <httplib.h>

#include "gateway_rig.hpp"
#include "registry/registry.hpp"
#include "util/json.hpp"

using namespace velmora;
using Clock = std::chrono::steady_clock;

namespace {

// One rig per vault size, made on first use and kept for the whole run.
testing::GatewayRig& rig(std::size_t records) {
  static std::map<std::size_t, testing::GatewayRig*> rigs;
  auto& r = rigs[records];
  if (r == nullptr)
    r = new testing::GatewayRig({.extraTokenMappings = records, .tune = [](server::Config& c) {
                                   c.RateLimitPerSec = 1e9;
                                   c.RateLimitBurst = 1 << 30;
                                   c.Logger = [](server::Level, std::string_view,
                                                 const server::LogAttrs&) {};
                                 }});
  return *r;
}

std::size_t largeVault() {
  const char* env = std::getenv("VELMORA_BENCH_RECORDS");
  return env ? std::size_t(std::atoi(env)) : 10000;
}

const std::string kSecret = "bench.user@example.com";

std::string body4k(bool stream = false) {
  std::string text = "Please summarise this note for " + kSecret + ". ";
  while (text.size() < 4000) text += "The quarterly figures look steady and the team is on track. ";
  util::Json b{{"model", "m-1"}, {"messages", {{{"role", "user"}, {"content", text}}}}};
  if (stream) b["stream"] = true;
  return *util::jsonMarshal(b);
}

double quantileUs(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  const auto at =
      std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(at), v.end());
  return v[at];
}

void ChatAddedLatency(benchmark::State& state) {
  const std::size_t records = state.range(0) == 0 ? 0 : largeVault();
  const bool stream = state.range(1) != 0;
  auto& r = rig(records);
  const std::string body = body4k(stream);
  httplib::Client direct("127.0.0.1", r.fake(testing::ProviderShape::OpenAI).port());
  httplib::Client gw("127.0.0.1", r.port());
  for (auto* c : {&direct, &gw}) {
    c->set_keep_alive(true);
    c->set_tcp_nodelay(true);
    c->set_read_timeout(30, 0);
  }
  const httplib::Headers auth{{"Authorization", "Bearer " + r.token()}};
  std::vector<double> d, g;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto a = direct.Post("/v1/chat/completions", body, "application/json");
    auto t1 = Clock::now();
    auto b = gw.Post("/v1/chat/completions", auth, body, "application/json");
    auto t2 = Clock::now();
    if (!a || a->status != 200 || !b || b->status != 200 ||
        (stream && b->body.find("data: [DONE]") == std::string::npos)) {
      state.SkipWithError("a request failed");
      break;
    }
    d.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    g.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  state.counters["records"] = static_cast<double>(records);
  state.counters["direct_med_us"] = quantileUs(d, 0.5);
  state.counters["gateway_med_us"] = quantileUs(g, 0.5);
  state.counters["added_med_us"] = quantileUs(g, 0.5) - quantileUs(d, 0.5);
  state.counters["direct_p99_us"] = quantileUs(d, 0.99);
  state.counters["gateway_p99_us"] = quantileUs(g, 0.99);
  state.counters["added_p99_us"] = quantileUs(g, 0.99) - quantileUs(d, 0.99);
}
BENCHMARK(ChatAddedLatency)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"large", "stream"})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(3.0);

void SustainedLoad(benchmark::State& state) {
  auto& r = rig(largeVault());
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
