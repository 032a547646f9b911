#include "util/module.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace velmora::util {
namespace {

namespace fs = std::filesystem;

// Nothing is looked for anywhere but in the folder given: the library path and the working folder
// may hold a file of the same name.
TEST(Module, OpensOnlyFromTheFolderGivenAndNamesWhyNot) {
  const fs::path dir = fs::temp_directory_path() / ("module-test-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "empty");
  std::ofstream(dir / "libvelmora-junk.so") << "not a shared object, only text long enough to be "
                                               "read as the start of one and refused for it\n";
  struct Case {
    fs::path folder;
    std::string file;
    std::string reason;  // what follows "<file> could not be loaded: <folder>/<file>: "
  };
  const Case cases[] = {
      {dir / "empty", "libvelmora-none.so",
       "cannot open shared object file: No such file or directory"},
      // A system library's bare name is not searched for on the library path.
      {dir / "empty", "libc.so.6", "cannot open shared object file: No such file or directory"},
      {dir, "libvelmora-junk.so", "invalid ELF header"},
  };
  for (const auto& c : cases) {
    auto h = openModuleIn(c.folder, c.file);
    ASSERT_FALSE(h) << c.file;
    EXPECT_EQ(h.error().text(),
              c.file + " could not be loaded: " + (c.folder / c.file).string() + ": " + c.reason);
  }
  fs::remove_all(dir);
}

TEST(Module, FindsTheExecutablesFolderAndNamesAMissingEntryPoint) {
  auto folder = executableFolder();
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, fs::read_symlink("/proc/self/exe").parent_path());
  void* self = ::dlopen(nullptr, RTLD_NOW);  // the program's own symbols stand in for a module's
  ASSERT_NE(self, nullptr);
  auto sym = moduleSymbol(self, "libvelmora-x.so", "velmora_no_such_entry");
  ASSERT_FALSE(sym);
  EXPECT_EQ(sym.error().text(), "libvelmora-x.so has no entry point velmora_no_such_entry");
}

}  // namespace
}  // namespace velmora::util
