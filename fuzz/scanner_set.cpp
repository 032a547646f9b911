// Scanner set over arbitrary bytes: never crashes, and every finding lies inside the input, hides
// its value, and the list is sorted with no two findings of one type over one range. The one-pass
// anchor search must agree with a plain search for each anchor.
#include <cstdlib>
#include <string_view>

#include "scanner/detail/bytes.hpp"
#include "scanner/detail/literal_set.hpp"
#include "scanner/scanner.hpp"

namespace {
using namespace velmora;

void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

// Every scan starts worker threads; fake stacks for them would dominate the run time.
extern "C" const char* __asan_default_options() {
  return "detect_stack_use_after_return=0";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const util::ByteView in(data, size);
  // Each detector alone on this thread (fast), then the whole set with its workers on a share
  // of the inputs, since starting threads dominates a run under the sanitizers.
  static const scanner::SecretsScanner secrets;
  static const scanner::PIIScanner pii;
  static const scanner::ContextScanner context;
  for (const scanner::Scanner* det :
       {static_cast<const scanner::Scanner*>(&secrets), static_cast<const scanner::Scanner*>(&pii),
        static_cast<const scanner::Scanner*>(&context)}) {
    auto r = det->Scan(util::Context::background(), in);
    check(r.has_value());
    for (const auto& f : *r)
      check(f.Start >= 0 && f.Start <= f.End && f.End <= static_cast<std::int64_t>(size));
  }
  if (size % 8 == 0) {
    static const scanner::ScannerSet set = scanner::New();
    auto r = set.Scan(util::Context::background(), in);
    check(r.has_value());
    const scanner::Finding* prev = nullptr;
    for (const auto& f : *r) {
      check(f.Start >= 0 && f.Start <= f.End && f.End <= static_cast<std::int64_t>(size));
      check(f.Snippet == scanner::snippet(f.Start, f.End));
      if (prev != nullptr) {
        const bool ordered = prev->Start < f.Start ||
                             (prev->Start == f.Start && prev->End < f.End) ||
                             (prev->Start == f.Start && prev->End == f.End && prev->Type < f.Type);
        check(ordered);
      }
      prev = &f;
    }
  }
  (void)scanner::HasSecretPrefixTail(in);

  // Few opening bytes take the vector path, many the byte loop; both must match a plain search.
  static const std::vector<std::string_view> few{"aa", "aba", "abab", "--", "-a-"};
  static const std::vector<std::string_view> many{"aa",  "aba",     "abab",  "--", "://",
                                                  "sk-", "sk-ant-", "token", "eyJ"};
  static const scanner::detail::LiteralSet fewSet(few), manySet(many);
  const std::string_view text = util::asChars(in);
  for (const auto* lits : {&few, &many}) {
    std::vector<std::vector<std::size_t>> occ;
    (lits == &few ? fewSet : manySet).findAll(text, occ);
    for (std::size_t k = 0; k < lits->size(); ++k) {
      const auto want = scanner::detail::findLiteralAll(text, (*lits)[k]);
      check(want.size() == occ[k].size());
      for (std::size_t j = 0; j < want.size(); ++j) check(want[j].first == occ[k][j]);
    }
  }
  return 0;
}
