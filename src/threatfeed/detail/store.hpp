// Saving with a replaceable write(2), so tests can fail a save part-way.
#pragma once

#include "threatfeed/threatfeed.hpp"
#include "util/atomic_file.hpp"

namespace velmora::threatfeed::detail {

[[nodiscard]] std::expected<void, Error> saveWith(const std::filesystem::path& path, const Base& b,
                                                  const util::detail::WriteFn& write);

}  // namespace velmora::threatfeed::detail
