// The root token's verdict from the server's token list: our server, and lists no honest
// server of ours sends.
#include <gtest/gtest.h>

#include "common/local_server.hpp"
#include "harness.hpp"

namespace velmora::sync::testing {
namespace {

TEST(RootToken, OurServersListSaysWhoseRootIsLive) {
  ServerFixture srv;
  const VaultOrigin o = VaultOrigin::make();
  const SyncConfig cfg = srv.configure(o);
  RootCheck c = confirmRootToken(cfg.Server, cfg.VaultID, cfg.Token, 409);
  EXPECT_TRUE(c.rooted);
  EXPECT_FALSE(c.foreign);

  // A second live root token: both hold until that one is revoked.
  const std::string other = core::SyncTokenHashHex(util::Bytes(32, 3));
  ASSERT_EQ(*addTokenRequest(cfg.Server, cfg.VaultID, cfg.Token, other, "second"), 200);
  c = confirmRootToken(cfg.Server, cfg.VaultID, cfg.Token, 409);
  EXPECT_FALSE(c.foreign);  // another label is not a root token
  ASSERT_EQ(*addTokenRequest(cfg.Server, cfg.VaultID, cfg.Token,
                             core::SyncTokenHashHex(util::Bytes(32, 4)), "root"),
            200);
  c = confirmRootToken(cfg.Server, cfg.VaultID, cfg.Token, 409);
  EXPECT_TRUE(c.rooted);
  EXPECT_TRUE(c.foreign);

  // A token the server does not know confirms nothing.
  c = confirmRootToken(cfg.Server, cfg.VaultID, std::string(64, 'e'), 200);
  EXPECT_FALSE(c.rooted || c.foreign);
}

TEST(RootToken, ListsWithoutAVerdict) {
  struct Case {
    int status;
    std::string body;
    long added;
    bool rooted, foreign;
  };
  const std::string rows =
      R"({"tokens":[{"label":"root","root":true,"current":false,"revoked_at":17},)"
      R"({"label":"legacy","root":false,"current":true,"revoked_at":null}]})";
  const Case cases[] = {
      {404, "", 200, true, false},  // no list: the addition decides
      {405, "", 200, true, false},    {404, "", 409, false, false},
      {500, "", 200, false, false},   {200, "{", 200, false, false},  // unreadable
      {200, rows, 200, false, false},  // a revoked root and a non-root current row
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    velmora::testing::LocalHttpServer fake([&](httplib::Server& s) {
      s.Get(".*/tokens", [&](const auto&, httplib::Response& r) {
        r.status = c.status;
        r.set_content(c.body, "application/json");
      });
    });
    const RootCheck r =
        confirmRootToken(fake.base(), std::string(32, 'a'), std::string(64, 'f'), c.added);
    EXPECT_EQ(r.rooted, c.rooted);
    EXPECT_EQ(r.foreign, c.foreign);
  }
  EXPECT_FALSE(
      confirmRootToken("http://127.0.0.1:1", std::string(32, 'a'), std::string(64, 'f'), 200)
          .rooted);
}

}  // namespace
}  // namespace velmora::sync::testing
