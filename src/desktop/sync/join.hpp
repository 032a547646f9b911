// Joining a second device to a vault through the sync server, and the switch of an older vault
// to the secret key: the join code's reader and writer, the refusal for a server address that
// cannot connect devices, and the values the join and migration methods take and return.
//
//   auto req = ParseJoinQR(scanned);          // vault id, server address, key; no password
//   std::string qr = joinQRText(id, url, key); // {"v":1,"vault_id",...} in that member order
//
// The join code carries the secret key in the clear: it is shown on the owner's screen only and
// never stored. Every value holding a key or a password wipes it when it goes.
// Thread safety: values and pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "util/bytes.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace velmora::desktop {

inline constexpr int joinQRVersion = 1;
// A join code is a few hundred bytes; anything far larger is not one.
inline constexpr std::size_t maxJoinQRBytes = 8192;

struct JoinRequestDto {
  std::string VaultID;
  std::string ServerURL;
  std::string SecretKey;
  std::string Password;

  JoinRequestDto() = default;
  JoinRequestDto(const JoinRequestDto&) = delete;
  JoinRequestDto& operator=(const JoinRequestDto&) = delete;
  JoinRequestDto(JoinRequestDto&&) = default;
  JoinRequestDto& operator=(JoinRequestDto&&) = default;
  ~JoinRequestDto() {
    util::wipe(SecretKey);
    util::wipe(Password);
  }
  // {"vault_id","server_url","secret_key","password"}; absent members are empty.
  [[nodiscard]] static std::expected<JoinRequestDto, util::Error> fromJson(const util::Json& j);
};

struct JoinResultDto {
  std::string VaultID;
  std::string Server;
  bool AlreadyJoined = false;
  bool SecretKeyStored = false;
  int Pulled = 0, Pushed = 0, Deleted = 0, Conflicts = 0;
  // Why a step after the vault file was written failed; empty when none. The join itself
  // stands: a later sync completes the pull.
  std::string FirstSyncError;
  [[nodiscard]] util::Json toJson() const;
};

struct JoinInfoDto {
  std::string VaultID;
  std::string ServerURL;
  std::string SecretKey;
  std::string QR;
  std::string Code;  // typedJoinCode: the same code short enough to type
  JoinInfoDto() = default;
  JoinInfoDto(JoinInfoDto&&) = default;
  JoinInfoDto& operator=(JoinInfoDto&&) = default;
  ~JoinInfoDto() {
    util::wipe(SecretKey);
    util::wipe(QR);
    util::wipe(Code);
  }
  [[nodiscard]] util::Json toJson() const;
};

struct MigrateResultDto {
  std::uint32_t Version = 3;
  std::string SecretKey;
  bool SecretKeyReused = false;
  bool SecretKeyStored = false;
  bool BootstrapUploaded = false;
  bool TokenRotated = false;
  bool TokenRotationPending = false;
  bool RootForeign = false;
  MigrateResultDto() = default;
  MigrateResultDto(MigrateResultDto&&) = default;
  MigrateResultDto& operator=(MigrateResultDto&&) = default;
  ~MigrateResultDto() { util::wipe(SecretKey); }
  [[nodiscard]] util::Json toJson() const;
};

// "the sync server address cannot be used to connect devices: https is required, http is
// allowed only for localhost"
[[nodiscard]] const util::Error& errJoinServerContour();
// errJoinServerContour's text, a blank and the cause's text in parentheses; wraps the cause.
[[nodiscard]] util::Error contourRefusal(const util::Error& cause);

// The object from the first "{" to the last "}", or the typed form below; the password stays
// empty. A typed form whose checksum does not fit: "the code has a typo: check it and type it
// again". Only the version and
// the presence of the three values are checked here: the join checks the values themselves.
[[nodiscard]] std::expected<JoinRequestDto, util::Error> ParseJoinQR(std::string_view text);
// The compact join code: "v", "vault_id", "server_url", "secret_key" in that order.
[[nodiscard]] std::string joinQRText(std::string_view vaultId, std::string_view serverURL,
                                     std::string_view secretKey);
// The join code short enough to type: the server address as the user reads it ("https://" left
// out, since it is what a bare address means), a blank, and the vault id and the whole secret
// key as a typed code (util/typed_code.hpp) whose checksum covers the address too. Nothing can be
// left out: the key is the vault's second factor and the id names the vault on the server.
// Empty when the id is not 32 hex characters or the key no display form.
[[nodiscard]] std::string typedJoinCode(std::string_view vaultId, std::string_view serverURL,
                                        std::string_view secretKey);

}  // namespace velmora::desktop
