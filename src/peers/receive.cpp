// Receiving stream sessions: the acceptor, one worker and one watcher per session, the decision
// about an incoming file and storing it under a free name.
#include <atomic>
#include <filesystem>

#include "core/primitives.hpp"
#include "peers/internal.hpp"
#include "util/codec.hpp"
#include "util/strfmt.hpp"

namespace velmora::peers {
namespace {

// Both the watcher and the receiving path refuse with this one text, so the sender reads the same
// reason whichever of them notices the stop.
const char* const stoppedReason = "the recipient was stopped";

// Where an accepted file is written: a hidden ".velmora-*.part" file in the Downloads folder that
// becomes the visible file in Close, once everything arrived and was checked; a failure to store
// it there reaches the sender, since Close runs before the acknowledgement.
class StoreSink final : public transfer::Sink {
 public:
  StoreSink(std::shared_ptr<transfer::FileSink> part, std::string dir, std::string name)
      : part_(std::move(part)), dir_(std::move(dir)), name_(std::move(name)) {}
  Status Write(ByteView b) override { return part_->Write(b); }
  // Sets a flag that Close reads: the part file is still closed, but it is neither stored under a
  // visible name nor kept.
  void Abandon() noexcept override { abandoned_ = true; }
  Status Close() override {
    auto c = part_->Close();
    if (abandoned_) return c;
    if (!c) {
      // Remembered apart from the returned status so that handleStreamSession can tell a failure
      // to save from a failure to receive.
      saveErr_ = c.error();
      return c;
    }
    auto stored = StoreUnique(part_->Path(), dir_, name_);
    if (!stored) {
      saveErr_ = stored.error();
      return std::unexpected(stored.error());
    }
    // Keep comes after StoreUnique has succeeded. On the earlier returns the part file is not
    // marked as kept, so it disappears together with its FileSink.
    part_->Keep();
    final_ = *stored;
    return {};
  }
  [[nodiscard]] const std::string& Final() const { return final_; }
  [[nodiscard]] const std::optional<Error>& SaveErr() const { return saveErr_; }

 private:
  std::shared_ptr<transfer::FileSink> part_;
  std::string dir_, name_, final_;
  std::optional<Error> saveErr_;
  bool abandoned_ = false;
};

std::string partName() {
  auto raw = core::randomBytes(8);
  return std::string(partPrefix) + (raw ? util::hexEncode(*raw) : std::string("0")) +
         std::string(partSuffix);
}

}  // namespace

// Copies the node pointer under mu and then works without the lock, since the loop blocks until
// the queue ends or run is stopped. Each session gets its own spawned worker, so one that waits
// for the user's answer does not hold up the next.
void Hub::Impl::runStreamAcceptor(util::Context run) {
  std::shared_ptr<transport::Node> n;
  {
    std::lock_guard l(mu);
    n = node;
  }
  if (!n) return;
  auto q = n->AcceptStream(transport::Context{run.stopToken()});
  while (auto s = q.recv(run.stopToken())) {
    spawn([this, run, s = *s] { handleStreamSession(run, s); });
  }
}

void Hub::Impl::handleStreamSession(util::Context run, transport::SessionPtr s) {
  // Who may write to the session: during the question the receiver itself refuses on a stop, so
  // the watcher only steps in before (first frame) and after (data).
  enum Phase : int { firstFrame, question, data, done };
  // Shared by the worker, which advances it, and the watcher, which reads it once after a stop to
  // decide whether it may refuse and close the session.
  auto phase = std::make_shared<std::atomic<int>>(firstFrame);
  std::stop_source finished;
  // Sleeps until run is stopped or the session ends. It acts at most once and then exits, so a
  // stop that it leaves to the receiver has to be noticed there.
  std::jthread watcher([run, s, phase, tok = finished.get_token()] {
    std::mutex m;
    std::condition_variable_any cv;
    std::stop_callback onRun(run.stopToken(), [&] {
      // Taking m before notifying closes the gap between the predicate check and the sleep;
      // without it the wake-up could be lost.
      std::lock_guard g(m);
      cv.notify_all();
    });
    {
      std::unique_lock l(m);
      cv.wait(l, tok, [&] { return run.done(); });
    }
    if (!run.done() || tok.stop_requested()) return;
    // During the question the receiver itself wakes up and refuses with the same reason; closing
    // the session under it would cut that reason off.
    const int p = phase->load();
    if (p == done || p == question) return;
    (void)transfer::Reject(*s, stoppedReason);
    s->Close();
  });
  // Declared after the watcher and therefore destroyed before it: the stop request wakes the
  // watcher first, and the jthread destructor can then join it. In the opposite order the join
  // would wait for a stop of run.
  struct End {
    std::stop_source& f;
    transport::Session& s;
    ~End() {
      f.request_stop();
      s.Close();
    }
  } end{finished, *s};

  guarded("stream receive", [&] {
    // The transfer id is made here, not taken from the sender. It keys the pending question in
    // incoming and identifies the transfer in the callbacks.
    auto rawID = core::randomBytes(16);
    if (!rawID) {
      emitErr(Error::wrap("p2p: receive: transfer_id", rawID.error()));
      return;
    }
    ID16 tid{};
    std::copy(rawID->begin(), rawID->end(), tid.begin());

    (void)s->SetReadDeadline(transport::Clock::now() + cfg.sessionIdle);
    auto first = transfer::ReadFrame(*s);
    if (!first) {
      // Errors are reported just while run is live, because a stop closes sessions and makes reads
      // fail as a matter of course.
      if (!run.done()) emitErr(Error::wrap("p2p: receive", first.error()));
      return;
    }
    if (first->kind == transfer::framePair) {
      if (cfg.pairSession) {
        cfg.pairSession(run, *s, first->body());
      } else if (auto h = keep()) {
        h->handlePairSession(run, *s, first->body());
      }
      return;
    }
    if (first->kind != transfer::frameHead) {
      (void)transfer::Reject(*s, "unexpected session frame");
      if (!run.done())
        emitErr(Error(util::sprintf("p2p: receive: unexpected frame %s",
                                    util::hexPrefixed(first->kind).c_str())));
      return;
    }
    auto head = transfer::ParseHead(first->body(), s->Proto());
    if (!head) {
      (void)transfer::Reject(*s, head.error().text());
      if (!run.done()) emitErr(Error::wrap("p2p: receive", head.error()));
      return;
    }

    transport::Peer peer;
    std::string storedName;
    std::shared_ptr<StoreSink> sink;
    // Decides about the file and prepares its sink. It fills peer, storedName and sink, which
    // progress and the code after the transfer read by reference. Identity, name and the user's
    // answer come before the folder and space checks, so a declined file leaves nothing on disk.
    auto open = [&](const transfer::IncomingHead& h) -> Result<std::shared_ptr<transfer::Sink>> {
      peer.ID = h.SenderID;
      peer.Name = h.SenderName;
      // An id that the session itself reports replaces the one the sender wrote into the head.
      if (auto dev = s->PeerDeviceID(); dev && *dev != ID16{}) peer.ID = util::hexEncode(*dev);
      const auto cls = s->TrustClass();
      if (cls == transport::TrustPairingPending)
        return std::unexpected(Error("the pairing session carries no file"));
      // For a saved device, two things must agree: the id reported by the session and the id
      // stored under the session's trust tag. A missing or different id refuses the file before
      // anybody is asked.
      if (cls == transport::TrustSavedDevice) {
        auto dev = s->PeerDeviceID();
        if (!dev || *dev == ID16{})
          return std::unexpected(Error("the saved device did not prove its identity"));
        auto keep = self.lock();
        auto savedID = keep ? keep->savedPeerFor(s->TrustTag()) : std::nullopt;
        if (!savedID || *savedID != util::hexEncode(*dev))
          return std::unexpected(Error("the saved device is unknown"));
        peer.ID = *savedID;
      }
      auto clean = SanitiseName(h.Name);
      if (!clean) return std::unexpected(clean.error());
      storedName = *clean;
      // Must be set before decideAccept waits, so that the watcher leaves the refusal to this
      // thread.
      phase->store(question);
      auto decided = decideAccept(run, tid, h, peer.ID, cls);
      if (!decided) return std::unexpected(decided.error());
      // The order of this store and the next check matters. A stop during the question has already
      // made the watcher exit without acting, so the check has to catch it; a stop after the check
      // finds the data phase and is handled by the watcher.
      phase->store(data);
      if (run.done()) return std::unexpected(Error(stoppedReason));
      auto dir =
          cfg.saveDir ? cfg.saveDir() : Result<std::string>(std::unexpected(Error("no folder")));
      if (!dir) return std::unexpected(Error::wrap("downloads folder", dir.error()));
      if (cfg.diskFree) {
        // When the free space can't be read, the transfer goes on. A file of 500 bytes with 400
        // free is refused, while one that fits exactly passes; the test for a positive size also
        // keeps the cast to unsigned from turning a negative into a huge number.
        if (auto free = cfg.diskFree(*dir);
            free && h.Size > 0 && static_cast<std::uint64_t>(h.Size) > *free)
          return std::unexpected(Error(util::sprintf("not enough space: file %lld bytes, free %llu",
                                                     static_cast<long long>(h.Size),
                                                     static_cast<unsigned long long>(*free))));
      }
      const std::string part = (std::filesystem::path(*dir) / partName()).string();
      auto fs = transfer::FileSink::Create(part, h.Size);
      if (!fs) return std::unexpected(fs.error());
      // Kept in the outer variable as well as returned, because SaveErr and Final are needed once
      // the transfer is over.
      sink = std::make_shared<StoreSink>(std::move(*fs), *dir, storedName);
      (void)s->SetReadDeadline(transport::Clock::now() + cfg.sessionIdle);
      return std::shared_ptr<transfer::Sink>(sink);
    };
    // Renews the read deadline on every call, so sessionIdle limits the silence between steps and
    // not the length of the whole transfer.
    auto progress = [&](std::int64_t done, std::int64_t total) {
      (void)s->SetReadDeadline(transport::Clock::now() + cfg.sessionIdle);
      ProgressFn cb;
      {
        std::lock_guard l(mu);
        cb = cbProgress;
      }
      if (cb) syncCall([&] { cb(tid, peer, storedName, done, total); });
    };

    auto got = transfer::ReceiveStreamWithHead(run, *s, *head, open, progress);
    // From here the watcher stays out, so a late stop can't send a refusal after the transfer has
    // already ended.
    phase->store(done);
    if (!got) {
      const std::optional<Error> saveErr = sink ? sink->SaveErr() : std::nullopt;
      // The part file is gone with the sink (FileSink removes what it was not told to keep).
      sink.reset();
      // A stop or a refusal is an expected end and is not reported as a failure.
      if (run.done() || got.error().is(transfer::ErrRejected())) return;
      // A storing error takes precedence and names the file as it was to be saved. Otherwise the
      // text names file and sender, unless neither a file name nor a peer id is known.
      const Error failure =
          saveErr ? Error::wrap(util::sprintf("p2p: save %s", util::quote(storedName).c_str()),
                                *saveErr)
          : head->Name.empty() && peer.ID.empty()
              ? Error::wrap("p2p: receive", got.error())
              : Error::wrap(util::sprintf("p2p: receive %s from %s",
                                          util::quote(head->Name).c_str(), peer.Name.c_str()),
                            got.error());
      DoneFn failed;
      {
        std::lock_guard l(mu);
        failed = cbReceiveFailed;
      }
      // The sender's own name is shown when the sanitised one was never made.
      const std::string shown = storedName.empty() ? head->Name : storedName;
      if (failed && !shown.empty())
        asyncCall([failed, tid, peer, shown, failure] { failed(tid, peer, shown, failure); });
      else
        emitErr(failure);
      return;
    }
    const std::string finalPath = sink->Final();
    // Taken from the stored path, since StoreUnique may have picked another free name than
    // storedName.
    const std::string finalName = std::filesystem::path(finalPath).filename().string();
    sink.reset();
    // A completed transfer from a saved device renews its trust. If that can't be written, the
    // error is logged and the file is still announced as received.
    if (s->TrustClass() == transport::TrustSavedDevice && !peer.ID.empty()) {
      std::shared_ptr<SavedRegistry> reg;
      {
        std::lock_guard l(mu);
        reg = saved;
      }
      if (reg) {
        if (auto r = reg->RecordUse(peer.ID); !r)
          logError("saved devices", r.error());
        else
          savedChanged();
      }
    }
    ReceivedFn cb;
    {
      std::lock_guard l(mu);
      cb = cbReceived;
    }
    if (cb)
      asyncCall([cb, tid, peer, finalName, finalPath] { cb(tid, peer, finalName, finalPath); });
  });
}

// Returns success at once for an own pair with auto-accept on, or for a saved device whose
// registry decision allows it. Otherwise it registers a question, asks through the callback and
// blocks until an answer, the timeout or a stop.
Status Hub::Impl::decideAccept(const util::Context& run, const ID16& tid,
                               const transfer::IncomingHead& h, const std::string& devID,
                               transport::TrustClass cls) {
  IncomingFn cb;
  std::shared_ptr<SavedRegistry> reg;
  bool autoOn;
  {
    std::lock_guard l(mu);
    cb = cbIncoming;
    reg = saved;
    autoOn = autoAccept;
  }
  if (cls == transport::TrustOwnPair && autoOn) return {};
  if (cls == transport::TrustSavedDevice) {
    if (!reg) return std::unexpected(Error("the saved device is no longer saved"));
    const auto dec = reg->DecisionFor(devID);
    if (!dec.exists) return std::unexpected(Error("the saved device is no longer saved"));
    if (dec.autoAccept) return {};
  }
  // Shared ownership lets the timer and ApproveIncoming touch the decision even if this call has
  // already returned.
  auto decision = std::make_shared<Decision>();
  {
    std::lock_guard l(mu);
    // Registered before the callback is queued, so that even an immediate answer finds its entry.
    incoming[tid] = decision;
  }
  // Drops the entry on every way out. The lock on decision->m below is declared later and so
  // released first, which means this thread does not hold it while taking mu.
  struct Remove {
    Impl& d;
    const ID16& tid;
    ~Remove() {
      std::lock_guard l(d.mu);
      d.incoming.erase(tid);
    }
  } remove{*this, tid};
  auto timer = clock->After(incomingTimeout, [decision] {
    std::lock_guard l(decision->m);
    decision->timedOut = true;
    decision->cv.notify_all();
  });
  transport::Peer asker;
  asker.ID = devID.empty() ? h.SenderID : devID;
  asker.Name = h.SenderName;
  if (cb) {
    const std::string token = util::hexEncode(tid);
    std::string name = SanitiseName(h.Name).value_or(h.Name);
    asyncCall([cb, asker, token, name, size = h.Size] { cb(asker, token, name, size); });
  }
  std::unique_lock l(decision->m);
  decision->cv.wait(l, run.stopToken(),
                    [&] { return decision->answer.has_value() || decision->timedOut; });
  timer->Stop();
  // The answer is looked at first, so one that arrives together with a stop or the timeout still
  // counts.
  if (decision->answer) {
    if (*decision->answer) return {};
    return std::unexpected(Error("reception declined"));
  }
  // The sender gets the same text for a timeout as for a refusal by the user.
  if (decision->timedOut) return std::unexpected(Error("reception declined"));
  return std::unexpected(Error(stoppedReason));
}

// Unknown or finished transfers are ignored. The first outcome stands: a second answer, or one
// after the timeout, changes nothing. mu is released before the decision's own mutex is taken.
void Hub::ApproveIncoming(const ID16& transferID, bool accept) {
  std::shared_ptr<Decision> d;
  {
    std::lock_guard l(d_->mu);
    auto it = d_->incoming.find(transferID);
    if (it == d_->incoming.end()) return;
    d = it->second;
  }
  std::lock_guard l(d->m);
  if (d->answer || d->timedOut) return;
  d->answer = accept;
  d->cv.notify_all();
}

}  // namespace velmora::peers
