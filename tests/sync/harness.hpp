// Devices and servers for the sync tests: copies of one vault that act as separate devices, and
// our sync server on 127.0.0.1 over a temporary SQLite file.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/derived_keys.hpp"
#include "core/vault.hpp"
#include "sync/sync.hpp"
#include "sync_server.hpp"
#include "util/codec.hpp"

namespace velmora::sync::testing {

namespace fs = std::filesystem;

// A vault and the means to open a copy of it on another "device".
struct VaultOrigin {
  util::Bytes image;
  util::SecretBytes secretKey;
  std::string idHex;

  static VaultOrigin make() {
    auto made =
        core::CreateVaultUnifiedWithParams(util::asBytes("pw"), core::ArgonParams{8, 1, 1, 16});
    EXPECT_TRUE(made);
    VaultOrigin o;
    o.image = made->vault->ToBytes();
    o.secretKey = std::move(made->secretKey);
    o.idHex = util::hexEncode(made->vault->VaultID());
    return o;
  }
  std::unique_ptr<core::Vault> device() const {
    auto v = core::VaultFromBytes(image);
    EXPECT_TRUE(v);
    EXPECT_TRUE((*v)->UnlockTwoFactor(util::asBytes("pw"), secretKey));
    return std::move(*v);
  }
  // The derived sync token and its hash, as a device computes them.
  std::pair<std::string, std::string> token() const {
    auto v = device();
    auto mk = v->MasterKey();
    auto t = core::DeriveSyncToken(*mk, v->VaultID());
    return {util::hexEncode(*t), core::SyncTokenHashHex(*t)};
  }
};

inline core::ID addNote(core::Vault& v, const std::string& title) {
  auto id = v.AddItem(core::ItemKindNote, title, {});
  EXPECT_TRUE(id) << (id ? "" : id.error().msg);
  return *id;
}
inline void editNote(core::Vault& v, const core::ID& id, const std::string& title) {
  EXPECT_TRUE(v.UpdateItem(id, core::ItemKindNote, title, {}));
}
inline std::string titleOf(core::Vault& v, const core::ID& id) {
  auto it = v.GetItem(id);
  return it ? it->Title : std::string("<none>");
}

// Our server, in-process, over a fresh database.
class ServerFixture {
 public:
  ServerFixture() {
    char tmpl[] = "/tmp/synctestXXXXXX";
    EXPECT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto s = syncserver::SqliteStore::open((dir_ / "sync.db").string());
    EXPECT_TRUE(s);
    store_ = std::move(*s);
    syncserver::ServerOptions o;
    o.keepRequestLog = true;
    server_ = std::make_unique<syncserver::Server>(*store_, o);
    port_ = *server_->start("127.0.0.1", 0);
  }
  ~ServerFixture() {
    server_.reset();
    store_.reset();
    fs::remove_all(dir_);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  syncserver::Server& server() { return *server_; }
  // The number of answered requests once the log has caught up: an answer reaches the client
  // just before the server logs it.
  std::size_t logged(std::size_t atLeast = 0) {
    for (int i = 0; i < 200 && server_->requestLog().size() < atLeast; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return server_->requestLog().size();
  }
  syncserver::SqliteStore& store() { return *store_; }

  // Registers the vault's root token and gives the configuration every device shares.
  SyncConfig configure(const VaultOrigin& o) {
    auto [tok, hash] = o.token();
    auto st = registerWithTokenHash(base(), o.idHex, hash, "root");
    EXPECT_TRUE(st);
    EXPECT_EQ(*st, 201);
    return SyncConfig(base(), o.idHex, tok);
  }

 private:
  fs::path dir_;
  std::unique_ptr<syncserver::SqliteStore> store_;
  std::unique_ptr<syncserver::Server> server_;
  int port_ = 0;
};

// A device: its vault, its state file in memory and its error-log lines.
struct Device {
  std::unique_ptr<core::Vault> vault;
  SyncState state;
  std::vector<std::string> logged;

  Result<SyncResult> sync(const SyncConfig& cfg, Transport t = {}) {
    RunOptions o{[this](const util::Error& e) { logged.push_back(e.text()); }, std::move(t)};
    return RunSync(*vault, cfg, &state, o);
  }
  // A local deletion as the desktop records it: the tombstone at the record's revision.
  void remove(const core::ID& id) {
    auto e = vault->GetEncryptedItem(id);
    ASSERT_TRUE(e);
    if (!state.deleted) state.deleted.emplace();
    (*state.deleted)[util::hexEncode(id)] = e->Rev;
    ASSERT_TRUE(vault->DeleteItem(id));
  }
};

}  // namespace velmora::sync::testing
