#include <pthread.h>

#include "transport/internal.hpp"

namespace velmora::transport {

openPipe::openPipe(net::Conn& conn, ByteView key, std::uint8_t peerRole, std::uint64_t rx)
    : conn_(conn), key_(key), role_(peerRole), rx_(rx), seq_(rx) {
  const unsigned n = pipeWorkers();
  threads_.reserve(n + 1);
  try {
    for (unsigned i = 0; i < n; ++i)
      threads_.emplace_back([this] {
        pthread_setname_np(pthread_self(), "vlm-open");
        openLoop();
      });
    threads_.emplace_back([this] {
      pthread_setname_np(pthread_self(), "vlm-read");
      readLoop();
    });
  } catch (...) {
    // The threads already running wait for work: wake them before they are joined.
    abort();
    threads_.clear();
    throw;
  }
}

openPipe::~openPipe() {
  abort();
  threads_.clear();  // joins
  // Opened messages nobody read, and spare buffers, wipe themselves.
}

void openPipe::giveBack(SecretBytes b) {
  // A bulk reader holds many messages at times (the file receiver up to 16 while the disk
  // stalls) and then hands them back at once; keeping them all means no fresh buffer later.
  constexpr std::size_t maxSpare = 4 * pipeSlots;
  if (b.empty() || b.size() > keptFrame) return;
  std::lock_guard l(m_);
  if (spare_.size() < maxSpare) spare_.push_back(std::move(b));
}

void openPipe::abort() {
  std::lock_guard l(m_);
  aborted_ = true;
  freed_.notify_all();
  read_.notify_all();
  opened_.notify_all();
}

void openPipe::open(slot& s, std::uint64_t counter) const {
  s.openErr.reset();
  const auto ad = sessionAD(role_, counter);
  const ByteView box = ByteView(s.box).first(s.len);
  // Too short to hold a message; the core names what is wrong with it.
  if (box.size() < core::BoxOverhead) {
    if (auto pt = core::OpenSession(key_, ad, box); !pt) s.openErr = Error(pt.error());
    s.out.clear();
    return;
  }
  const ByteView body = box.subspan(core::NonceLen);
  // The chunks of a bulk stream all have one size but the last, so a buffer given back fits.
  if (const std::size_t plain = body.size() - core::TagLen; s.out.size() != plain)
    s.out = SecretBytes(plain);
  if (auto r = core::aeadOpenTo(key_, box.first(core::NonceLen), ad, body, s.out.span()); !r)
    s.openErr = Error(r.error());
}

void openPipe::readLoop() {
  std::unique_lock l(m_);
  for (;;) {
    freed_.wait(l, [&] {
      return aborted_ || (used_ < slots_.size() && (used_ == 0 || bytes_ < readAheadBytes));
    });
    if (aborted_) return;
    // Free until used_ grows: only this thread touches it meanwhile.
    slot& s = slots_[(head_ + used_) % slots_.size()];
    l.unlock();
    // Box framing as a plain read has it: EOF before or right after the length is a clean end,
    // part of a box is an unexpected one. The caller's read deadline applies in next().
    std::optional<Error> err;
    std::array<std::uint8_t, 4> h{};
    std::uint32_t n = 0;
    if (auto r = readN(conn_, h, noDeadline); !r) {
      err = r.error();
    } else if (auto len = boxLength(h, maxBox); !len) {
      err = len.error();
    } else {
      n = *len;
      if (auto b = readGrowing(conn_, s.box, n, noDeadline); !b) err = b.error();
    }
    l.lock();
    s.len = n;
    s.err = std::move(err);
    s.st = s.err ? state::broken : state::read;
    s.seq = seq_++;
    bytes_ += n;
    ++used_;
    read_.notify_one();
    if (&s == &slots_[head_]) opened_.notify_one();
    if (s.st == state::broken) return;
  }
}

void openPipe::openLoop() {
  std::unique_lock l(m_);
  for (;;) {
    slot* s = nullptr;
    read_.wait(l, [&] {
      if (aborted_) return true;
      for (std::size_t i = 0; i < used_ && s == nullptr; ++i) {
        slot& c = slots_[(head_ + i) % slots_.size()];
        if (c.st == state::read) s = &c;
      }
      return s != nullptr;
    });
    if (s == nullptr) return;
    s->st = state::opening;
    s->tried = s->seq - shift_;
    l.unlock();
    open(*s, s->tried);
    l.lock();
    s->st = state::opened;
    if (s == &slots_[head_]) opened_.notify_one();
  }
}

Result<SecretBytes> openPipe::next(TimePoint deadline) {
  std::unique_lock l(m_);
  // The head is opened here when no worker took it yet (see sealPipe::writeLoop).
  auto ready = [&] { return aborted_ || (used_ > 0 && slots_[head_].st != state::opening); };
  if (deadline == noDeadline)
    opened_.wait(l, ready);
  else if (!opened_.wait_until(l, deadline, ready))
    return std::unexpected(conn_.opWrapped("read", net::errTimeout()));
  if (aborted_) return std::unexpected(conn_.opWrapped("read", net::errClosed()));
  slot& s = slots_[head_];
  // The read-ahead has ended; the stream has nothing more to give.
  if (s.st == state::broken) return std::unexpected(*s.err);
  SecretBytes refill;
  if (!spare_.empty()) {
    refill = std::move(spare_.back());
    spare_.pop_back();
  }
  // Opened or about to be: nothing but this call touches the slot until it is handed back below.
  const bool mine = s.st == state::read;
  s.st = state::opening;
  l.unlock();
  if (mine || s.tried != rx_) open(s, rx_);  // also when a box before it failed after a guess
  Result<SecretBytes> r = SecretBytes{};
  if (s.openErr) {
    r = std::unexpected(*s.openErr);
  } else {
    const std::size_t n = s.out.size();
    r = std::move(s.out);
    if (!refill.empty())
      s.out = std::move(refill);
    else if (n <= keptFrame)
      s.out = SecretBytes(n);
  }
  if (s.box.size() > keptFrame) Bytes().swap(s.box);  // ciphertext only
  l.lock();
  if (!refill.empty()) spare_.push_back(std::move(refill));  // a failure took none
  if (r)
    ++rx_;
  else
    ++shift_;
  bytes_ -= s.len;
  s.st = state::free;
  head_ = (head_ + 1) % slots_.size();
  --used_;
  freed_.notify_one();
  return r;
}

}  // namespace velmora::transport
