#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/platform.hpp"

namespace velmora::platform {
namespace {

std::string readWord(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::string w;
  in >> w;
  return w;
}

}  // namespace

std::string deviceForm(const std::string& root) {
  std::error_code ec;
  std::filesystem::directory_iterator it(root, ec);
  if (ec) return "";
  for (const auto& entry : it) {
    if (readWord(entry.path() / "type") != "Battery") continue;
    // Mice, keyboards and headsets report their batteries with the scope "Device".
    if (readWord(entry.path() / "scope") == "Device") continue;
    return "laptop";
  }
  return "desktop";
}

std::expected<std::uint64_t, util::Error> diskFreeBytes(const std::string& dir) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0)
    return std::unexpected(util::Error("statfs " + dir + ": " + std::strerror(errno)));
  // f_bavail is what an unprivileged user may still use (reserved blocks excluded).
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

}  // namespace velmora::platform
