// The App side of the error log: where it is, how many records it holds, and showing it in the
// file manager. The log itself is written by LogError and LogEvent from anywhere.
#include <filesystem>

#include "desktop/app.hpp"
#include "desktop/session/errorlog.hpp"
#include "platform/platform.hpp"
#include "shell/shell.hpp"

namespace velmora::desktop {

namespace {

std::string logFileIn(const std::string& dir) {
  return (std::filesystem::path(dir) / errorLogFileName).string();
}

}  // namespace

Result<ErrorLogInfoDto> App::ErrorLogInfo() const {
  ErrorLogInfoDto info{.path = logFileIn(dir_)};
  auto count = countErrorLog(info.path);
  if (!count) return std::unexpected(count.error());
  info.count = *count;
  return info;
}

Status App::RevealErrorLog() const {
  return revealErrorLog(logFileIn(dir_), platform::revealInFolder);
}

void bindErrorLogMethods(shell::Bridge& bridge, App& app) {
  bridge.bind("main.App.ErrorLogInfo", [&app](const shell::Json&) -> shell::MethodResult {
    auto info = app.ErrorLogInfo();
    if (!info) return std::unexpected(info.error());
    return info->toJson();
  });
  bridge.bind("main.App.RevealErrorLog", [&app](const shell::Json&) -> shell::MethodResult {
    if (auto r = app.RevealErrorLog(); !r) return std::unexpected(r.error());
    return shell::Json(nullptr);
  });
}

}  // namespace velmora::desktop
