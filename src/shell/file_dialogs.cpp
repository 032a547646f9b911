// The filters a file dialog offers, and for browser mode under test, dialog answers given in the
// environment. The native dialog itself (GTK's file chooser) is the native module's.
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "shell/shell.hpp"

namespace velmora::shell {

std::vector<FileFilter> dialogFilters(const DialogRequest& req) {
  std::vector<FileFilter> out;
  for (const auto& f : req.filters)
    if (!f.patterns.empty()) out.push_back(f);
  if (!out.empty()) out.push_back({std::string(allFilesFilterName), {"*"}});
  return out;
}

std::expected<DialogFn, util::Error> testDialogsFromEnv() {
  const char* raw = std::getenv("VELMORA_TEST_DIALOGS");
  if (raw == nullptr || *raw == '\0') return DialogFn{};
  auto j = nlohmann::json::parse(raw, nullptr, false);
  const util::Error bad(
      "VELMORA_TEST_DIALOGS: expected {\"open\": [paths], \"save\": [path]} (an empty list "
      "cancels)");
  if (j.is_discarded() || !j.is_object()) return std::unexpected(bad);
  std::vector<std::string> open, save;
  try {
    open = j.value("open", std::vector<std::string>{});
    save = j.value("save", std::vector<std::string>{});
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(bad);
  }
  return [open,
          save](const DialogRequest& req) -> std::expected<std::vector<std::string>, util::Error> {
    switch (req.kind) {
      case DialogRequest::Save:
        return save;
      case DialogRequest::OpenOne:
        return open.empty() ? std::vector<std::string>{} : std::vector<std::string>{open.front()};
      case DialogRequest::OpenMany:
        break;
    }
    return open;
  };
}

}  // namespace velmora::shell
