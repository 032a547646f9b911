/*
 * Pins the exact text of the browser manifest, the host config and their refusals, and the paths
 * where the host program and the manifests go. The builders return a result that holds either a
 * value or an error, so a test dereferences it for success and compares error().text() for a
 * refusal. Inputs are fixed strings and nothing is written to disk. Only the path test looks at
 * the running system, through /proc/self/exe, so these tests need Linux.
 */
#include "desktop/gateway/native_host.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/native_host.hpp"

namespace velmora::desktop {
namespace {

TEST(NativeManifest, EachBrowserNamesTheExtensionItsOwnWay) {
  struct Case {
    const char* browser;
    const char* ext;
    std::string want;
  };
  const Case cases[] = {
      {"chrome", "abc",
       "{\n  \"allowed_origins\": [\n    \"chrome-extension://abc/\"\n  ],\n"
       "  \"description\": \"velmora gateway bridge\",\n  \"name\": \"com.velmora.gateway\",\n"
       "  \"path\": \"/opt/v/velmora-nm\",\n  \"type\": \"stdio\"\n}"},
      {"firefox", "abc",
       "{\n  \"allowed_extensions\": [\n    \"abc\"\n  ],\n"
       "  \"description\": \"velmora gateway bridge\",\n  \"name\": \"com.velmora.gateway\",\n"
       "  \"path\": \"/opt/v/velmora-nm\",\n  \"type\": \"stdio\"\n}"},
      {"firefox", "a<b>&c",
       "{\n  \"allowed_extensions\": [\n    \"a\\u003cb\\u003e\\u0026c\"\n  ],\n"
       "  \"description\": \"velmora gateway bridge\",\n  \"name\": \"com.velmora.gateway\",\n"
       "  \"path\": \"/opt/v/velmora-nm\",\n  \"type\": \"stdio\"\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.browser) + " " + c.ext);
    auto m = nativeManifest(c.browser, "/opt/v/velmora-nm", c.ext);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(*m, c.want);
  }
}

TEST(NativeManifest, RefusesWhatCannotBeRegistered) {
  struct Case {
    const char* browser;
    const char* path;
    const char* ext;
    const char* want;
  };
  // Browser names match by case: chrome is known above, Chrome is not. An empty path and an empty
  // id share one message.
  const Case cases[] = {
      {"chrome", "", "abc", "nativehost: empty path or extension id"},
      {"chrome", "/p", "", "nativehost: empty path or extension id"},
      {"Chrome", "/p", "abc", R"(nativehost: unknown browser "Chrome")"},
      {"edge", "/p", "abc", R"(nativehost: unknown browser "edge")"},
  };
  for (const auto& c : cases) {
    auto m = nativeManifest(c.browser, c.path, c.ext);
    ASSERT_FALSE(m.has_value()) << c.want;
    EXPECT_EQ(m.error().text(), c.want);
  }
  EXPECT_EQ(nativeHostConfig("", "/t").error().text(), "nativehost: empty url or token reference");
  EXPECT_EQ(nativeHostConfig("http://u", "").error().text(),
            "nativehost: empty url or token reference");
  EXPECT_EQ(*nativeHostConfig("http://127.0.0.1:8787", "/d/gateway_token.dat"),
            R"({"gateway_url":"http://127.0.0.1:8787","token_ref":"/d/gateway_token.dat"})");
}

TEST(NativeHost, TheProgramLivesBesideTheExecutable) {
  const std::filesystem::path p = hostExecPath();
  EXPECT_TRUE(p.is_absolute());
  EXPECT_EQ(p.filename(), "velmora-nm");
  // The link gives the running test binary, so the expected folder does not depend on the working
  // directory.
  EXPECT_EQ(p.parent_path(), std::filesystem::read_symlink("/proc/self/exe").parent_path());
}

TEST(NativeHost, BrowserFoldersHangFromTheGivenRoots) {
  const platform::NativeHostRoots roots{"/h", "/h/.config"};
  EXPECT_EQ(*platform::nativeHostDirs("chrome", roots),
            (std::vector<std::string>{"/h/.config/google-chrome/NativeMessagingHosts",
                                      "/h/.config/chromium/NativeMessagingHosts"}));
  EXPECT_EQ(*platform::nativeHostDirs("firefox", roots),
            std::vector<std::string>{"/h/.mozilla/native-messaging-hosts"});
  EXPECT_EQ(platform::nativeHostDirs("safari", roots).error().text(),
            R"(nativehost: unknown browser "safari")");
}

}  // namespace
}  // namespace velmora::desktop
