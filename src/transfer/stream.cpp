#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "transfer/internal.hpp"
#include "util/strfmt.hpp"

namespace velmora::transfer {
namespace {

void putU64(Bytes& b, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint64_t getU64(ByteView b) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= std::uint64_t{b[i]} << (8 * i);
  return v;
}

std::string kindText(std::uint8_t kind) {
  return util::hexPrefixed(kind);
}

// Writes the chunks to the sink on one helper thread and hashes them on another while the caller
// takes the next ones from the session, so the disk, the digest and the session's opening all
// run at once. A few megabytes may wait, since the disk stalls now and then; a failure surfaces
// at the next hand-off or at drain(). Finished chunks go back to the session to carry later ones.
class WriteBehind {
 public:
  WriteBehind(transport::Session& session, Sink& sink, Sha256& hash)
      : session_(session), sink_(sink), hash_(hash) {
    writer_ = std::jthread([this](std::stop_token st) { run(st, written_, &WriteBehind::write); });
    hasher_ = std::jthread([this](std::stop_token st) { run(st, hashed_, &WriteBehind::digest); });
  }
  ~WriteBehind() {
    writer_.request_stop();
    hasher_.request_stop();
    cv_.notify_all();
  }
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  [[nodiscard]] Status put(Frame f) {
    std::deque<Frame> finished;
    const std::size_t size = f.msg.size();
    {
      std::unique_lock l(m_);
      // Counted in bytes: a peer's frames may be far larger than ours. One frame alone passes.
      cv_.wait(l, [&] {
        takeFinished(finished);
        return err_ || pending_.empty() || pendingBytes_ + size <= maxPendingBytes;
      });
      if (err_) return std::unexpected(*err_);
      pending_.push_back(std::move(f));
      pendingBytes_ += size;
    }
    cv_.notify_all();
    giveBack(finished);
    return {};
  }
  // Waits until every chunk was written and hashed.
  [[nodiscard]] Status drain() {
    std::deque<Frame> finished;
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return written_ == pending_.size() && hashed_ == pending_.size(); });
    takeFinished(finished);
    const std::optional<Error> err = err_;
    l.unlock();
    giveBack(finished);
    if (err) return std::unexpected(*err);
    return {};
  }

 private:
  // 16 of our chunks at most: enough that the digest, the slowest stage, keeps going through the
  // short stalls of writes to the file.
  static constexpr std::size_t maxPendingBytes = std::size_t{16} << 20;

  // Moves the chunks both workers are past into `out`, to be handed back on the caller's thread
  // after the lock is released, never on the hasher's, which is the slowest stage.
  void takeFinished(std::deque<Frame>& out) {
    while (!pending_.empty() && written_ > 0 && hashed_ > 0) {
      pendingBytes_ -= pending_.front().msg.size();
      out.push_back(std::move(pending_.front()));
      pending_.pop_front();
      --written_;
      --hashed_;
    }
  }

  void giveBack(std::deque<Frame>& finished) {
    for (auto& f : finished) session_.GiveBack(std::move(f.msg));
  }

  Status write(ByteView b) {
    if (auto w = sink_.Write(b); !w)
      return std::unexpected(Error::wrap("transfer: write sink", w.error()));
    return {};
  }
  Status digest(ByteView b) {
    if (!hash_.update(b)) return std::unexpected(Error("transfer: sha256: digest failed"));
    return {};
  }

  // `done` counts the queued chunks this worker has finished; a chunk leaves the queue (and is
  // wiped) on the caller's next put or drain once both workers are past it.
  void run(std::stop_token st, std::size_t& done, Status (WriteBehind::*fn)(ByteView)) {
    std::unique_lock l(m_);
    for (;;) {
      cv_.wait(l, st, [&] { return done < pending_.size(); });
      if (done >= pending_.size()) return;          // stopped with nothing left to do
      const ByteView body = pending_[done].body();  // deque elements stay put while others queue
      const bool skip = err_.has_value();
      l.unlock();
      Status r;
      if (!skip) r = (this->*fn)(body);
      l.lock();
      if (!r && !err_) err_ = r.error();
      ++done;
      cv_.notify_all();
    }
  }

  transport::Session& session_;
  Sink& sink_;
  Sha256& hash_;
  std::mutex m_;
  std::condition_variable_any cv_;
  std::deque<Frame> pending_;
  std::size_t pendingBytes_ = 0;  // of the frames in pending_
  std::size_t written_ = 0;
  std::size_t hashed_ = 0;
  std::optional<Error> err_;
  // Last: they start once everything they use exists.
  std::jthread writer_;
  std::jthread hasher_;
};

}  // namespace

Bytes encodeHead(const IncomingHead& h, std::uint8_t proto) {
  Bytes b;
  b.reserve(47 + h.Name.size() + h.SenderID.size() + h.SenderName.size());
  b.push_back(proto);
  appendLenString(b, h.Name);
  putU64(b, static_cast<std::uint64_t>(h.Size));
  b.insert(b.end(), h.SHA256.begin(), h.SHA256.end());
  appendLenString(b, h.SenderID);
  appendLenString(b, h.SenderName);
  return b;
}

Result<IncomingHead> decodeHead(ByteView b, std::uint8_t proto) {
  if (b.empty()) return std::unexpected(Error("transfer: head: empty frame (no version)"));
  if (b[0] != proto) return std::unexpected(transport::VersionMismatchError(b[0], proto));
  IncomingHead h;
  auto name = takeLenString(b.subspan(1), maxStreamNameLen);
  if (!name) return std::unexpected(Error::wrap("transfer: head: name", name.error()));
  if (name->s.empty()) return std::unexpected(Error("transfer: head: empty file name"));
  h.Name = name->s;
  ByteView rest = name->rest;
  if (rest.size() < 40)
    return std::unexpected(Error(
        util::sprintf("transfer: head: truncated (no size/SHA-256): %zu bytes", rest.size())));
  h.Size = static_cast<std::int64_t>(getU64(rest));
  if (h.Size < 0) return std::unexpected(Error("transfer: head: negative size"));
  std::memcpy(h.SHA256.data(), rest.data() + 8, h.SHA256.size());
  rest = rest.subspan(40);
  auto id = takeLenString(rest, maxStreamSenderLen);
  if (!id) return std::unexpected(Error::wrap("transfer: head: senderID", id.error()));
  h.SenderID = id->s;
  auto sender = takeLenString(id->rest, maxStreamSenderLen);
  if (!sender) return std::unexpected(Error::wrap("transfer: head: senderName", sender.error()));
  h.SenderName = sender->s;
  if (!sender->rest.empty())
    return std::unexpected(
        Error(util::sprintf("transfer: head: %zu extra bytes", sender->rest.size())));
  return h;
}

Result<IncomingHead> ParseHead(ByteView body, std::uint8_t proto) {
  return decodeHead(body, proto);
}

Status SendFileStream(const Context&, transport::Session& s, std::string_view name,
                      std::int64_t size, const Digest& sha, const transport::Peer& sender,
                      Reader& r, const Progress& onProgress) {
  if (name.empty()) return std::unexpected(Error("transfer: empty file name"));
  if (name.size() > maxStreamNameLen)
    return std::unexpected(Error(util::sprintf("transfer: file name too long: %zu bytes (max %zu)",
                                               name.size(), maxStreamNameLen)));
  if (sender.ID.size() > maxStreamSenderLen || sender.Name.size() > maxStreamSenderLen)
    return std::unexpected(Error("transfer: sender data is too long"));
  if (size < 0)
    return std::unexpected(Error(util::sprintf("transfer: negative file size: %lld", ll(size))));

  IncomingHead h{std::string(name), size, sha, sender.ID, sender.Name};
  if (auto w = writeFrame(s, frameHead, encodeHead(h, s.Proto())); !w)
    return std::unexpected(Error::wrap("transfer: send head", w.error()));

  auto answer = ReadFrame(s);
  if (!answer)
    return std::unexpected(Error::wrap("transfer: expected accept/reject", answer.error()));
  if (answer->kind == frameReject)
    return std::unexpected(rejectError(util::asChars(answer->body())));
  if (answer->kind != frameAccept)
    return std::unexpected(Error("transfer: unexpected frame " + kindText(answer->kind) +
                                 " instead of accept/reject"));

  // Each chunk is read straight into the buffer the session seals it in, behind its kind byte and
  // on a cache line, where the kernel copies the file's pages in fastest; it is sealed on the
  // session's workers while the next one is read. The end frame below waits for all of them.
  std::int64_t sent = 0;
  for (;;) {
    Fill f;
    auto w = s.PostFilled(1 + streamChunk, 1, [&](std::span<std::uint8_t> room) -> std::size_t {
      f = fillFrom(r, room.subspan(1));
      if (f.n == 0) return 0;
      room[0] = frameData;
      return 1 + f.n;
    });
    if (!w) return std::unexpected(Error::wrap("transfer: send data", w.error()));
    if (f.n > 0) {
      sent += static_cast<std::int64_t>(f.n);
      if (onProgress) onProgress(sent, size);
    }
    if (f.err) return std::unexpected(Error::wrap("transfer: read source", *f.err));
    if (f.n < streamChunk) break;
  }
  if (sent != size)
    return std::unexpected(Error(
        util::sprintf("transfer: the source gave %lld bytes, %lld declared", ll(sent), ll(size))));

  if (auto w = writeFrame(s, frameEnd, {}); !w)
    return std::unexpected(Error::wrap("transfer: send end", w.error()));
  auto last = ReadFrame(s);
  if (!last) return std::unexpected(Error::wrap("transfer: expected ack/err", last.error()));
  switch (last->kind) {
    case frameAck:
      return {};
    case frameReject:
      return std::unexpected(rejectError(util::asChars(last->body())));
    case frameErr:
      return std::unexpected(
          Error("transfer: recipient: " + std::string(util::asChars(last->body()))));
    default:
      return std::unexpected(
          Error("transfer: unexpected frame " + kindText(last->kind) + " instead of ack/err"));
  }
}

Result<IncomingHead> ReceiveStreamWithHead(const Context&, transport::Session& s,
                                           const IncomingHead& head, const OpenSink& open,
                                           const Progress& onProgress) {
  auto opened = open(head);
  if (!opened || *opened == nullptr) {
    const std::string reason = opened ? std::string() : opened.error().text();
    if (auto w = Reject(s, reason); !w)
      return std::unexpected(Error::wrap("transfer: send reject", w.error()));
    return std::unexpected(rejectError(reason));
  }
  std::shared_ptr<Sink> sink = std::move(*opened);
  Sha256 hash;
  std::optional<WriteBehind> helpers;
  try {
    helpers.emplace(s, *sink, hash);
  } catch (const std::system_error&) {
    // No threads to spare: the offer is refused before any data moves.
    sink->Abandon();
    (void)sink->Close();
    const std::string reason = "the receiver is out of resources";
    if (auto w = Reject(s, reason); !w)
      return std::unexpected(Error::wrap("transfer: send reject", w.error()));
    return std::unexpected(rejectError(reason));
  }
  WriteBehind& behind = *helpers;
  // Close exactly once, after the last write ended and before any later failure is reported.
  bool closed = false;
  auto closeSink = [&]() -> Status {
    if (closed) return {};
    closed = true;
    (void)behind.drain();
    return sink->Close();
  };
  auto fail = [&](Error e) -> Result<IncomingHead> {
    if (!closed) sink->Abandon();
    (void)closeSink();
    return std::unexpected(std::move(e));
  };
  // Tells the sender why, best effort, and returns the same text as our error.
  auto report = [&](const std::string& text) -> Result<IncomingHead> {
    if (!closed) sink->Abandon();
    (void)closeSink();
    (void)writeFrame(s, frameErr, util::asBytes(text));
    return std::unexpected(Error("transfer: " + text));
  };

  if (auto w = writeFrame(s, frameAccept, {}); !w)
    return fail(Error::wrap("transfer: send accept", w.error()));
  // The sender answers the accept with a run of large frames: open them ahead on the session's
  // workers while the helpers write and hash the ones before.
  if (auto a = s.ReadAhead(); !a) return fail(Error::wrap("transfer: expected end", a.error()));

  std::int64_t count = 0;
  for (;;) {
    auto f = ReadFrame(s);
    if (!f) return fail(Error::wrap("transfer: expected end", f.error()));
    if (f->kind == frameEnd) break;
    if (f->kind != frameData)
      return fail(
          Error("transfer: unexpected frame " + kindText(f->kind) + " while receiving data"));
    const auto n = static_cast<std::int64_t>(f->body().size());
    // The owner approved this many bytes; a peer must not fill the disk beyond them.
    if (n > head.Size - count)
      return report(util::sprintf("more data than declared: %lld + %lld > %lld", ll(count), ll(n),
                                  ll(head.Size)));
    if (auto w = behind.put(std::move(*f)); !w) return fail(w.error());
    count += n;
    if (onProgress) onProgress(count, head.Size);
  }
  if (auto w = behind.drain(); !w) return fail(w.error());
  if (count != head.Size)
    return report(
        util::sprintf("size mismatch: got %lld, declared %lld", ll(count), ll(head.Size)));
  auto digest = hash.finish();
  if (!digest || !util::constantTimeEqual(*digest, head.SHA256))
    return report("the checksum does not match the one declared in the header");
  if (auto c = closeSink(); !c) {
    (void)writeFrame(s, frameErr, util::asBytes(c.error().text()));
    return std::unexpected(Error::wrap("transfer: close sink", c.error()));
  }
  if (auto w = writeFrame(s, frameAck, {}); !w)
    return std::unexpected(Error::wrap("transfer: send ack", w.error()));
  return head;
}

}  // namespace velmora::transfer
