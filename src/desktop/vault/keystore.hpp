// Device-local key storage: the vault's secret key (`secret_key.dat`) and per-service tokens
// (`<name>_token.dat`) beside the vault file, each sealed with `platform::protectLocal` so that the
// files are opaque and open only for this user on this device.
//
// Every function takes the vault directory. A missing file is "nothing stored", never an error.
// Writes go through `writeFileAtomic`. Plaintext (the base64 text of the key, opened token bytes)
// is wiped as soon as the operation ends, on failure paths too; a returned key belongs to the
// caller. Thread safety: no lock of their own; each read is a whole-file read and each write an
// atomic replace.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "util/bytes.hpp"
#include "util/error.hpp"

namespace velmora::desktop {

[[nodiscard]] std::string secretKeyPath(const std::string& dir);
[[nodiscard]] bool skStorePresent(const std::string& dir);
// The opened content, or nothing when no file exists.
[[nodiscard]] std::expected<std::optional<util::SecretBytes>, util::Error> skStoreGet(
    const std::string& dir);
[[nodiscard]] std::expected<void, util::Error> skStoreSet(const std::string& dir,
                                                          util::ByteView text);
[[nodiscard]] std::expected<void, util::Error> skStoreClear(const std::string& dir);
[[nodiscard]] std::expected<void, util::Error> skStoreBackup(const std::string& dir,
                                                             std::string_view suffix);

[[nodiscard]] std::expected<void, util::Error> storeSecretKey(const std::string& dir,
                                                              util::ByteView key);
// The stored 32-byte key, or nothing when none is stored.
[[nodiscard]] std::expected<std::optional<util::SecretBytes>, util::Error> secretKeyStoredKey(
    const std::string& dir);
[[nodiscard]] std::expected<std::optional<util::SecretBytes>, util::Error> secretKeyFromB64(
    util::ByteView text);
// Stores a key typed at sign-in; a failure only reaches the error log.
void rememberSecretKey(const std::string& dir, util::ByteView key);

[[nodiscard]] std::string tokenStorePath(const std::string& dir, std::string_view name);
// The token, or an empty text when no file exists.
[[nodiscard]] std::expected<std::string, util::Error> tokenStoreGet(const std::string& dir,
                                                                    std::string_view name);
[[nodiscard]] std::expected<void, util::Error> tokenStoreSet(const std::string& dir,
                                                             std::string_view name,
                                                             std::string_view token);
[[nodiscard]] std::expected<void, util::Error> tokenStoreClear(const std::string& dir,
                                                               std::string_view name);
[[nodiscard]] std::expected<void, util::Error> tokenStoreBackup(const std::string& dir,
                                                                std::string_view name,
                                                                std::string_view suffix);

}  // namespace velmora::desktop
