// Copy-file header reader and restore: never crash, never accept a header outside its limits, and
// never leave a temporary file behind, whatever the bytes.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "vaultcopy/vaultcopy.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  auto h = vaultcopy::readBackupHeader(in);
  if (h && (h->headerLen == 0 || h->headerLen > vaultcopy::maxBackupHeaderLen || h->vaultSize < 1 ||
            h->version != vaultcopy::backupFormatVersion))
    std::abort();
  if (!h) return 0;

  static const std::string dir = [] {
    char tmpl[] = "/tmp/fuzz-vault-copy-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    return std::string(tmpl);
  }();
  const std::string copy = dir + "/copy.velmora";
  const std::string vault = dir + "/vault.dat";
  if (FILE* f = std::fopen(copy.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  auto r = vaultcopy::restoreVaultBackup(copy, vault, 1);
  if (::access((vault + ".restore.tmp").c_str(), F_OK) == 0) std::abort();
  if (r) {
    // Clean up what a successful restore installed so the next input starts from nothing.
    std::remove(vault.c_str());
    std::remove((vault + ".bak-1").c_str());
  }
  return 0;
}
