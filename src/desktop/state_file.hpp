// Writing and setting aside the small state files beside the vault.
//
// `writeFileAtomic` replaces a file through a temporary file and a rename (mode 0600), so a reader
// or a crash sees the old bytes or the new ones. Two writers of one file inside this process are
// serialised: they would otherwise share the temporary file and one could rename the other's
// half-written bytes into place. Errors: "failed to write %s: %v" and "failed to save %s: %v"
// (base name, cause); the cause also goes to the error log under "sync".
// `backupRemove` moves a file to its name plus ".bak-" plus a stamp, never replacing an older file
// of that name ("-1", "-2", ... are added while it is taken). Thread safety: any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "util/bytes.hpp"
#include "util/error.hpp"

namespace velmora::desktop {

[[nodiscard]] std::expected<void, util::Error> writeFileAtomic(const std::string& path,
                                                               util::ByteView data);

// Nothing to do for a missing file. Errors: "failed to prepare the vault file for deletion",
// "failed to save a copy of the vault file".
[[nodiscard]] std::expected<void, util::Error> backupRemove(const std::string& path,
                                                            std::string_view stamp);

}  // namespace velmora::desktop
