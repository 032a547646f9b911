/*
 * Builds a vault of generated login records and writes it to a directory together with its secret
 * key. The content depends only on the record index, so the same count gives the same records.
 * makeFixtureVault() has to succeed first, since writeFixtureVault() takes its result.
 */
#include "fixture_vault.hpp"

#include <sys/stat.h>

#include <vector>

#include "desktop/vault/keystore.hpp"
#include "util/atomic_file.hpp"
#include "util/strfmt.hpp"

namespace velmora::testing {
namespace {

using core::Field;

util::Bytes bytesOf(const std::string& s) {
  return {s.begin(), s.end()};
}

}  // namespace

std::expected<FixtureVault, std::string> makeFixtureVault(std::string_view password, long count) {
  // The smallest parameters libargon2 takes with four lanes: the fixture is about list size.
  const core::ArgonParams params{.M = 32, .T = 1, .P = 4, .SaltLen = 16};
  auto made = core::CreateVaultUnifiedWithParams(util::asBytes(password), params);
  if (!made) return std::unexpected("create: " + made.error().msg);
  auto& vault = *made->vault;

  static const char* const words[] = {"mail",   "bank",  "shop", "forum", "cloud",
                                      "travel", "games", "news", "work",  "music"};
  for (long i = 0; i < count; ++i) {
    // Record 12 takes word 2, "shop", and the number "00012", so its title is "shop 00012".
    // Numbers above 99999 just grow longer and stay unique.
    const std::string word = words[i % 10];
    const std::string n = util::sprintf("%05ld", i);
    std::vector<Field> fields;
    fields.emplace_back("url", "", core::FieldTypeUrl,
                        bytesOf("https://" + word + n + ".example.com/login"), false);
    fields.emplace_back("username", "", core::FieldTypeText, bytesOf("user" + n), false);
    fields.emplace_back("password", "", core::FieldTypePassword,
                        bytesOf("Pw-" + n + "-" + word + "-Qx7!"), true);
    fields.emplace_back("notes", "", core::FieldTypeText, bytesOf("generated record " + n), false);
    auto id = vault.AddItem(core::ItemKindLogin, word + " " + n, fields);
    if (!id) return std::unexpected("add: " + id.error().msg);
    // Marks records 0, 500, 1000 and so on; a count of 1000 gives two favourites.
    if (i % 500 == 0) {
      if (auto s = vault.SetFavorite(*id, true); !s)
        return std::unexpected("favourite: " + s.error().msg);
    }
    // A count of 10 organises records 0, 3, 6 and 9; record 3 gets "Work/forum" and
    // "forum,fixture".
    if (i % 3 == 0) {
      if (auto s = vault.SetOrganization(*id, "Work/" + word, word + ",fixture"); !s)
        return std::unexpected("organise: " + s.error().msg);
    }
  }
  return FixtureVault{std::move(made->vault), std::move(made->secretKey)};
}

std::expected<void, std::string> writeFixtureVault(const std::filesystem::path& dir,
                                                   const FixtureVault& v) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // A directory that already exists is no error, so chmod narrows its mode too.
  if (ec || ::chmod(dir.c_str(), 0700) != 0)
    return std::unexpected("cannot create " + dir.string());
  // The vault goes first: if storing the key then fails, vault.bin stays in the directory although
  // an error is returned.
  if (auto w = util::writeFileAtomic(dir / "vault.bin", v.vault->ToBytes()); !w)
    return std::unexpected("write: " + w.error().text());
  if (auto s = desktop::storeSecretKey(dir.string(), v.secretKey); !s)
    return std::unexpected("store key: " + s.error().text());
  return {};
}

}  // namespace velmora::testing
