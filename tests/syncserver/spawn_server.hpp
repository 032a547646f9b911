// The sync server program as a child process for the tests that run it whole: started with the
// given arguments, its port read from the first line it prints.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace velmora::syncserver {

struct Child {
  pid_t pid = -1;
  int port = 0;  // 0 when the program printed no address
};

// Starts the server binary; the port comes from its first line of output.
inline Child spawnServer(const std::vector<std::string>& args) {
  int out[2];
  if (::pipe(out) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    std::vector<char*> argv{const_cast<char*>(VELMORA_SYNC_SERVER_BIN)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  Child ch{pid, 0};
  if (auto colon = line.rfind(':'); colon != std::string::npos)
    ch.port = std::atoi(line.c_str() + colon + 1);
  return ch;
}

}  // namespace velmora::syncserver
