#include <pthread.h>

#include <algorithm>

#include "transport/internal.hpp"

namespace velmora::transport {

std::array<std::uint8_t, 9> sessionAD(std::uint8_t role, std::uint64_t counter) {
  std::array<std::uint8_t, 9> a{role};
  for (int i = 0; i < 8; ++i) a[1 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
  return a;
}

void putBoxLength(std::uint8_t* p, std::uint32_t n) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(n >> (8 * i));
}

unsigned pipeWorkers() {
  // The writer seals, and the caller of Read opens, whatever the workers have not taken up, so
  // two workers keep a side at loopback speed; more only crowd a busy machine.
  const unsigned hw = std::thread::hardware_concurrency();
  return std::clamp(hw / 4, 1u, 2u);
}

sealPipe::sealPipe(net::Conn& conn, ByteView key, std::uint8_t role)
    : conn_(conn), key_(key), role_(role) {
  const unsigned n = pipeWorkers();
  threads_.reserve(n + 1);
  try {
    for (unsigned i = 0; i < n; ++i)
      threads_.emplace_back([this] {
        pthread_setname_np(pthread_self(), "vlm-seal");
        sealLoop();
      });
    threads_.emplace_back([this] {
      pthread_setname_np(pthread_self(), "vlm-write");
      writeLoop();
    });
  } catch (...) {
    // The threads already running wait for work: wake them before they are joined.
    abort();
    threads_.clear();
    throw;
  }
}

sealPipe::~sealPipe() {
  abort();
  threads_.clear();  // joins
  // Slots that were never sealed still hold plaintext; the rest hold ciphertext.
  for (auto& s : slots_) util::wipe(s.frame);
}

void sealPipe::wakeAll() {
  queued_.notify_all();
  sealed_.notify_all();
  freed_.notify_all();
}

void sealPipe::abort() {
  std::lock_guard l(m_);
  aborted_ = true;
  wakeAll();
}

void sealPipe::fail(Error e) {
  if (!err_) err_ = std::move(e);
  wakeAll();
}

Status sealPipe::post(ByteView payload, std::uint64_t counter) {
  return place(payload.size(), 0, counter, [&](slot& s, bool handOff) -> Result<bool> {
    // With a worker idle the message is copied and left to it; with all of them busy, sealing it
    // here costs this thread less than waiting for room, and saves the copy.
    if (handOff) {
      std::copy(payload.begin(), payload.end(), s.frame.begin() + s.off + 4 + core::NonceLen);
    } else if (auto r = seal(s, payload); !r) {
      return std::unexpected(r.error());
    }
    return true;  // an empty message too
  });
}

Status sealPipe::postFilled(std::size_t max, std::size_t lineAt, std::uint64_t counter,
                            const Session::Filler& fill, bool& posted) {
  posted = false;
  return place(max, lineAt, counter, [&](slot& s, bool handOff) -> Result<bool> {
    const std::size_t n = fill(std::span(s.frame.data() + s.off + 4 + core::NonceLen, max));
    if (n > max) return std::unexpected(Error("transport: a message overran its room"));
    if (n == 0) return false;
    s.len = 4 + core::NonceLen + n + core::TagLen;
    // Sealed in place, here when every worker is busy.
    if (!handOff)
      if (auto r = seal(s); !r) return std::unexpected(r.error());
    posted = true;
    return true;
  });
}

Status sealPipe::place(std::size_t max, std::size_t lineAt, std::uint64_t counter,
                       const std::function<Result<bool>(slot&, bool)>& put) {
  std::unique_lock l(m_);
  freed_.wait(l, [&] { return used_ < slots_.size() || err_ || aborted_; });
  if (err_) return std::unexpected(*err_);
  if (aborted_) return std::unexpected(errSessionClosed());
  const bool handOff = idle_ > waiting_;
  // The slot after the last one in use: no worker or writer looks at it until used_ grows.
  slot& s = slots_[(head_ + used_) % slots_.size()];
  l.unlock();
  s.len = 4 + core::NonceLen + max + core::TagLen;
  s.counter = counter;
  // Room to shift the frame so that byte lineAt of the payload starts a cache line, where the
  // kernel copies into fastest.
  if (s.frame.size() < s.len + line) s.frame.resize(s.len + line);
  const auto at = reinterpret_cast<std::uintptr_t>(s.frame.data()) + 4 + core::NonceLen + lineAt;
  s.off = (line - at % line) % line;
  auto filled = put(s, handOff);
  l.lock();
  if (!filled) {
    fail(filled.error());
    return std::unexpected(*err_);
  }
  if (!*filled) return {};  // nothing to send: the slot stays free
  s.st = handOff ? state::queued : state::sealed;
  ++used_;
  if (handOff) {
    ++waiting_;
    queued_.notify_one();
  }
  if (&s == &slots_[head_]) sealed_.notify_one();
  return {};
}

Status sealPipe::flush() {
  std::unique_lock l(m_);
  freed_.wait(l, [&] { return used_ == 0 || err_ || aborted_; });
  if (err_) return std::unexpected(*err_);
  if (used_ != 0) return std::unexpected(errSessionClosed());
  return {};
}

Status sealPipe::seal(slot& s, std::optional<ByteView> from) const {
  auto nonce = core::randomNonce();
  if (!nonce) return std::unexpected(Error(nonce.error()));
  const std::size_t plain = s.len - 4 - core::NonceLen - core::TagLen;
  std::uint8_t* frame = s.frame.data() + s.off;
  putBoxLength(frame, static_cast<std::uint32_t>(s.len - 4));
  std::copy(nonce->begin(), nonce->end(), frame + 4);
  const auto ad = sessionAD(role_, s.counter);
  std::uint8_t* body = frame + 4 + core::NonceLen;
  if (auto r = core::aeadSealTo(key_, *nonce, ad, from ? *from : ByteView(body, plain),
                                std::span(body, plain + core::TagLen));
      !r)
    return std::unexpected(Error(r.error()));
  return {};
}

void sealPipe::sealLoop() {
  std::unique_lock l(m_);
  for (;;) {
    slot* s = nullptr;
    ++idle_;
    queued_.wait(l, [&] {
      if (aborted_ || err_) return true;
      for (std::size_t i = 0; i < used_ && s == nullptr; ++i) {
        slot& c = slots_[(head_ + i) % slots_.size()];
        if (c.st == state::queued) s = &c;
      }
      return s != nullptr;
    });
    --idle_;
    if (s == nullptr) return;
    s->st = state::sealing;
    --waiting_;
    l.unlock();
    auto r = seal(*s);
    l.lock();
    s->st = state::sealed;
    if (!r) fail(r.error());
    if (s == &slots_[head_]) sealed_.notify_one();
  }
}

void sealPipe::writeLoop() {
  std::unique_lock l(m_);
  for (;;) {
    // The head is sealed here when no worker took it yet: on a busy machine the workers may be
    // slow to wake, and the socket should not wait for them.
    sealed_.wait(l, [&] {
      return aborted_ || err_ ||
             (used_ > 0 &&
              (slots_[head_].st == state::sealed || slots_[head_].st == state::queued));
    });
    if (aborted_ || err_) return;
    slot& s = slots_[head_];
    if (s.st == state::queued) {
      s.st = state::sealing;
      --waiting_;
      l.unlock();
      auto r = seal(s);
      l.lock();
      s.st = state::sealed;
      if (!r) {
        fail(r.error());
        return;
      }
      if (aborted_) return;
    }
    l.unlock();
    auto w = conn_.write(ByteView(s.frame).subspan(s.off, s.len));
    // Ciphertext only from here on, so a large buffer is simply let go.
    if (w && s.frame.size() > keptFrame) Bytes().swap(s.frame);
    l.lock();
    if (!w) {
      fail(w.error());
      return;
    }
    s.st = state::free;
    head_ = (head_ + 1) % slots_.size();
    --used_;
    freed_.notify_one();
  }
}

}  // namespace velmora::transport
