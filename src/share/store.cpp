// share-store.json: the links this device created, read and rewritten whole under one lock.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "share/share.hpp"
#include "util/atomic_file.hpp"

namespace velmora::share {

namespace {

// Every registry operation is a read-change-write of the whole file; two of them interleaving
// (a share made while the list sweeps) would lose a row.
std::mutex& storeMutex() {
  // Built on first use, which the language makes thread-safe. A std::mutex is not recursive, so
  // the public operations must not call one another while holding it; they share the two *Locked
  // helpers instead.
  static std::mutex mu;
  return mu;
}

// A missing key leaves the field at its default, so {"server":"a"} loads with empty texts and
// expires_at 0. A key that is present with the wrong type makes the getter throw, which becomes an
// error here. Unknown keys are not kept, so the next save drops them.
Result<ShareRecord> rowFromJson(const util::Json& j) {
  if (!j.is_object()) return std::unexpected(util::Error("a row is not an object"));
  ShareRecord r;
  try {
    if (j.contains("server")) r.server = j.at("server").get<std::string>();
    if (j.contains("share_vault_id")) r.share_vault_id = j.at("share_vault_id").get<std::string>();
    if (j.contains("item_id")) r.item_id = j.at("item_id").get<std::string>();
    if (j.contains("token")) r.token = j.at("token").get<std::string>();
    if (j.contains("expires_at")) r.expires_at = j.at("expires_at").get<std::int64_t>();
    if (j.contains("title")) r.title = j.at("title").get<std::string>();
  } catch (const std::exception& e) {
    return std::unexpected(util::Error(e.what()));
  }
  return r;
}

// The caller must hold storeMutex(); no lock is taken here. One bad row fails the whole load, so
// add and remove return before saving and the file stays as it was.
Result<std::vector<ShareRecord>> loadLocked(const std::filesystem::path& dir) {
  const auto path = shareStorePath(dir);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::vector<ShareRecord>{};
    return std::unexpected(util::Error(std::string("failed to read the link registry: open ") +
                                       path.string() + ": " + std::strerror(errno)));
  }
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // A signal cut the read short before it delivered any bytes, so the same read is tried
      // again.
      if (errno == EINTR) continue;
      // Saved first because close and the wipe may change errno before the message is built.
      const int err = errno;
      ::close(fd);
      util::wipe(text);
      return std::unexpected(util::Error(std::string("failed to read the link registry: read ") +
                                         path.string() + ": " + std::strerror(err)));
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Declared after `text`, so it runs before `text` is destroyed, on every return below, parse
  // errors included. The read-failure return above comes too early for it and wipes by hand.
  struct WipeText {
    std::string& s;
    ~WipeText() { util::wipe(s); }  // it holds the tokens
  } wipeText{text};
  auto j = util::jsonParse(text);
  if (!j)
    return std::unexpected(util::Error("the link registry is corrupted: " + j.error().text()));
  std::vector<ShareRecord> rows;
  if (!j->is_object())
    return std::unexpected(util::Error("the link registry is corrupted: not an object"));
  // {} and {"shares":null} both mean no rows, while {"shares":{}} is reported as corrupted.
  if (!j->contains("shares") || (*j)["shares"].is_null()) return rows;
  if (!(*j)["shares"].is_array())
    return std::unexpected(util::Error("the link registry is corrupted: \"shares\" is not a list"));
  for (const auto& e : (*j)["shares"]) {
    auto r = rowFromJson(e);
    if (!r)
      return std::unexpected(util::Error("the link registry is corrupted: " + r.error().text()));
    rows.push_back(std::move(*r));
  }
  return rows;
}

// The caller must hold storeMutex() and pass the full list, since the file is replaced and any row
// left out is gone.
Status saveLocked(const std::filesystem::path& dir, const std::vector<ShareRecord>& rows) {
  util::Json arr = util::Json::array();
  for (const auto& r : rows) arr.push_back(r.toJson());
  util::Json doc = util::Json::object();
  doc["shares"] = std::move(arr);
  auto text = util::jsonMarshal(doc);
  if (!text) return std::unexpected(text.error());
  // The result is kept in `w` so that the text is wiped whether or not the write succeeded.
  auto w = util::writeFileAtomic(shareStorePath(dir), util::asBytes(*text));
  util::wipe(*text);  // it holds the tokens
  return w;
}

// Token, expiry and title take no part, so rows that differ only in those count as the same.
bool sameRow(const ShareRecord& r, std::string_view server, std::string_view vaultId,
             std::string_view itemId) {
  return r.server == server && r.share_vault_id == vaultId && r.item_id == itemId;
}

}  // namespace

// These keys must match the ones rowFromJson reads; a field added on one side only is lost at the
// next load and save.
util::Json ShareRecord::toJson() const {
  util::Json j = util::Json::object();
  j["server"] = server;
  j["share_vault_id"] = share_vault_id;
  j["item_id"] = item_id;
  j["token"] = token;
  j["expires_at"] = expires_at;
  j["title"] = title;
  return j;
}

std::filesystem::path shareStorePath(const std::filesystem::path& vaultDir) {
  return vaultDir / std::string(shareStoreFile);
}

Result<std::vector<ShareRecord>> listShareRecords(const std::filesystem::path& dir) {
  std::lock_guard lk(storeMutex());
  return loadLocked(dir);
}

// There is no duplicate check: adding the same row twice stores two, of which find returns the
// earlier and remove drops both.
Status addShareRecord(const std::filesystem::path& dir, const ShareRecord& row) {
  std::lock_guard lk(storeMutex());
  auto rows = loadLocked(dir);
  if (!rows) return std::unexpected(rows.error());
  rows->push_back(row);
  return saveLocked(dir, *rows);
}

Result<bool> removeShareRecord(const std::filesystem::path& dir, std::string_view server,
                               std::string_view vaultId, std::string_view itemId) {
  std::lock_guard lk(storeMutex());
  auto rows = loadLocked(dir);
  if (!rows) return std::unexpected(rows.error());
  const auto before = rows->size();
  std::erase_if(*rows, [&](const ShareRecord& r) { return sameRow(r, server, vaultId, itemId); });
  // With three rows and two matches the size goes from 3 to 1 and the file is saved; with no match
  // it stays 3.
  if (rows->size() == before) return false;
  if (auto s = saveLocked(dir, *rows); !s) return std::unexpected(s.error());
  return true;
}

Result<std::optional<ShareRecord>> findShareRecord(const std::filesystem::path& dir,
                                                   std::string_view server,
                                                   std::string_view vaultId,
                                                   std::string_view itemId) {
  std::lock_guard lk(storeMutex());
  auto rows = loadLocked(dir);
  if (!rows) return std::unexpected(rows.error());
  // The first match in file order wins. Moving it out is fine because `rows` is this call's own
  // copy.
  for (auto& r : *rows)
    if (sameRow(r, server, vaultId, itemId)) return std::optional<ShareRecord>(std::move(r));
  // No match is a success holding an empty optional, which callers can tell from a failed load.
  return std::optional<ShareRecord>{};
}

}  // namespace velmora::share
