// Device-local key files: whatever bytes sit in secret_key.dat or a token file, opening them never
// crashes, and a secret key that comes out has exactly 32 bytes. Half of the inputs are sealed
// first, so the fuzzer also reaches the decoding of opened text.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "desktop/vault/keystore.hpp"
#include "platform/protect.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  static const std::string dir = [] {
    char tmpl[] = "/tmp/velmora-fuzz-keys-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    platform::setDeviceKeyPath(std::string(tmpl) + "/device/protect.key");
    return std::string(tmpl);
  }();
  if (size == 0) return 0;
  const util::ByteView in(data + 1, size - 1);
  util::Bytes blob(in.begin(), in.end());
  if ((data[0] & 1) != 0 && !in.empty()) {
    auto sealed = platform::protectLocal(in);
    if (!sealed) std::abort();
    blob = std::move(*sealed);
  }
  if (auto opened = platform::unprotectLocal(blob)) {
    if (auto key = desktop::secretKeyFromB64(*opened); key && *key && (*key)->size() != 32)
      std::abort();
  }
  return 0;
}
