#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.hpp"

#ifdef VELMORA_HAVE_GIO
#include <gio/gio.h>
#endif

extern char** environ;

namespace velmora::platform {
namespace {

// Starts `argv[0]` (looked up in PATH) with no shell in between, its standard streams on
// /dev/null. Returns the child's pid.
std::expected<pid_t, util::Error> spawn(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int fd = 0; fd <= 2; ++fd)
    posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return std::unexpected(util::Error("exec: " + argv[0] + ": " + std::strerror(rc)));
  return pid;
}

// Starts a program without waiting for it; a reaper collects it so no zombie stays behind.
std::expected<void, util::Error> startDetached(const std::vector<std::string>& argv) {
  auto pid = spawn(argv);
  if (!pid) return std::unexpected(pid.error());
  std::thread([p = *pid] {
    int status = 0;
    while (::waitpid(p, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

std::string fileUri(const std::string& path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// xdg-open takes a leading "-" as an option; an absolute path never starts with one.
std::expected<std::string, util::Error> absolute(const std::string& path) {
  if (path.empty()) return std::unexpected(util::Error("open: empty path"));
  if (path[0] == '/') return path;
  char* cwd = ::getcwd(nullptr, 0);
  if (cwd == nullptr) return std::unexpected(util::Error("open: " + std::string(strerror(errno))));
  std::string abs = std::string(cwd) + "/" + path;
  std::free(cwd);
  return abs;
}

std::string parentOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

bool isLaunchable(const std::string& path) {
  std::string lower;
  for (char c : path) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.ends_with(".desktop")) return true;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

std::expected<void, util::Error> openWithSystem(const std::string& path) {
  auto abs = absolute(path);
  if (!abs) return std::unexpected(abs.error());
  // Files from peers land here too: a program or launcher would run instead of being shown.
  if (isLaunchable(*abs)) return revealInFolder(*abs);
  return startDetached({"xdg-open", *abs});
}

const std::vector<std::string_view>& documentTypes() {
  static const std::vector<std::string_view> types = {
      "application/pdf",
      "text/plain",
      "text/csv",
      "text/markdown",
      "application/rtf",
      "image/png",
      "image/jpeg",
      "image/gif",
      "image/webp",
      "image/bmp",
      "image/tiff",
      "image/heif",
      "image/avif",
      "audio/mpeg",
      "audio/ogg",
      "audio/flac",
      "audio/x-wav",
      "audio/mp4",
      "video/mp4",
      "video/webm",
      "video/x-matroska",
      "video/quicktime",
      "application/vnd.oasis.opendocument.text",
      "application/vnd.oasis.opendocument.spreadsheet",
      "application/vnd.oasis.opendocument.presentation",
      "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
      "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
      "application/vnd.openxmlformats-officedocument.presentationml.presentation",
      "application/msword",
      "application/vnd.ms-excel",
      "application/vnd.ms-powerpoint",
  };
  return types;
}

bool isOpenableDocument(const std::string& path) {
#ifdef VELMORA_HAVE_GIO
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || isLaunchable(path)) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  std::array<unsigned char, 4096> head{};
  const auto n = ::read(fd, head.data(), head.size());
  ::close(fd);
  if (n < 0) return false;
  const auto slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // The name decides which program opens it, the content what it really is: both must agree,
  // so a program named "report.pdf" or a page named "photo.jpg" is never handed over.
  gboolean nameUnsure = FALSE, dataUnsure = FALSE;
  gchar* byName = g_content_type_guess(name.c_str(), nullptr, 0, &nameUnsure);
  gchar* byData = g_content_type_guess(nullptr, head.data(), static_cast<gsize>(n), &dataUnsure);
  gchar* mime = byName != nullptr ? g_content_type_get_mime_type(byName) : nullptr;
  // Content the database cannot place reads as "application/octet-stream", which every type
  // counts as a kind of: that says nothing, so it is not taken as agreement.
  bool ok = mime != nullptr && byData != nullptr && !nameUnsure && !dataUnsure &&
            g_content_type_is_unknown(byData) == FALSE && g_content_type_is_a(byName, byData);
  if (ok) {
    const auto& allowed = documentTypes();
    ok = std::find(allowed.begin(), allowed.end(), std::string_view(mime)) != allowed.end();
  }
  g_free(mime);
  g_free(byData);
  g_free(byName);
  return ok;
#else
  (void)path;
  return false;  // without the MIME database nothing can be told apart: reveal everything
#endif
}

std::expected<void, util::Error> openReceivedFile(const std::string& path) {
  auto abs = absolute(path);
  if (!abs) return std::unexpected(abs.error());
  if (!isOpenableDocument(*abs)) return revealInFolder(*abs);
  return startDetached({"xdg-open", *abs});
}

std::expected<void, util::Error> openExternalURL(const std::string& url) {
  if (url.empty() || url[0] == '-') return std::unexpected(util::Error("open: invalid address"));
  return startDetached({"xdg-open", url});
}

std::expected<void, util::Error> revealInFolder(const std::string& path) {
  auto abs = absolute(path);
  if (!abs) return std::unexpected(abs.error());
  // The file manager's D-Bus interface selects the file; without a session bus or a file manager
  // that answers, the folder itself is opened.
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr) {
    auto pid = spawn({"dbus-send", "--session", "--print-reply", "--reply-timeout=2000",
                      "--dest=org.freedesktop.FileManager1", "--type=method_call",
                      "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1.ShowItems",
                      "array:string:" + fileUri(*abs), "string:"});
    if (pid) {
      int status = 0;
      while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
      }
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    }
  }
  return startDetached({"xdg-open", parentOf(*abs)});
}

}  // namespace velmora::platform
