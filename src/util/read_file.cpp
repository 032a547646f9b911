#include "util/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace velmora::util {

std::expected<Bytes, Error> readFileCapped(const std::string& path, std::size_t cap) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(osError("open", path, errno));
  struct stat st {};
  const std::size_t limit = cap + 1;
  std::size_t size = 0;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) size = static_cast<std::size_t>(st.st_size);
  // One byte more than the size, so that the end of the file is seen by the same read loop.
  Bytes out(std::min(size, cap) + 1);
  std::size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      // Grown since the size was taken (or a file of unknown size): read on, up to the limit.
      if (out.size() >= limit) break;
      out.resize(std::min(limit, std::max<std::size_t>(2 * out.size(), 65536)));
    }
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(osError("read", path, err));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

}  // namespace velmora::util
