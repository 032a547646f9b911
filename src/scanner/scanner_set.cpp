#include <algorithm>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "scanner/scanner.hpp"

namespace velmora::scanner {

ScannerSet::ScannerSet(std::shared_ptr<const Scanner> secrets, std::shared_ptr<const Scanner> pii,
                       std::shared_ptr<const Scanner> context, std::shared_ptr<const Scanner> extra)
    : slots_{std::move(secrets), std::move(pii), std::move(context), std::move(extra)} {}

namespace {

// Below this size the detectors run one after another on the calling thread: starting a thread
// costs more than scanning a chat message, and far more on a busy machine, where a new thread
// waits for a core (a gateway request scans every message and then all of them joined).
constexpr std::size_t parallelFrom = 256 << 10;

}  // namespace

ScanResult ScannerSet::Scan(const util::Context& ctx, util::ByteView input) const {
  std::mutex mu;
  Findings merged;
  std::optional<util::Error> firstErr;
  auto run = [&](const Scanner* det) {
    ScanResult r = [&]() -> ScanResult {
      // A detector that throws (memory exhausted) fails the scan instead of the process.
      try {
        return det->Scan(ctx, input);
      } catch (const std::exception& e) {
        return std::unexpected(util::Error(std::string("scanner: ") + e.what()));
      }
    }();
    std::lock_guard lock(mu);
    if (!r) {
      if (!firstErr) firstErr = r.error();
      return;
    }
    merged.insert(merged.end(), std::make_move_iterator(r->begin()),
                  std::make_move_iterator(r->end()));
  };
  if (input.size() < parallelFrom) {
    for (const auto& slot : slots_)
      if (slot) run(slot.get());
  } else {
    // The first filled slot runs on the calling thread, which would otherwise only wait.
    std::vector<std::jthread> workers;
    workers.reserve(3);
    const Scanner* mine = nullptr;
    for (const auto& slot : slots_) {
      if (!slot) continue;
      if (mine == nullptr) {
        mine = slot.get();
      } else {
        try {
          workers.emplace_back(run, slot.get());
        } catch (const std::system_error&) {
          run(slot.get());  // no thread to be had: the scan still runs, only slower
        }
      }
    }
    if (mine != nullptr) run(mine);
  }  // joins every worker
  if (firstErr) return std::unexpected(*firstErr);
  std::sort(merged.begin(), merged.end(), [](const Finding& a, const Finding& b) {
    if (a.Start != b.Start) return a.Start < b.Start;
    if (a.End != b.End) return a.End < b.End;
    return a.Type < b.Type;
  });
  auto last = std::unique(merged.begin(), merged.end(), [](const Finding& a, const Finding& b) {
    return a.Start == b.Start && a.End == b.End && a.Type == b.Type;
  });
  merged.erase(last, merged.end());
  return merged;
}

ScannerSet New() {
  return ScannerSet(std::make_shared<SecretsScanner>(), std::make_shared<PIIScanner>(),
                    std::make_shared<ContextScanner>(), nullptr);
}

ScannerSet NewWithExtra(std::shared_ptr<const Scanner> extra) {
  return ScannerSet(std::make_shared<SecretsScanner>(), std::make_shared<PIIScanner>(),
                    std::make_shared<ContextScanner>(), std::move(extra));
}

}  // namespace velmora::scanner
