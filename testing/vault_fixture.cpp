// Writes a vault of generated login records for the browser tests that time the record list on a
// large vault. The vault takes small Argon2id parameters so that it opens at once, and its secret
// key is stored on this device the way the application stores a new vault's key, so the ordinary
// password unlock opens it.
//
//   vault_fixture <vault dir> <password> <count>
//
// The vault directory is the application's ("tessary" under the user's config directory); it is
// created with mode 0700. Run it with the same environment as the application under test.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/vault.hpp"
#include "desktop/keystore.hpp"
#include "util/atomic_file.hpp"
#include "util/strfmt.hpp"

namespace {

using velmora::core::Field;

velmora::util::Bytes bytesOf(const std::string& s) {
  return {s.begin(), s.end()};
}

int fail(const std::string& what) {
  std::fprintf(stderr, "vault_fixture: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return fail("usage: vault_fixture <vault dir> <password> <count>");
  const std::filesystem::path dir = argv[1];
  const std::string password = argv[2];
  const long count = std::strtol(argv[3], nullptr, 10);
  if (count < 0 || count > 100000) return fail("count out of range 0..100000");

  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec || ::chmod(dir.c_str(), 0700) != 0) return fail("cannot create " + dir.string());

  // The smallest parameters libargon2 takes with four lanes: the fixture is about list size.
  const velmora::core::ArgonParams params{.M = 32, .T = 1, .P = 4, .SaltLen = 16};
  auto made = velmora::core::CreateVaultUnifiedWithParams(velmora::util::asBytes(password), params);
  if (!made) return fail("create: " + made.error().msg);
  auto& vault = *made->vault;

  static const char* const words[] = {"mail",   "bank",  "shop", "forum", "cloud",
                                      "travel", "games", "news", "work",  "music"};
  for (long i = 0; i < count; ++i) {
    const std::string word = words[i % 10];
    const std::string n = velmora::util::sprintf("%05ld", i);
    std::vector<Field> fields;
    fields.emplace_back("url", "", velmora::core::FieldTypeUrl,
                        bytesOf("https://" + word + n + ".example.com/login"), false);
    fields.emplace_back("username", "", velmora::core::FieldTypeText, bytesOf("user" + n), false);
    fields.emplace_back("password", "", velmora::core::FieldTypePassword,
                        bytesOf("Pw-" + n + "-" + word + "-Qx7!"), true);
    fields.emplace_back("notes", "", velmora::core::FieldTypeText, bytesOf("generated record " + n),
                        false);
    auto id = vault.AddItem(velmora::core::ItemKindLogin, word + " " + n, fields);
    if (!id) return fail("add: " + id.error().msg);
    if (i % 500 == 0) {
      if (auto s = vault.SetFavorite(*id, true); !s) return fail("favourite: " + s.error().msg);
    }
    if (i % 3 == 0) {
      if (auto s = vault.SetOrganization(*id, "Work/" + word, word + ",fixture"); !s)
        return fail("organise: " + s.error().msg);
    }
  }

  if (auto w = velmora::util::writeFileAtomic(dir / "vault.bin", vault.ToBytes()); !w)
    return fail("write: " + w.error().text());
  if (auto s = velmora::desktop::storeSecretKey(dir.string(), made->secretKey); !s)
    return fail("store key: " + s.error().text());
  return 0;
}
