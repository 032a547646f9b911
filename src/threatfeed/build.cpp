// Building a base from the enabled feeds, one after another.
#include "threatfeed/threatfeed.hpp"
#include "util/strfmt.hpp"

namespace velmora::threatfeed {

// Fetches and parses each enabled source in turn, feeds the entries to one Builder and finishes a
// base stamped with the fetcher's clock. A failing source ends the build, or with fallback is
// noted in Skipped while the loop goes on. If no source gets through, Finish fails and so does the
// build, even with fallback.
std::expected<BuildReport, Error> Build(const util::Context& ctx, std::span<const Source> sources,
                                        const Fetcher* f, bool fallback) {
  const Fetcher plain;
  const Fetcher& fetcher = f != nullptr ? *f : plain;
  const util::Clock& clock = fetcher.Now != nullptr ? *fetcher.Now : util::SystemClock::instance();
  BuildReport report;
  Builder builder;

  // One source: fetch, parse, check the count, add. The body lives only until it is parsed.
  const auto addOne = [&](const Source& src) -> std::expected<void, Error> {
    std::vector<Entry> entries;
    SourceRecord rec;
    {
      auto got = fetcher.Fetch(ctx, src);
      if (!got) return std::unexpected(got.error());
      auto parsed = ParseSource(src, got->Body);
      if (!parsed) return std::unexpected(parsed.error());
      entries = std::move(*parsed);
      // The final 0 is a placeholder; AddSource fills in the entry count.
      rec = SourceRecord{src.ID, src.URL, src.License, got->FetchedAt, got->SHA256, 0};
    }
    // A negative minimum is raised to 0, because cast to size_t it would become huge and refuse
    // every list.
    if (entries.size() < static_cast<std::size_t>(std::max(src.MinEntries, 0)))
      return std::unexpected(Error(
          util::sprintf("only %zu entries, want at least %d", entries.size(), src.MinEntries)));
    return builder.AddSource(std::move(rec), entries);
  };

  for (const Source& src : sources) {
    if (!src.Enabled()) continue;
    auto ok = addOne(src);
    if (ok) continue;
    if (!fallback) return std::unexpected(Error::wrap("source " + src.ID, ok.error()));
    report.Skipped.push_back({src.ID, ok.error().text()});
  }

  auto base = builder.Finish(clock.now().utc());
  if (!base) return std::unexpected(base.error());
  // Copied before the base is moved into the report on the next line.
  report.Added = base->Sources();
  report.Base = std::move(*base);
  return report;
}

}  // namespace velmora::threatfeed
