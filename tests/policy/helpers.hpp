// Shared pieces of the policy tests: a private folder of profile files and a ticker the test
// drives by hand.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "policy/policy.hpp"

namespace velmora::policy::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "policy-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(file(name), std::ios::binary | std::ios::trunc) << text;
  }
  // Whole or not at all, as an editor that saves through a temporary file.
  void replace(const std::string& name, const std::string& text) const {
    write(name + ".tmp", text);
    std::filesystem::rename(file(name + ".tmp"), file(name));
  }
  void remove(const std::string& name) const { std::filesystem::remove(file(name)); }
  // Sets the file's modification time to `sec` seconds after the epoch; the bytes stay.
  void touch(const std::string& name, std::int64_t sec) const {
    const timespec ts[2] = {{sec, 0}, {sec, 0}};
    ::utimensat(AT_FDCWD, file(name).c_str(), ts, 0);
  }

 private:
  std::string path_;
};

// A minimal valid profile file with the given name and extra members.
inline std::string profileJSON(const std::string& name, const std::string& extra = "") {
  return R"({"name":")" + name +
         R"(","routes":{"default":"openai","contains_pii":"anthropic_no_train","critical":"local_ollama"})" +
         extra + "}";
}

// Each tick() lets the worker make exactly one look at the folder and returns once it is back
// waiting for the next tick.
class ManualTicker final : public Ticker {
 public:
  bool wait(std::stop_token stop, std::optional<util::Context::SteadyTime>) override {
    std::unique_lock lock(mu_);
    ++arrivals_;
    cv_.notify_all();
    cv_.wait(lock, stop, [&] { return taken_ < given_; });
    if (stop.stop_requested()) return false;
    ++taken_;
    return true;
  }
  // How often the worker has come to wait: once at its start and once after each look.
  std::uint64_t arrivals() {
    std::lock_guard lock(mu_);
    return arrivals_;
  }
  void tick() {
    std::unique_lock lock(mu_);
    const std::uint64_t target = ++given_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return arrivals_ > target; });
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::uint64_t given_ = 0, taken_ = 0, arrivals_ = 0;
};

}  // namespace velmora::policy::testing
