#include <algorithm>
#include <set>
#include <unordered_map>

#include "sync/sync.hpp"
#include "util/codec.hpp"
#include "util/strfmt.hpp"

namespace velmora::sync {
namespace {

// Marks a server copy that could not be verified: the run counts it and goes on. The text is the
// cause's, and `is` still finds the cause.
constexpr std::uint32_t kUnverified = 0x5e01;

util::Error unverified(const util::Error& cause) {
  return util::Error::withCode(kUnverified, cause.text(), cause);
}
bool isUnverified(const util::Error& e) {
  return e.code() == kUnverified;
}
bool isElementGone(const util::Error& e) {
  return e.is(ErrItemGone()) || e.is(ErrAccessExpired());
}

enum class Verdict { signed_, absent, mismatch };

// How a verified server copy is stored: like any pull (only a newer revision replaces the local
// record), or as the settlement of a conflict, where the server's copy wins at an equal revision
// too and the two devices end up with one version.
enum class Take { newer, settle };

using RevMap = std::unordered_map<std::string, std::uint64_t>;

std::string hexID(const core::ID& id) {
  return util::hexEncode(id);
}

class Run {
 public:
  Run(core::Vault& v, const SyncConfig& cfg, SyncState& st, const RunOptions& opt,
      const RecordSigner& signer)
      : vault_(v),
        state_(st),
        log_(opt.log),
        signer_(signer),
        client_(cfg, opt.transport, &signer, opt.log) {}

  Result<SyncResult> go() {
    auto m = client_.Manifest();
    if (!m) return std::unexpected(m.error());

    // Ids reach a request path only in the canonical lower-case form of 16 decoded bytes; an
    // entry whose id does not decode is a record the run cannot take.
    std::vector<ManifestEntry> items, deleted;
    for (auto* list : {&m->items, &m->deleted}) {
      auto& out = list == &m->items ? items : deleted;
      for (auto& e : *list) {
        auto id = decodeItemID(e.ID);
        if (!id) {
          log(id.error());
          ++r_.Rejected;
          continue;
        }
        e.ID = hexID(*id);
        out.push_back(std::move(e));
      }
    }
    for (const auto& e : items) remote_[e.ID] = e.Rev;
    listed_ = vault_.ListItems();
    current_.reserve(listed_.size());
    for (const auto& it : listed_) current_[hexID(it.ID)] = it.Rev;
    auto local = current_;

    // Pull pass.
    for (const auto& e : items) {
      if (auto l = local.find(e.ID); l != local.end()) {
        if (e.Rev > l->second)
          if (auto s = pull(e); !s) return std::unexpected(s.error());
        continue;
      }
      if (state_.hasDeletion(e.ID)) {
        const std::uint64_t d = state_.deleted->at(e.ID);
        if (e.Rev > d) {
          auto before = r_.Pulled;
          if (auto s = pull(e); !s) return std::unexpected(s.error());
          if (r_.Pulled > before) {
            state_.deleted->erase(e.ID);
            remote_[e.ID] = e.Rev;
          }
          continue;
        }
        auto del = client_.DeleteItem(e.ID, e.Rev);
        if (del) {
          state_.deleted->erase(e.ID);
          ++r_.Deleted;
          continue;
        }
        if (!del.error().is(ErrConflict())) return std::unexpected(del.error());
        auto settled = acceptServerAfterDeleteConflict(e.ID, d);
        if (settled) {
          if (*settled)
            ++r_.Deleted;
          else
            conflict(e.ID);
        } else if (isUnverified(settled.error())) {
          ++r_.Rejected;
          conflict(e.ID);
        } else {
          return std::unexpected(settled.error());
        }
        continue;
      }
      if (auto s = pull(e); !s) return std::unexpected(s.error());
    }

    if (auto f = flush(); !f) return std::unexpected(f.error());

    // Tombstone pass.
    local = localRevs();
    for (const auto& d : deleted) {
      auto l = local.find(d.ID);
      if (l == local.end() || l->second > d.Rev) continue;
      if (auto ok = verifyTombstone(d); !ok) {
        log(ok.error());
        ++r_.Rejected;
        rejected_.insert(d.ID);
        continue;
      }
      if (auto s = deleteHexID(d.ID); !s) return std::unexpected(s.error());
      ++r_.Deleted;
    }

    // Push pass, over the sealed copies read in one pass.
    if (changed_) listed_ = vault_.ListItems();
    const auto sealed = vault_.GetEncryptedItems(listed_);
    if (sealed.size() != listed_.size()) return std::unexpected(util::Error(core::ErrUnknownItem));
    for (const auto& stored : sealed) {
      const auto* enc = &stored;
      const std::string id = hexID(stored.ID);
      if (rejected_.contains(id)) continue;
      auto rem = remote_.find(id);
      if (rem == remote_.end() || rem->second < enc->Rev) {
        auto put = client_.PutItem(id, enc->Rev, enc->CT);
        if (put) {
          ++r_.Pushed;
          continue;
        }
        // One record the server will not take must not keep every later one from it.
        if (put.error().is(ErrTooLarge())) {
          r_.TooLarge.push_back(id);
          continue;
        }
        if (!put.error().is(ErrConflict())) return std::unexpected(put.error());
        conflict(id);
        if (auto s = resolvePutConflict(id, enc->Rev); !s) {
          if (!isUnverified(s.error())) return std::unexpected(s.error());
          ++r_.Rejected;
        }
        continue;
      }
      if (rem->second > enc->Rev) continue;
      // Taken from the server in this run at this very revision, and verified then: asking for
      // it again would compare it with itself.
      if (auto p = pulledAt_.find(id); p != pulledAt_.end() && p->second == enc->Rev) continue;
      auto got = client_.GetItem(id);
      if (!got) {
        if (!isElementGone(got.error())) return std::unexpected(got.error());
        conflict(id);  // already logged by the client
        continue;
      }
      if (got->Rev != rem->second) {
        conflict(id);
        continue;
      }
      if (!got->MAC.empty()) {
        if (auto v = signer_.verifyRecord(id, got->Rev, got->CT, got->MAC); !v) {
          log(v.error());
          conflict(id);
          continue;
        }
      }
      if (got->CT == enc->CT) continue;
      // Both devices changed the record to the same revision: the copy the server took first
      // wins here too, or the two would differ for good.
      conflict(id);
      if (auto v = upsertHexID(id, got->Rev, std::move(got->CT), got->MAC, Take::settle); !v) {
        if (!isUnverified(v.error())) return std::unexpected(v.error());
        ++r_.Rejected;
      }
    }

    if (auto f = flush(); !f) return std::unexpected(f.error());

    // Final deletions.
    if (state_.deleted) {
      std::vector<std::pair<std::string, std::uint64_t>> pending(state_.deleted->begin(),
                                                                 state_.deleted->end());
      for (const auto& [rawId, rev] : pending) {
        // The state file is ours, but it is still outside input by the time it is read back.
        auto id = decodeItemID(rawId);
        if (!id) {
          log(id.error());
          continue;
        }
        auto del = client_.DeleteItem(hexID(*id), rev);
        if (del) {
          state_.deleted->erase(rawId);
          ++r_.Deleted;
        } else if (del.error().is(ErrConflict())) {
          conflict(hexID(*id));
        } else {
          return std::unexpected(del.error());
        }
      }
    }
    return r_;
  }

 private:
  void conflict(const std::string& id) {
    ++r_.Conflicts;
    if (std::find(r_.Conflicted.begin(), r_.Conflicted.end(), id) == r_.Conflicted.end())
      r_.Conflicted.push_back(id);
  }

  void log(const util::Error& e) const {
    if (log_) log_(e);
  }

  // Stores the records verified since the last flush.
  Status flush() {
    if (pending_.empty()) return {};
    auto stored = vault_.UpsertEncryptedMany(pending_);
    pending_.clear();
    if (!stored) return std::unexpected(util::Error(stored.error()));
    return {};
  }

  // The local revisions as the vault lists them now. Only this run changes the vault while it
  // runs (its caller holds the vault for it), so the list is read again only after a change.
  RevMap localRevs() {
    if (!changed_) return current_;
    listed_ = vault_.ListItems();
    changed_ = false;
    RevMap m;
    for (const auto& it : listed_) m[hexID(it.ID)] = it.Rev;
    current_ = m;
    return m;
  }

  Status pull(const ManifestEntry& e) {
    auto v = pullItem(e.ID, e.Rev, e.MAC);
    if (!v) {
      if (isUnverified(v.error())) {
        ++r_.Rejected;
        return {};
      }
      return std::unexpected(v.error());
    }
    ++r_.Pulled;
    if (*v == Verdict::absent) ++r_.Unsigned;
    if (*v == Verdict::mismatch) ++r_.Tampered;
    return {};
  }

  Result<Verdict> pullItem(const std::string& id, std::uint64_t rev, const std::string& mac) {
    auto got = client_.GetItem(id);
    if (!got) {
      if (isElementGone(got.error())) return std::unexpected(unverified(got.error()));
      return std::unexpected(got.error());
    }
    if (auto c = checkManifest(rev, mac, got->Rev, got->MAC); !c) {
      log(c.error());
      return std::unexpected(unverified(c.error()));
    }
    return upsertHexID(id, got->Rev, std::move(got->CT), got->MAC);
  }

  static Status checkManifest(std::uint64_t m, const std::string& manifestMac, std::uint64_t r,
                              const std::string& answerMac) {
    if (m == 0) return {};
    if (r < m)
      return std::unexpected(util::Error(util::sprintf(
          "sync: the server announced revision %llu but returned %llu — record not accepted",
          static_cast<unsigned long long>(m), static_cast<unsigned long long>(r))));
    if (r == m && !manifestMac.empty() && manifestMac != answerMac)
      return std::unexpected(util::Error(
          util::sprintf("sync: record MAC of revision %llu differs between the manifest and the "
                        "body — record not accepted",
                        static_cast<unsigned long long>(r))));
    return {};
  }

  Result<Verdict> upsertHexID(const std::string& id, std::uint64_t rev, util::Bytes blob,
                              const std::string& mac, Take take = Take::newer) {
    auto raw = decodeItemID(id);
    if (!raw) {
      log(raw.error());
      return std::unexpected(unverified(raw.error()));
    }
    core::EncryptedItem e{*raw, rev, std::move(blob)};
    if (auto v = verifyBlob(e, take); !v) return std::unexpected(v.error());
    Verdict verdict = Verdict::signed_;
    if (mac.empty()) {
      verdict = Verdict::absent;
    } else if (auto ok = signer_.verifyRecord(id, rev, e.CT, mac); !ok) {
      log(ok.error());
      verdict = Verdict::mismatch;
    }
    // The blob has proven itself above; the MAC verdict is reported, not a reason to refuse.
    if (take == Take::settle) {
      auto stored = vault_.AdoptEncrypted(e);
      if (!stored) return std::unexpected(util::Error(stored.error()));
      current_[id] = rev;
      pulledAt_[id] = rev;
      changed_ = true;
      return verdict;
    }
    // Stored with the others at the end of the pass (one pass over the store for all of them).
    if (auto have = current_.find(id); have == current_.end() || have->second < rev) {
      current_[id] = rev;
      pulledAt_[id] = rev;
      changed_ = true;
    }
    pending_.push_back(std::move(e));
    return verdict;
  }

  Status verifyBlob(const core::EncryptedItem& e, Take take) {
    // A settled conflict replaces the local copy at its own revision: it must open itself.
    if (auto have = current_.find(hexID(e.ID));
        take == Take::newer && have != current_.end() && have->second >= e.Rev)
      return {};
    auto ok = vault_.VerifyEncrypted(e);
    if (ok) return {};
    if (core::hasCode(ok.error(), core::ErrCodeLocked))
      return std::unexpected(util::Error(ok.error()));
    util::Error err("sync: server record " + hexID(e.ID) +
                    " failed integrity verification (it does not decrypt under this vault)");
    log(err);
    return std::unexpected(unverified(err));
  }

  Status verifyTombstone(const ManifestEntry& d) const {
    if (d.MAC.empty())
      return std::unexpected(util::Error(util::sprintf(
          "sync: tombstone %s of revision %llu arrived without a MAC — not applying the deletion",
          d.ID.c_str(), static_cast<unsigned long long>(d.Rev))));
    return signer_.verifyTombstone(d.ID, d.Rev, d.MAC);
  }

  Status deleteHexID(const std::string& id) {
    auto raw = decodeItemID(id);
    if (!raw) {
      log(raw.error());
      return std::unexpected(raw.error());
    }
    auto s = vault_.DeleteItem(*raw);
    if (s) {
      current_.erase(id);
      changed_ = true;
    }
    if (s || core::hasCode(s.error(), core::ErrCodeProtected)) return {};
    util::Error e(s.error());
    log(e);
    return std::unexpected(e);
  }

  Status resolvePutConflict(const std::string& id, std::uint64_t localRev) {
    auto got = client_.GetItem(id);
    if (!got) {
      if (isElementGone(got.error())) return std::unexpected(unverified(got.error()));
      return std::unexpected(got.error());
    }
    if (got->Rev < localRev) return {};
    auto v = upsertHexID(id, got->Rev, std::move(got->CT), got->MAC, Take::settle);
    if (!v) return std::unexpected(v.error());
    return {};
  }

  Result<bool> acceptServerAfterDeleteConflict(const std::string& id, std::uint64_t d) {
    auto got = client_.GetItem(id);
    if (!got) {
      if (isElementGone(got.error())) return std::unexpected(unverified(got.error()));
      return std::unexpected(got.error());
    }
    if (got->Rev > d) {
      const std::uint64_t rev = got->Rev;
      auto v = upsertHexID(id, rev, std::move(got->CT), got->MAC);
      if (!v) return std::unexpected(v.error());
      state_.deleted->erase(id);
      remote_[id] = rev;
      return false;
    }
    auto again = client_.DeleteItem(id, got->Rev);
    if (!again) {
      if (again.error().is(ErrConflict())) return false;
      return std::unexpected(again.error());
    }
    state_.deleted->erase(id);
    return true;
  }

  core::Vault& vault_;
  SyncState& state_;
  LogFn log_;
  const RecordSigner& signer_;
  SyncClient client_;
  SyncResult r_;
  RevMap remote_;
  std::set<std::string> rejected_;
  std::vector<core::ItemMeta> listed_;        // the last ListItems
  RevMap current_;                            // the vault's revisions as the run left them
  RevMap pulledAt_;                           // records this run stored from the server
  std::vector<core::EncryptedItem> pending_;  // verified, stored at the next flush
  bool changed_ = false;                      // the vault changed since `listed_`
};

}  // namespace

Result<SyncResult> RunSync(core::Vault& vault, const SyncConfig& cfg, SyncState* state,
                           const RunOptions& opt) {
  SyncState own;
  SyncState& st = state ? *state : own;
  if (!vault.IsUnlocked()) {
    util::Error e("sync: integrity verification requires an open vault");
    if (opt.log) opt.log(e);
    return std::unexpected(e);
  }
  auto signer = RecordSigner::make(vault);
  if (!signer) {
    if (opt.log) opt.log(signer.error());
    return std::unexpected(signer.error());
  }
  Run run(vault, cfg, st, opt, *signer);
  return run.go();
}

}  // namespace velmora::sync
