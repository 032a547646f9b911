// Sending files: the checks on the caller's thread, then one worker per transfer.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "core/primitives.hpp"
#include "peers/internal.hpp"
#include "util/strfmt.hpp"

namespace velmora::peers {
namespace {

// Keeps the session's deadlines moving while the source is read: the wire has no idle limit of
// its own, so a recipient that stops reading (or never acknowledges) would hold the send forever.
class IdleReader final : public transfer::Reader {
 public:
  IdleReader(transfer::Reader& r, transport::Session& s, Duration idle)
      : r_(r), s_(s), idle_(idle) {}
  // Each read moves the session's deadline to `idle_` from now, so the limit is on the gap between
  // reads and not on the whole transfer. With an idle time of 30 s, a read at second 100 gives the
  // session until second 130, and the next read moves that on.
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    const auto until = transport::Clock::now() + idle_;
    (void)s_.SetDeadline(until);
    return r_.Read(buf);
  }

 private:
  transfer::Reader& r_;
  transport::Session& s_;
  Duration idle_;
};

// The bytes of an in-memory send.
class BytesReader final : public transfer::Reader {
 public:
  explicit BytesReader(const Bytes& b) : b_(b) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    // Hands out what fits and then what is left: 10 bytes read through a 4-byte buffer give 4, 4,
    // 2 and then 0, which marks the end.
    const std::size_t n = std::min(buf.size(), b_.size() - off_);
    std::copy_n(b_.begin() + static_cast<std::ptrdiff_t>(off_), n, buf.begin());
    off_ += n;
    return n;
  }

 private:
  const Bytes& b_;
  std::size_t off_ = 0;
};

Result<ID16> newTransferID() {
  auto raw = core::randomBytes(16);
  if (!raw) return std::unexpected(Error::wrap("p2p: transfer_id", raw.error()));
  ID16 id{};
  std::copy(raw->begin(), raw->end(), id.begin());
  return id;
}

}  // namespace

// Takes the node, the peer and both callbacks under one lock, so they belong to the same moment. A
// transfer keeps this snapshot to its end, even if the callbacks are replaced meanwhile.
Result<Hub::Impl::Target> Hub::Impl::resolveFileTarget(const std::string& devID) {
  Target t;
  bool found;
  {
    std::lock_guard l(mu);
    t.node = node;
    auto it = peers.find(devID);
    found = it != peers.end();
    if (found) t.peer = it->second;
    t.progress = cbProgress;
    t.done = cbTransferDone;
  }
  if (!found)
    return std::unexpected(
        Error(util::sprintf("p2p: unknown peer %s", util::quote(devID).c_str())));
  if (!t.node) return std::unexpected(Error("p2p: the hub is not running"));
  if (t.peer.StreamAddr.empty())
    return std::unexpected(
        Error(util::sprintf("p2p: peer %s does not announce file reception (old version?)",
                            util::quote(t.peer.Name).c_str())));
  return t;
}

namespace {
// Joins the caller's own progress function with the hub-wide one. Without a hub callback it
// returns the caller's function alone, or an empty Progress if there is none. The joined function
// holds copies, so it may outlive the arguments. An exception from the hub callback is swallowed
// and the transfer goes on, while one from the caller's function is passed up.
transfer::Progress wrapProgress(const ID16& tid, const transport::Peer& peer,
                                const std::string& name, Hub::SendProgress user,
                                Hub::ProgressFn cb) {
  if (!cb) return user ? transfer::Progress(std::move(user)) : transfer::Progress();
  return [=](std::int64_t done, std::int64_t total) {
    if (user) user(done, total);
    try {
      cb(tid, peer, name, done, total);
    } catch (...) {
    }
  };
}
}  // namespace

// Failures found before the worker starts are returned and the done callback is not called for
// them. Once this returns success, the result arrives through the done callback, where an empty
// `outcome` means no error was recorded.
Status Hub::Impl::sendFilePath(const util::Context& ctx, const std::string& devID,
                               const std::string& path, std::optional<OutCred> cred,
                               SendProgress progress) {
  // The credential is wiped when this returns unless the worker took it over.
  if (path.empty()) return std::unexpected(Error("p2p: empty file path"));
  // The last path component becomes the name the recipient is given: "/tmp/a.txt" gives "a.txt",
  // while "/tmp/" gives an empty name and is refused.
  const std::string name = std::filesystem::path(path).filename().string();
  if (name.empty() || name == "." || name == "/")
    return std::unexpected(
        Error(util::sprintf("p2p: invalid file name in path %s", util::quote(path).c_str())));
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    return std::unexpected(Error::wrap(util::sprintf("p2p: file %s", util::quote(path).c_str()),
                                       util::osError("stat", path, errno)));
  // stat follows symbolic links, so a link to a regular file is accepted, while directories, pipes
  // and devices are refused.
  if (!S_ISREG(st.st_mode))
    return std::unexpected(
        Error(util::sprintf("p2p: %s is not a regular file", util::quote(path).c_str())));
  auto target = resolveFileTarget(devID);
  if (!target) return std::unexpected(target.error());
  auto tid = newTransferID();
  if (!tid) return std::unexpected(tid.error());
  transport::Peer self;
  {
    std::lock_guard l(mu);
    self.ID = selfID;
    self.Name = selfName;
  }
  const std::int64_t size = st.st_size;
  // Null means a send without a credential, and dialStream is then given a null pointer.
  auto credPtr = cred ? std::make_shared<OutCred>(std::move(*cred)) : nullptr;
  auto h = keep();
  spawn([h, this, ctx, devID, path, name, size, self, progress = std::move(progress),
         t = std::move(*target), id = *tid, credPtr]() {
    std::optional<Error> outcome;
    guarded("send file", [&] {
      auto file = transfer::FileReader::Open(path);
      if (!file) {
        outcome = Error::wrap("p2p: open file", file.error());
        return;
      }
      // The digest is passed to SendFileStream along with the name and size, so the file is read
      // once in full before dialling and a second time while sending.
      auto sum = transfer::SumSHA256(**file);
      if (!sum) {
        outcome = sum.error();
        return;
      }
      // Summing left the reader at the end of the file; without the rewind the second pass would
      // find nothing to send.
      if (auto r = (*file)->Rewind(); !r) {
        outcome = r.error();
        return;
      }
      auto report = wrapProgress(id, t.peer, name, progress, t.progress);
      auto s = h->dialStream(transport::Context{ctx.stopToken()}, *t.node, t.peer, credPtr.get());
      // The secret is needed only for the dial, so it is cleared at once, whether or not the dial
      // succeeded.
      if (credPtr) credPtr->secret.clear();
      if (!s) {
        outcome = s.error();
        (void)(*file)->Close();
        return;
      }
      // The recipient may ask its user first: up to a minute plus a margin for the answer.
      (void)(*s)->SetReadDeadline(transport::Clock::now() + incomingTimeout + cfg.answerMargin);
      IdleReader idle(**file, **s, cfg.sessionIdle);
      if (auto r = transfer::SendFileStream(ctx, **s, name, size, *sum, self, idle, report); !r)
        outcome = r.error();
      (*s)->Close();
      (void)(*file)->Close();
      // The secret is already cleared here, so what is left to record is the credential's class
      // and device.
      if (!outcome && credPtr) recordCredSuccess(devID, *credPtr);
    });
    // Covers the paths that end before the dial, such as a file that cannot be opened.
    if (credPtr) credPtr->secret.clear();
    if (t.done)
      asyncCall([cb = t.done, id, peer = t.peer, name, outcome] { cb(id, peer, name, outcome); });
  });
  return {};
}

Status Hub::SendFilePath(const util::Context& ctx, const std::string& devID,
                         const std::string& path, SendProgress progress) {
  return d_->sendFilePath(ctx, devID, path, std::nullopt, std::move(progress));
}

// Takes the PIN by reference to wipe the caller's own string. That happens before the path and
// peer are checked, so the PIN is gone even when the send is then refused, and a retry needs it
// entered again.
Status Hub::SendFilePathWithPIN(const util::Context& ctx, const std::string& devID,
                                const std::string& path, std::string& pin, SendProgress progress) {
  if (pin.empty()) return std::unexpected(Error("p2p: empty PIN"));
  OutCred c;
  c.secret = SecretBytes::copyOf(util::asBytes(pin));
  c.cls = transport::TrustGuest;
  // The wipe comes before clear(), which by itself only sets the length and leaves the characters
  // in memory.
  util::wipe(pin);
  pin.clear();
  return d_->sendFilePath(ctx, devID, path, std::move(c), std::move(progress));
}

// The secret is looked up before anything else is checked, so a device without a valid one is
// refused before the file is touched.
Status Hub::SendFilePathToSaved(const util::Context& ctx, const std::string& devID,
                                const std::string& path, SendProgress progress) {
  auto reg = Saved();
  if (!reg) return std::unexpected(Error("p2p: saved devices are unavailable"));
  auto secret = reg->SecretFor(devID);
  if (!secret)
    return std::unexpected(
        Error("p2p: the saved device's trust has expired: pair it again or send with a PIN"));
  auto dev = DecodeDeviceID(devID);
  if (!dev) return std::unexpected(dev.error());
  OutCred c;
  c.secret = std::move(*secret);
  c.cls = transport::TrustSavedDevice;
  c.dev = *dev;
  return d_->sendFilePath(ctx, devID, path, std::move(c), std::move(progress));
}

// Sends bytes already in memory, without a credential. Unlike the path version it computes the
// digest on the caller's thread, so a large buffer delays the return.
Status Hub::SendFile(const util::Context& ctx, const std::string& devID, const std::string& name,
                     Bytes data, SendProgress progress) {
  if (name.empty()) return std::unexpected(Error("p2p: empty file name"));
  auto target = d_->resolveFileTarget(devID);
  if (!target) return std::unexpected(target.error());
  auto tid = newTransferID();
  if (!tid) return std::unexpected(tid.error());
  transfer::Digest sum{};
  {
    // A BytesReader only moves forward and cannot be rewound, so this one serves the digest alone
    // and the worker makes a new one that starts at offset 0.
    BytesReader r(data);
    auto s = transfer::SumSHA256(r);
    if (!s) return std::unexpected(s.error());
    sum = *s;
  }
  transport::Peer self;
  self.ID = SelfID();
  self.Name = SelfName();
  // The worker holds the hub through this pointer, so `d` stays valid until the worker is done. It
  // owns `data` too, which its BytesReader only refers to.
  auto h = shared_from_this();
  d_->spawn([h, ctx, name, data = std::move(data), sum, self, progress = std::move(progress),
             t = std::move(*target), id = *tid] {
    auto* d = h->d_.get();
    std::optional<Error> outcome;
    d->guarded("send file", [&] {
      auto s = t.node->DialStream(transport::Context{ctx.stopToken()}, t.peer);
      if (!s) {
        outcome = s.error();
        return;
      }
      (void)(*s)->SetReadDeadline(transport::Clock::now() + incomingTimeout + d->cfg.answerMargin);
      BytesReader r(data);
      IdleReader idle(r, **s, d->cfg.sessionIdle);
      auto report = wrapProgress(id, t.peer, name, progress, t.progress);
      if (auto x = transfer::SendFileStream(ctx, **s, name, static_cast<std::int64_t>(data.size()),
                                            sum, self, idle, report);
          !x)
        outcome = x.error();
      (*s)->Close();
    });
    if (t.done)
      d->asyncCall(
          [cb = t.done, id, peer = t.peer, name, outcome] { cb(id, peer, name, outcome); });
  });
  return {};
}

}  // namespace velmora::peers
