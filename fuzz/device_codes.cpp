// Scanned device codes and the command line: the readers never crash, and what they accept keeps
// the limits their callers rely on.
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/gateway/module_args.hpp"
#include "desktop/nearby/transfer_codes.hpp"
#include "desktop/sync/join.hpp"
#include "util/codec.hpp"

using namespace velmora::desktop;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto v = parseVaultQR(text)) {
    if (v->V != vaultQRVersion || v->Kind != "vault" || v->Addr.empty() ||
        v->Addr.size() > maxVaultAddrs || v->PIN.empty() ||
        (v->Role != "give" && v->Role != "take"))
      std::abort();
    // A code with a whole PIN has a typed form, and that reads back to its role, first address
    // and PIN.
    if (auto pin = velmora::util::hexDecode(v->PIN); pin && pin->size() == 16) {
      const std::string typed = typedVaultCode(v->Role, v->Addr, *pin);
      if (!typed.empty()) {
        auto back = parseVaultQR(typed);
        if (!back || back->Role != v->Role || back->Addr.size() != 1 ||
            back->Addr.front() != v->Addr.front() || back->PIN != velmora::util::hexEncode(*pin))
          std::abort();
      }
    }
  }
  if (auto p = parsePairingQR(text)) {
    if (p->Secret.size() != 32 || p->Device.size() != 32) std::abort();
  }
  if (auto j = ParseJoinQR(text)) {
    if (j->VaultID.empty() || j->ServerURL.empty() || j->SecretKey.empty() || !j->Password.empty())
      std::abort();
    // What the writer makes of it reads back the same.
    auto again = ParseJoinQR(joinQRText(j->VaultID, j->ServerURL, j->SecretKey));
    if (!again || again->VaultID != j->VaultID || again->ServerURL != j->ServerURL ||
        again->SecretKey != j->SecretKey)
      std::abort();
    // So does its typed form, where the values have one.
    const std::string typed = typedJoinCode(j->VaultID, j->ServerURL, j->SecretKey);
    if (!typed.empty()) {
      auto back = ParseJoinQR(typed);
      std::string id = j->VaultID;
      for (auto& c : id)
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
      if (!back || back->VaultID != id) std::abort();
    }
  }

  // The same bytes as a command line, one argument per NUL-separated piece.
  std::vector<std::string> args;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i)
    if (i == text.size() || text[i] == '\0') {
      args.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  if (auto mc = parseModuleArgs(args)) {
    if (mc->enabled && mc->controlFile.empty()) std::abort();
    if (!mc->enabled && (!mc->control.empty() || !mc->controlFile.empty())) std::abort();
  }
  return 0;
}
