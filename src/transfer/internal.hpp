// Pieces shared between the package's files, its tests and its fuzz harnesses; not part of the
// package's contract.
#pragma once

#include <openssl/evp.h>

#include <optional>

#include "transfer/transfer.hpp"

namespace velmora::transfer {

// A size for util::sprintf's %lld.
inline long long ll(std::int64_t v) {
  return static_cast<long long>(v);
}

void appendLenString(Bytes& buf, std::string_view s);
struct LenString {
  std::string_view s;
  ByteView rest;
};
[[nodiscard]] Result<LenString> takeLenString(ByteView b, std::size_t maxLen);

[[nodiscard]] Error rejectError(std::string_view reason);
[[nodiscard]] Status writeFrame(transport::Session& s, std::uint8_t kind, ByteView body);

[[nodiscard]] Bytes encodeHead(const IncomingHead& h, std::uint8_t proto);
[[nodiscard]] Result<IncomingHead> decodeHead(ByteView b, std::uint8_t proto);
[[nodiscard]] Bytes encodePair(const transport::Peer& sender, std::uint8_t proto);
[[nodiscard]] Result<transport::Peer> decodePair(ByteView b, std::uint8_t proto);

[[nodiscard]] Bytes encodeVaultOffer(const VaultOffer& o, std::uint8_t proto);
[[nodiscard]] Result<VaultOffer> decodeVaultOffer(ByteView b, std::uint8_t proto);
[[nodiscard]] Status validVaultOffer(const VaultOffer& o);
[[nodiscard]] Status validSecretKey(ByteView key);
[[nodiscard]] Result<ByteView> vaultFrameBody(ByteView body, std::uint8_t proto);
[[nodiscard]] std::string cutReason(std::string_view text);

// Fills buf from r until it is full, the input ends or a read fails; the count comes back with
// the failure, since bytes read before it are still sent.
struct Fill {
  std::size_t n = 0;
  std::optional<Error> err;
};
[[nodiscard]] Fill fillFrom(Reader& r, std::span<std::uint8_t> buf);

// Incremental SHA-256 over OpenSSL's EVP interface.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  [[nodiscard]] bool update(ByteView b);
  [[nodiscard]] std::optional<Digest> finish();

 private:
  EVP_MD_CTX* ctx_;
  bool ok_;
};

}  // namespace velmora::transfer
