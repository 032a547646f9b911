/*
 * Keeps one decimal port in a small text file. Saving writes the number and a line feed; loading
 * reads that form strictly and answers 0 for a missing, oversized or malformed file, so a caller
 * has one value to test.
 */
#include "desktop/browser_port.hpp"

#include <charconv>
#include <fstream>

#include "desktop/vault/vault_path.hpp"
#include "platform/platform.hpp"
#include "util/atomic_file.hpp"
#include "util/bytes.hpp"

namespace velmora::desktop {

std::string browserPortPath() {
  auto dir = platform::stateDir();
  return dir ? *dir + "/velmora/browser-port" : std::string();
}

int loadBrowserPort(const std::string& path) {
  if (path.empty()) return 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return 0;
  std::string text;
  // A port is at most five digits and a line break; anything longer is not ours.
  constexpr std::size_t longest = 7;
  // Room for one byte over the limit makes a longer file visible: "65535\r\n" reads as 7 bytes and
  // passes, while 8 bytes read means too long.
  text.resize(longest + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > longest) return 0;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  int port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // from_chars stops at the first non-digit, so "8080x" converts but leaves end short of the
  // text's end.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return port >= 1024 && port <= 65535 ? port : 0;
}

std::expected<void, util::Error> saveBrowserPort(int port, const std::string& path) {
  if (path.empty()) return std::unexpected(util::Error("browser port: no state folder"));
  // The same private-folder rule as the vault's own folder.
  if (auto dir = ensureVaultDir(path); !dir) return std::unexpected(dir.error());
  const std::string text = std::to_string(port) + "\n";
  return util::writeFileAtomic(path, util::asBytes(text), 0600);
}

}  // namespace velmora::desktop
