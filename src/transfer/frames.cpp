#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "transfer/internal.hpp"
#include "util/strfmt.hpp"

namespace velmora::transfer {

const Error& ErrRejected() {
  static const Error& e = *new Error("transfer: cancelled by the recipient");
  return e;
}

const Error& ErrVaultUnsupported() {
  static const Error& e = *new Error("transfer: the peer cannot transfer a vault");
  return e;
}

Error rejectError(std::string_view reason) {
  if (reason.empty()) return ErrRejected();
  return Error::wrapText(ErrRejected().text() + ": " + std::string(reason), ErrRejected());
}

void appendLenString(Bytes& buf, std::string_view s) {
  // Callers keep strings within their limits, so the 16-bit count never truncates in practice.
  const auto n = static_cast<std::uint16_t>(s.size());
  buf.push_back(static_cast<std::uint8_t>(n));
  buf.push_back(static_cast<std::uint8_t>(n >> 8));
  buf.insert(buf.end(), s.begin(), s.end());
}

Result<LenString> takeLenString(ByteView b, std::size_t maxLen) {
  if (b.size() < 2) return std::unexpected(Error("truncated (no length)"));
  const std::size_t n = std::size_t{b[0]} | (std::size_t{b[1]} << 8);
  if (n > maxLen)
    return std::unexpected(Error(util::sprintf("too long: %zu (max %zu)", n, maxLen)));
  if (b.size() < n + 2) return std::unexpected(Error("truncated (no body)"));
  return LenString{util::asChars(b.subspan(2, n)), b.subspan(2 + n)};
}

Status writeFrame(transport::Session& s, std::uint8_t kind, ByteView body) {
  // Wiped on the way out: one of these bodies is the vault's secret key.
  SecretBytes msg(1 + body.size());
  msg[0] = kind;
  std::copy(body.begin(), body.end(), msg.data() + 1);
  return s.Write(msg);
}

Result<Frame> ReadFrame(transport::Session& s) {
  auto m = s.Read();
  if (!m) return std::unexpected(m.error());
  if (m->empty()) return std::unexpected(Error("transfer: empty session frame"));
  Frame f;
  f.kind = (*m)[0];
  f.msg = std::move(*m);
  return f;
}

Status Reject(transport::Session& s, std::string_view reason) {
  return writeFrame(s, frameReject, util::asBytes(reason));
}

Fill fillFrom(Reader& r, std::span<std::uint8_t> buf) {
  Fill f;
  while (f.n < buf.size()) {
    auto got = r.Read(buf.subspan(f.n));
    if (!got) {
      f.err = got.error();
      break;
    }
    if (*got == 0) break;
    f.n += *got;
  }
  return f;
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  ok_ = ctx_ != nullptr && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) == 1;
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(ctx_);
}

bool Sha256::update(ByteView b) {
  ok_ = ok_ && EVP_DigestUpdate(ctx_, b.data(), b.size()) == 1;
  return ok_;
}

std::optional<Digest> Sha256::finish() {
  Digest d{};
  unsigned int n = 0;
  if (!ok_ || EVP_DigestFinal_ex(ctx_, d.data(), &n) != 1 || n != d.size()) return std::nullopt;
  ok_ = false;
  return d;
}

namespace {

// Two large blocks, aligned for the kernel's copy: the next one is read on a helper thread while
// this one hashes the last, so the copy out of the page cache (or the wait for the disk) hides
// behind the digest, the slowest part.
class ReadAheadBlocks {
 public:
  static constexpr std::size_t block = std::size_t{1} << 20;

  explicit ReadAheadBlocks(Reader& r) : r_(r) {
    for (auto& b : bufs_) b = std::make_unique_for_overwrite<Aligned[]>(block / sizeof(Aligned));
    try {
      reader_ = std::jthread([this](std::stop_token st) { run(st); });
    } catch (const std::system_error&) {
      // No thread to spare: each block is read when it is asked for.
    }
  }
  ReadAheadBlocks(const ReadAheadBlocks&) = delete;
  ReadAheadBlocks& operator=(const ReadAheadBlocks&) = delete;
  ~ReadAheadBlocks() {
    reader_.request_stop();
    cv_.notify_all();
  }

  // The next block's bytes, with the failure that ended it; valid until the following call.
  [[nodiscard]] Fill next(ByteView& out) {
    if (!reader_.joinable()) {
      Fill f = fillFrom(r_, std::span(data(0), block));
      out = ByteView(data(0), f.n);
      return f;
    }
    std::unique_lock l(m_);
    if (taken_ > 0) {
      --ready_;  // the block handed out last time is free again
      cv_.notify_all();
    }
    cv_.wait(l, [&] { return ready_ > 0; });
    const std::size_t i = taken_++ % 2;
    out = ByteView(data(i), fills_[i].n);
    return fills_[i];
  }

 private:
  struct alignas(4096) Aligned {
    std::uint8_t b[4096];
  };
  std::uint8_t* data(std::size_t i) { return bufs_[i][0].b; }

  void run(std::stop_token st) {
    for (std::size_t n = 0;; ++n) {
      {
        std::unique_lock l(m_);
        if (!cv_.wait(l, st, [&] { return ready_ < 2; })) return;
      }
      const std::size_t i = n % 2;
      Fill f = fillFrom(r_, std::span(data(i), block));
      const bool last = f.err || f.n < block;
      {
        std::lock_guard l(m_);
        fills_[i] = std::move(f);
        ++ready_;
      }
      cv_.notify_all();
      if (last) return;
    }
  }

  Reader& r_;
  std::unique_ptr<Aligned[]> bufs_[2];
  Fill fills_[2];
  std::mutex m_;
  std::condition_variable_any cv_;
  std::size_t ready_ = 0;  // blocks filled and not yet given back
  std::size_t taken_ = 0;  // blocks handed out so far
  std::jthread reader_;    // last: starts once the rest exists
};

}  // namespace

Result<Digest> SumSHA256(Reader& r) {
  Sha256 h;
  std::optional<ReadAheadBlocks> blocks;
  try {
    blocks.emplace(r);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error("transfer: sha256: out of memory"));
  }
  for (;;) {
    ByteView b;
    const Fill f = blocks->next(b);
    if (!h.update(b)) return std::unexpected(Error("transfer: sha256: digest failed"));
    if (f.err) return std::unexpected(Error::wrap("transfer: sha256", *f.err));
    if (f.n < ReadAheadBlocks::block) break;
  }
  auto d = h.finish();
  if (!d) return std::unexpected(Error("transfer: sha256: digest failed"));
  return *d;
}

}  // namespace velmora::transfer
