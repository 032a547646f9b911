// Writes a vault of generated login records for the browser tests that time the record list on a
// large vault (see fixture_vault.hpp).
//
//   vault_fixture <vault dir> <password> <count>
//
// The vault directory is the application's ("tessary" under the user's config directory); it is
// created with mode 0700. Run it with the same environment as the application under test.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fixture_vault.hpp"

namespace {

int fail(const std::string& what) {
  std::fprintf(stderr, "vault_fixture: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return fail("usage: vault_fixture <vault dir> <password> <count>");
  const long count = std::strtol(argv[3], nullptr, 10);
  if (count < 0 || count > 100000) return fail("count out of range 0..100000");
  auto made = velmora::testing::makeFixtureVault(argv[2], count);
  if (!made) return fail(made.error());
  if (auto w = velmora::testing::writeFixtureVault(argv[1], *made); !w) return fail(w.error());
  return 0;
}
