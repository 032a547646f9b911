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

Result<Digest> SumSHA256(Reader& r) {
  Sha256 h;
  Bytes buf(64 * 1024);
  for (;;) {
    auto n = r.Read(buf);
    if (!n) return std::unexpected(Error::wrap("transfer: sha256", n.error()));
    if (*n == 0) break;
    if (!h.update(std::span(buf).first(*n)))
      return std::unexpected(Error("transfer: sha256: digest failed"));
  }
  auto d = h.finish();
  if (!d) return std::unexpected(Error("transfer: sha256: digest failed"));
  return *d;
}

}  // namespace velmora::transfer
