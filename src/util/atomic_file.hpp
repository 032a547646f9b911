// Replacing a small state file so that a reader sees the old bytes or the new ones, never a mix.
//
// `writeFileAtomic` writes `path` + ".tmp" with the given mode (0600 by default, also when a
// stale temporary file had another mode), syncs it, renames it over `path` and syncs the folder.
// On any failure the temporary file is removed and the old file is left as it was. The error's
// code tells the stage apart, because callers word the two differently:
// `kAtomicWriteFailed` "failed to write <base name>: <cause>" and `kAtomicRenameFailed`
// "failed to save <base name>: <cause>"; `cause()` is the system error in Go's form
// ("open /dir/x.tmp: permission denied"). Thread safety: concurrent writers of one path must be
// serialised by the caller, since they share the temporary name.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>

#include "util/bytes.hpp"
#include "util/error.hpp"

namespace velmora::util {

inline constexpr std::uint32_t kAtomicWriteFailed = 1;
inline constexpr std::uint32_t kAtomicRenameFailed = 2;

[[nodiscard]] std::expected<void, Error> writeFileAtomic(const std::filesystem::path& path,
                                                         ByteView data, mode_t mode = 0600);

namespace detail {
// The write(2) that the writer calls, replaceable so tests can fail a write part-way.
using WriteFn = std::function<ssize_t(int fd, const void* buf, std::size_t n)>;
[[nodiscard]] std::expected<void, Error> writeFileAtomicWith(const std::filesystem::path& path,
                                                             ByteView data, mode_t mode,
                                                             const WriteFn& write);
}  // namespace detail

}  // namespace velmora::util
