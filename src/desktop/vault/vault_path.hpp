// Where the vault file lives: "tessary/vault.bin" under the user's configuration folder
// ($XDG_CONFIG_HOME, else ~/.config), or under the temporary folder when neither is known. Every
// other per-vault file (error log, key files, sync state, usage index) sits beside it.
// Thread safety: pure functions over the environment and the file system.
#pragma once

#include <expected>
#include <string>

#include "util/error.hpp"

namespace velmora::desktop {

[[nodiscard]] std::string vaultPath();

// Creates the vault file's folder (and its parents) with mode 0700 and makes sure it is a real
// folder of this user: a shared fallback such as /tmp/tessary that someone else made (or a link
// they planted there) is refused rather than used for secrets. Our own folder with looser modes is
// set back to 0700. The vault service runs it before every load, creation, save and reset.
[[nodiscard]] std::expected<void, util::Error> ensureVaultDir(const std::string& vaultFile);

}  // namespace velmora::desktop
