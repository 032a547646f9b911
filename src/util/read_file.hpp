// Reading a whole file whose size the caller caps, in one allocation and (normally) one read.
//
// `readFileCapped(path, cap)` returns the file's bytes when it holds at most `cap` of them, and
// its first cap + 1 bytes otherwise, so a huge file costs no more than a valid one and the caller's
// own size check refuses it. The size is taken from the open file; a file that grows while it is
// read is still read to its end (or past the cap). Errors are the system's in Go's form
// ("open /dir/x: no such file or directory", "read /dir/x: ..."). Thread-safe.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

#include "util/bytes.hpp"
#include "util/error.hpp"

namespace velmora::util {

[[nodiscard]] std::expected<Bytes, Error> readFileCapped(const std::string& path, std::size_t cap);

}  // namespace velmora::util
