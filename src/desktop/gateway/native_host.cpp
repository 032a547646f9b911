/*
 * Builds the helper program's path and the two JSON texts for native messaging, and writes nothing
 * to disk. Empty inputs and unknown browsers come back as errors, so a caller never gets a
 * half-filled text.
 */
#include "desktop/gateway/native_host.hpp"

#include <filesystem>

#include "util/json.hpp"
#include "util/strfmt.hpp"

namespace velmora::desktop {

std::string hostExecPath() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // An unreadable link becomes ".", whose parent path is empty, so the result is "./velmora-nm".
  // With /opt/app/velmora it is /opt/app/velmora-nm.
  if (ec || exe.empty()) exe = ".";
  return (exe.parent_path().empty() ? std::filesystem::path(".") : exe.parent_path()) /
         std::string(nativeHostProgram);
}

std::expected<std::string, util::Error> nativeManifest(std::string_view browser,
                                                       std::string_view hostPath,
                                                       std::string_view extensionID) {
  if (hostPath.empty() || extensionID.empty())
    return std::unexpected(util::Error("nativehost: empty path or extension id"));
  util::Json m = util::Json::object();
  if (browser == "firefox")
    m["allowed_extensions"] = util::Json::array({std::string(extensionID)});
  else if (browser == "chrome")
    m["allowed_origins"] =
        util::Json::array({"chrome-extension://" + std::string(extensionID) + "/"});
  else
    return std::unexpected(util::Error("nativehost: unknown browser " + util::quote(browser)));
  m["description"] = nativeHostDescription;
  m["name"] = nativeHostName;
  m["path"] = hostPath;
  m["type"] = "stdio";
  return util::jsonMarshalIndent(m, "", "  ");
}

std::expected<std::string, util::Error> nativeHostConfig(std::string_view gatewayURL,
                                                         std::string_view tokenRef) {
  if (gatewayURL.empty() || tokenRef.empty())
    return std::unexpected(util::Error("nativehost: empty url or token reference"));
  return util::jsonMarshal(util::Json{{"gateway_url", gatewayURL}, {"token_ref", tokenRef}});
}

}  // namespace velmora::desktop
