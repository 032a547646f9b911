// The large vault of generated login records that the browser tests and the bridge benchmark
// open: small Argon2id parameters so that it opens at once, and a secret key stored on this device
// the way the application stores a new vault's key, so that the ordinary password unlock opens
// the written file. Test support only.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/vault.hpp"

namespace velmora::testing {

struct FixtureVault {
  std::unique_ptr<core::Vault> vault;  // unlocked
  util::SecretBytes secretKey;
};

// A new unlocked vault holding `count` generated logins: every third one with a category and
// tags, every 500th a favourite.
[[nodiscard]] std::expected<FixtureVault, std::string> makeFixtureVault(std::string_view password,
                                                                        long count);

// Writes the vault to <dir>/vault.bin (dir created with mode 0700) and stores its secret key on
// this device. `dir` is the application's vault folder ("tessary" under the config directory);
// call it with the environment of the application that will open it.
[[nodiscard]] std::expected<void, std::string> writeFixtureVault(const std::filesystem::path& dir,
                                                                 const FixtureVault& v);

}  // namespace velmora::testing
