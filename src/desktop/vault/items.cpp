// The record methods of App: DTOs in and out, the size limit before any lock or encryption, the
// vault-core call under `mu`, and a save after releasing it.
#include "core/memory.hpp"
#include "desktop/app.hpp"
#include "desktop/sync/sync_files.hpp"
#include "util/parallel.hpp"

namespace velmora::desktop {

namespace {

util::Error notUnlocked(const core::Error& e) {
  return friendlyErr(e, "vault is not unlocked");
}

constexpr std::size_t kNoPlace = static_cast<std::size_t>(-1);

util::Error searchErr(const core::Error& e) {
  if (core::IsLocked(e)) return util::Error("vault is locked");
  return util::Error(e);
}

// The list's JSON text, each block of the vault's entries written by the thread that opened it:
// a comma and the record for every match, so that the pieces in order, the first one's comma made
// the opening bracket, are the array. A full piece is followed by a new one rather than moved to a
// larger buffer, so the text is copied only when it is sent.
class ListWriter final : public core::MatchVisitor {
 public:
  ListWriter() = default;
  ListWriter(const ListWriter&) = delete;
  ListWriter& operator=(const ListWriter&) = delete;
  ~ListWriter() override {
    for (auto& block : blocks_)
      for (std::string& piece : block) util::wipe(piece);
  }

  void begin(std::size_t blocks) override { blocks_.resize(blocks); }
  void match(std::size_t block, const core::ItemView& record) override {
    if (core::IsMemoryKind(record.Kind)) return;
    auto& pieces = blocks_[block];
    // Most records fit in what is left; a larger one moves its piece to a larger buffer, which
    // appendJson wipes behind it.
    if (pieces.empty() || pieces.back().capacity() - pieces.back().size() < kRecordRoom) {
      pieces.emplace_back();
      pieces.back().reserve(kPieceSize);
    }
    util::appendJson(pieces.back(), [&](util::JsonWriter& w) {
      w.push_back(',');
      writeItemJson(w, record);
    });
  }

  util::JsonText text() && {
    std::vector<std::string> pieces;
    for (auto& block : blocks_)
      for (std::string& piece : block) {
        pieces.emplace_back();
        util::moveWiping(pieces.back(), piece);
      }
    if (pieces.empty()) return util::JsonText(std::string("[]"));
    pieces.front().front() = '[';
    pieces.emplace_back("]");
    return util::JsonText(std::move(pieces));
  }

 private:
  static constexpr std::size_t kPieceSize = 32u << 10;
  static constexpr std::size_t kRecordRoom = 4u << 10;
  std::vector<std::vector<std::string>> blocks_;
};

}  // namespace

Status App::changeAndSave(const std::function<core::Status(core::Vault&)>& change) {
  core::Status done;
  {
    std::lock_guard lk(mu_);
    auto v = loadedLocked();
    if (!v) return std::unexpected(v.error());
    done = change(**v);
  }
  if (!done) return std::unexpected(notUnlocked(done.error()));
  return save();
}

Result<std::vector<ItemDto>> App::Search(std::string_view q) const {
  std::lock_guard lk(mu_);
  auto v = loadedLocked();
  if (!v) return std::unexpected(v.error());
  auto found = (*v)->Search(q);
  if (!found) return std::unexpected(searchErr(found.error()));
  // Each record is dropped (and its values wiped) once converted, so a large list is not held
  // twice; a long one is converted on a few threads, each record into its place in the list.
  std::vector<core::Item>& items = *found;
  std::vector<std::size_t> place(items.size());
  std::size_t kept = 0;
  for (std::size_t i = 0; i < items.size(); ++i)
    place[i] = core::IsMemoryKind(items[i].Kind) ? kNoPlace : kept++;
  std::vector<ItemDto> out(kept);
  util::parallelBlocks(items.size(), 256, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      if (place[i] != kNoPlace) out[place[i]] = coreItemToDto(items[i]);
      items[i] = core::Item{};
    }
  });
  return out;
}

Result<util::JsonText> App::SearchText(std::string_view q) const {
  ListWriter out;
  {
    std::lock_guard lk(mu_);
    auto v = loadedLocked();
    if (!v) return std::unexpected(v.error());
    if (auto s = (*v)->VisitMatches(q, out); !s) return std::unexpected(searchErr(s.error()));
  }
  return std::move(out).text();
}

Result<ItemDto> App::GetItem(std::string_view id) const {
  auto parsed = hexToID(id);
  if (!parsed) return std::unexpected(parsed.error());
  std::lock_guard lk(mu_);
  auto v = loadedLocked();
  if (!v) return std::unexpected(v.error());
  auto it = (*v)->GetItem(*parsed);
  if (!it) return std::unexpected(notUnlocked(it.error()));
  return coreItemToDto(*it);
}

Result<std::vector<FieldDto>> App::DefaultFields(std::string_view kind) const {
  auto k = parseKind(kind);
  if (!k) return std::unexpected(k.error());
  return coreFieldsToDto(core::DefaultFields(*k));
}

Result<std::string> App::AddItem(std::string_view kind, std::string_view title,
                                 const std::vector<FieldDto>& fields) {
  if (auto s = checkItemSize(itemPlaintextLen(title, fields)); !s)
    return std::unexpected(s.error());
  auto k = parseKind(kind);
  if (!k) return std::unexpected(k.error());
  auto cf = dtoFieldsToCore(fields);
  if (!cf) return std::unexpected(cf.error());
  core::Result<core::ID> id;
  {
    std::lock_guard lk(mu_);
    auto v = loadedLocked();
    if (!v) return std::unexpected(v.error());
    id = (*v)->AddItem(*k, title, *cf);
  }
  if (!id) return std::unexpected(notUnlocked(id.error()));
  if (auto s = save(); !s) return std::unexpected(s.error());
  return idHex(*id);
}

Status App::UpdateItem(std::string_view id, std::string_view kind, std::string_view title,
                       const std::vector<FieldDto>& fields) {
  if (auto s = checkItemSize(itemPlaintextLen(title, fields)); !s) return s;
  auto parsed = hexToID(id);
  if (!parsed) return std::unexpected(parsed.error());
  auto k = parseKind(kind);
  if (!k) return std::unexpected(k.error());
  auto cf = dtoFieldsToCore(fields);
  if (!cf) return std::unexpected(cf.error());
  return changeAndSave([&](core::Vault& v) { return v.UpdateItem(*parsed, *k, title, *cf); });
}

Status App::SetFavorite(std::string_view id, bool favorite) {
  auto parsed = hexToID(id);
  if (!parsed) return std::unexpected(parsed.error());
  return changeAndSave([&](core::Vault& v) { return v.SetFavorite(*parsed, favorite); });
}

Status App::SetOrganization(std::string_view id, std::string_view category, std::string_view tags) {
  auto parsed = hexToID(id);
  if (!parsed) return std::unexpected(parsed.error());
  return changeAndSave([&](core::Vault& v) { return v.SetOrganization(*parsed, category, tags); });
}

Status App::DeleteItem(std::string_view id) {
  auto parsed = hexToID(id);
  if (!parsed) return std::unexpected(parsed.error());
  {
    std::lock_guard lk(mu_);
    auto v = loadedLocked();
    if (!v) return std::unexpected(v.error());
    // The tombstone is recorded under `mu`, together with the deletion: a sync run (which holds
    // `mu` and reads the pending deletions under it) sees both or neither, and never pulls the
    // record back.
    std::lock_guard files(syncFilesMutex());
    auto cfg = loadSyncConfig(dir_);
    if (!cfg) return std::unexpected(cfg.error());
    std::optional<core::EncryptedItem> stored;
    if (cfg->has_value()) {
      auto e = (*v)->GetEncryptedItem(*parsed);
      if (!e) return std::unexpected(notUnlocked(e.error()));
      stored = std::move(*e);
    }
    if (auto done = (*v)->DeleteItem(*parsed); !done)
      return std::unexpected(notUnlocked(done.error()));
    if (stored) {
      if (auto r = recordSyncDeletionLocked(dir_, idHex(*parsed), stored->Rev); !r) {
        // Without its tombstone the deletion would come back from the server: undo it.
        (void)(*v)->UpsertEncrypted(*stored);
        return std::unexpected(r.error());
      }
    }
  }
  return save();
}

Result<SecurityScoreDto> App::SecurityScore() const {
  std::lock_guard lk(mu_);
  auto v = loadedLocked();
  if (!v) return std::unexpected(v.error());
  auto r = (*v)->SecurityReport();
  if (!r) return std::unexpected(notUnlocked(r.error()));
  return coreReportToDto(*r);
}

Result<std::vector<MemoryDto>> App::ListMemory() const {
  std::lock_guard lk(mu_);
  auto v = loadedLocked();
  if (!v) return std::unexpected(v.error());
  auto found = (*v)->Search("");
  if (!found) return std::unexpected(searchErr(found.error()));
  // Memory records are few; the other records are only dropped, on a few threads.
  std::vector<MemoryDto> out;
  for (auto& it : *found)
    if (auto m = coreItemToMemoryDto(it)) out.push_back(std::move(*m));
  util::clearSpread(*found);
  return out;
}

Result<MemoryDto> App::AddMemory(std::string_view type, std::string_view title,
                                 std::string_view content) {
  auto t = core::MemoryTypeFromString(type);
  if (!t) return std::unexpected(util::Error("unknown memory type: " + std::string(type)));
  auto rec = core::NewMemoryItem(*t, title, content);
  if (!rec) return std::unexpected(util::Error(rec.error()));
  if (auto s = checkItemSize(itemPlaintextLen(rec->Title, rec->Fields)); !s)
    return std::unexpected(s.error());
  core::Result<core::ID> id;
  {
    std::lock_guard lk(mu_);
    auto v = loadedLocked();
    if (!v) return std::unexpected(v.error());
    id = (*v)->AddItem(rec->Kind, rec->Title, rec->Fields);
  }
  if (!id) return std::unexpected(notUnlocked(id.error()));
  if (auto s = save(); !s) return std::unexpected(s.error());
  rec->ID = *id;
  auto dto = coreItemToMemoryDto(*rec);
  if (!dto) return std::unexpected(util::Error("the memory record was assembled incorrectly"));
  return std::move(*dto);
}

}  // namespace velmora::desktop
