// What the record screens wait for on a large vault: a bridge call as the page makes it (request
// text in, reply text out, through Bridge::call) on the 10,000-record fixture vault, beside the
// vault core's call alone on one thread, and the same calls over the browser-mode HTTP bridge on
// loopback as a page sends them (HttpCall), beside the HTTP floor (AppVersion). Goals: the list
// and an all-match search over HTTP in under 25 ms. The bridge writes a List's text straight from
// the opened records (AppListText); the way it went before, records decoded into DTOs
// (AppListOnly) and the DTOs then written (WriteListOnly, in the pieces it is sent from; the joined
// form that used to be sent, one more whole copy, is WriteListJoined), is kept as the baseline.
// The rest of HttpCall is sending and receiving on loopback.
// The list also reports the peak memory the call adds on top of what the process held before it
// (goal: under three times the reply's size), counted by this program's allocator hooks.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <string_view>
#include <thread>

#include "desktop/app.hpp"
#include "fixture_vault.hpp"
#include "platform/protect.hpp"
#include "shell/shell.hpp"
#include "util/json_writer.hpp"
#include "util/parallel.hpp"

// --- Allocation counting ------------------------------------------------------------------------
// Live heap bytes and their high-water mark over every operator new of the process (containers,
// strings and JSON trees; OpenSSL's small contexts use malloc and are not counted), while the peak
// benchmark counts. Each block carries a small header saying whether it was counted, so a block
// made before counting began and freed during it is not taken off; the other benchmarks leave the
// shared counters alone, since eight threads bumping one atomic per allocation would slow the very
// calls they time.
namespace {
std::atomic<bool> gCounting{false};
std::atomic<std::int64_t> gLive{0};
std::atomic<std::int64_t> gPeak{0};

constexpr std::size_t kHeader = 16;  // keeps the default new alignment

void* counted(std::size_t n) {
  auto* raw = static_cast<unsigned char*>(std::malloc(n + kHeader));
  if (raw == nullptr) throw std::bad_alloc();
  std::int64_t size = 0;
  if (gCounting.load(std::memory_order_relaxed)) {
    size = static_cast<std::int64_t>(malloc_usable_size(raw));
    const auto now = gLive.fetch_add(size) + size;
    for (auto peak = gPeak.load(); now > peak && !gPeak.compare_exchange_weak(peak, now);) {
    }
  }
  std::memcpy(raw, &size, sizeof size);
  return raw + kHeader;
}
void uncounted(void* p) noexcept {
  if (p == nullptr) return;
  auto* raw = static_cast<unsigned char*>(p) - kHeader;
  std::int64_t size = 0;
  std::memcpy(&size, raw, sizeof size);
  if (size != 0) gLive.fetch_sub(size);
  std::free(raw);
}
}  // namespace

void* operator new(std::size_t n) {
  return counted(n);
}
void* operator new[](std::size_t n) {
  return counted(n);
}
void operator delete(void* p) noexcept {
  uncounted(p);
}
void operator delete[](void* p) noexcept {
  uncounted(p);
}
void operator delete(void* p, std::size_t) noexcept {
  uncounted(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  uncounted(p);
}

namespace {

using namespace velmora;
namespace fs = std::filesystem;

constexpr long kRecords = 10000;
constexpr const char* kPassword = "bench password";

// The fixture written where the application looks for its vault, opened by an App the way a user
// opens it, with every method bound to a bridge; the in-memory vault is kept for the core calls.
struct Setup {
  fs::path root;
  testing::FixtureVault fixture;
  std::unique_ptr<desktop::App> app;
  shell::Bridge bridge;

  Setup() {
    root = fs::temp_directory_path() / ("velmora-bridge-bench-" + std::to_string(getpid()));
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    platform::setDeviceKeyPath((root / "device" / "protect.key").string());
    auto made = testing::makeFixtureVault(kPassword, kRecords);
    if (!made) std::abort();
    fixture = std::move(*made);
    const fs::path file = root / "config" / "tessary" / "vault.bin";
    if (!testing::writeFixtureVault(file.parent_path(), fixture)) std::abort();
    desktop::AppOptions opts;
    opts.path = file.string();
    opts.transportOnUnlock = false;
    app = desktop::NewApp(opts);
    if (!app->Load() || !app->Unlock(kPassword)) std::abort();
    desktop::bindApp(bridge, *app);
  }
  ~Setup() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

std::string searchCall(std::string_view q) {
  return R"({"method":"main.App.Search","args":[")" + std::string(q) + R"("]})";
}

void report(benchmark::State& state, std::size_t bytes) {
  state.counters["reply_bytes"] = static_cast<double>(bytes);
  state.counters["threads"] = static_cast<double>(util::parallelism());
}

// CPU time of the whole process (every thread), in milliseconds.
double processCpuMs() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

void BM_BridgeCall(benchmark::State& state, const std::string& request) {
  auto& s = setup();
  std::size_t bytes = 0;
  const double cpuBefore = processCpuMs();
  for (auto _ : state) {
    const shell::Reply r = s.bridge.call(request);
    if (!r.ok) state.SkipWithError("call failed");
    bytes = r.body.size();
    benchmark::DoNotOptimize(r.body.pieces().data());
  }
  // The work of a call on all its threads: beside the answer time, it shows what spreading costs.
  state.counters["cpu_ms_all_threads"] =
      (processCpuMs() - cpuBefore) / static_cast<double>(state.iterations());
  report(state, bytes);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

void BM_CoreSearchOneThread(benchmark::State& state, const std::string& q) {
  auto& s = setup();
  util::ScopedParallelism one(1);
  std::size_t found = 0;
  for (auto _ : state) {
    auto r = s.fixture.vault->Search(q);
    found = r ? r->size() : 0;
    benchmark::DoNotOptimize(r);
  }
  state.counters["records"] = static_cast<double>(found);
}

// The same bridge calls with the spread limited to 1, 2, 4 and 8 threads: how the answer time
// follows the cores a machine has.
void BM_BridgeCallThreads(benchmark::State& state, const std::string& request) {
  util::ScopedParallelism limit(static_cast<std::size_t>(state.range(0)));
  BM_BridgeCall(state, request);
}

// The parts of a List() reply: the App's call alone (records opened, DTOs made), and the reply
// text written from DTOs already held.
void BM_AppListOnly(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) benchmark::DoNotOptimize(s.app->List());
}

void BM_AppListText(benchmark::State& state) {
  auto& s = setup();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = s.app->ListText();
    if (!text) return state.SkipWithError("list failed");
    bytes = text->size();
    benchmark::DoNotOptimize(text->pieces().data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

void BM_WriteListOnly(benchmark::State& state) {
  auto& s = setup();
  const auto dtos = s.app->List();
  if (!dtos) return state.SkipWithError("list failed");
  std::size_t bytes = 0;
  for (auto _ : state) {
    // As the bridge writes a list, in runs on the threads, but keeping the DTOs for the next round.
    util::JsonText text = util::writeJsonArray(
        dtos->size(), [&](util::JsonWriter& w, std::size_t i) { (*dtos)[i].writeJson(w); });
    bytes = text.size();
    benchmark::DoNotOptimize(text.pieces().data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

// The text as it was sent before: the runs' pieces joined into one more buffer (the baseline of
// WriteListOnly).
void BM_WriteListJoined(benchmark::State& state) {
  auto& s = setup();
  const auto dtos = s.app->List();
  if (!dtos) return state.SkipWithError("list failed");
  std::size_t bytes = 0;
  for (auto _ : state) {
    util::JsonText text = util::writeJsonArray(
        dtos->size(), [&](util::JsonWriter& w, std::size_t i) { (*dtos)[i].writeJson(w); });
    std::string joined = text.str();
    bytes = joined.size();
    benchmark::DoNotOptimize(joined.data());
    util::wipe(joined);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

// The browser-mode bridge on 127.0.0.1, and a client that reads each reply into one buffer it
// keeps, as a page's network stack does: what is timed is the server's side and the loopback.
struct Http {
  std::unique_ptr<shell::BrowserApplication> app;
  std::thread runner;
  int fd = -1;
  std::string in;

  Http() {
    shell::AppOptions opts;
    opts.bridge = &setup().bridge;
    auto started = shell::BrowserApplication::start(std::move(opts));
    if (!started) std::abort();
    app = std::move(*started);
    runner = std::thread([this] { (void)app->run(); });
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(app->port()));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) std::abort();
    in.reserve(16u << 20);
  }
  ~Http() {
    ::close(fd);
    app->quit();
    runner.join();
  }

  // One call on the kept-alive connection; the reply's body size, 0 on a failure.
  std::size_t call(const std::string& body) {
    const std::string req =
        "POST /__velmora/call HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(app->port()) + "\r\n" +
        std::string(shell::TokenHeader) + ": " + app->token() +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
      return 0;
    in.clear();
    std::size_t headEnd = std::string::npos, want = 0;
    char buf[1 << 16];
    for (;;) {
      if (headEnd != std::string::npos && in.size() >= headEnd + want) break;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return 0;
      in.append(buf, static_cast<std::size_t>(n));
      if (headEnd == std::string::npos && (headEnd = in.find("\r\n\r\n")) != std::string::npos) {
        headEnd += 4;
        const auto at = in.find("Content-Length: ");
        if (at == std::string::npos || at > headEnd) return 0;
        want = std::stoul(in.substr(at + 16));
        if (in.compare(0, 12, "HTTP/1.1 200") != 0) return 0;
      }
    }
    return want;
  }
};

Http& http() {
  static Http h;
  return h;
}

void BM_HttpCall(benchmark::State& state, const std::string& request) {
  auto& h = http();
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = h.call(request);
    if (bytes == 0) state.SkipWithError("call failed");
  }
  report(state, bytes);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

// The heap a List() call adds at its peak, measured on one call after a warm-up.
void BM_ListPeakMemory(benchmark::State& state) {
  auto& s = setup();
  const std::string request = R"({"method":"main.App.List","args":[]})";
  std::size_t bytes = 0;
  double added = 0;
  for (auto _ : state) {
    gLive.store(0);
    gPeak.store(0);
    gCounting.store(true);
    {
      const shell::Reply r = s.bridge.call(request);
      bytes = r.body.size();
    }
    gCounting.store(false);
    added = static_cast<double>(gPeak.load());
  }
  report(state, bytes);
  state.counters["peak_added_bytes"] = added;
  state.counters["peak_per_reply_byte"] = added / static_cast<double>(bytes);
}

const std::string kList = R"({"method":"main.App.List","args":[]})";

// The first List after an Unlock beside the List right after it, a fresh unlock each time: the
// session's first call must not pay for what the unlock left undone (`first_vs_later`; goal: at
// most 1).
void BM_FirstListAfterUnlock(benchmark::State& state) {
  auto& s = setup();
  const auto timed = [&] {
    const auto t0 = std::chrono::steady_clock::now();
    if (!s.bridge.call(kList).ok) state.SkipWithError("list");
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  double first = 0, later = 0;
  for (auto _ : state) {
    s.app->Lock();
    if (!s.app->Unlock(kPassword)) state.SkipWithError("unlock");
    const double f = timed();
    later += timed();
    first += f;
    state.SetIterationTime(f);
  }
  state.counters["first_vs_later"] = first / later;
}

BENCHMARK_CAPTURE(BM_BridgeCall, List, kList)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_CoreSearchOneThread, List, std::string(""))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_BridgeCall, SearchAll, searchCall(""))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_CoreSearchOneThread, SearchAll, std::string(""))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_BridgeCall, SearchNarrow, searchCall("bank 001"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_CoreSearchOneThread, SearchNarrow, std::string("bank 001"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_BridgeCall, SearchNoMatch, searchCall("git"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_CoreSearchOneThread, SearchNoMatch, std::string("git"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_BridgeCallThreads, List, kList)
    ->ArgName("threads")
    ->RangeMultiplier(2)
    ->Range(1, 8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_BridgeCallThreads, SearchNoMatch, searchCall("git"))
    ->ArgName("threads")
    ->RangeMultiplier(2)
    ->Range(1, 8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_AppListText)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AppListOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriteListOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriteListJoined)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_HttpCall, AppVersion, std::string(R"({"method":"main.App.AppVersion"})"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_HttpCall, List, kList)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_HttpCall, SearchAll, searchCall(""))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_HttpCall, SearchNarrow, searchCall("bank 001"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_FirstListAfterUnlock)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_ListPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
