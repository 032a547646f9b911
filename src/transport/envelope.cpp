/*
 * Converts a message envelope to one flat byte string and back. Encode and DecodeEnvelope must
 * agree on the layout: version, kind, 16-byte transfer ID, 8-byte sequence number, 4-byte payload
 * length, then the payload. Encode answers an oversized message with an empty optional, while
 * DecodeEnvelope returns an Error that says which check failed.
 */
#include "transport/internal.hpp"
#include "util/strfmt.hpp"

namespace velmora::transport {

std::optional<Bytes> MessageEnvelope::Encode() const {
  if (headerLen + Payload.size() > MaxMessageLen) return std::nullopt;
  Bytes out;
  out.reserve(headerLen + Payload.size());
  out.push_back(Ver);
  out.push_back(Kind);
  out.insert(out.end(), TransferID.begin(), TransferID.end());
  // Lowest byte first: Seq 0x0102 goes out as 02 01 and six zero bytes.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(Seq >> (8 * i)));
  const auto n = static_cast<std::uint32_t>(Payload.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  out.insert(out.end(), Payload.begin(), Payload.end());
  return out;
}

Result<MessageEnvelope> DecodeEnvelope(ByteView b) {
  if (b.size() < headerLen)
    return std::unexpected(Error(
        util::sprintf("transport: truncated header: %zu bytes, need %zu", b.size(), headerLen)));
  MessageEnvelope e;
  e.Ver = b[0];
  e.Kind = b[1];
  std::copy(b.begin() + 2, b.begin() + 18, e.TransferID.begin());
  for (int i = 0; i < 8; ++i) e.Seq |= std::uint64_t{b[18 + i]} << (8 * i);
  // Held in 64 bits so that adding headerLen cannot wrap, even for a stated length of 0xFFFFFFFF.
  std::uint64_t n = 0;
  for (int i = 0; i < 4; ++i) n |= std::uint64_t{b[26 + i]} << (8 * i);
  if (headerLen + n > MaxMessageLen)
    return std::unexpected(
        Error(util::sprintf("transport: message size %llu exceeds MaxMessageLen=%zu",
                            static_cast<unsigned long long>(headerLen + n), MaxMessageLen)));
  // Cannot underflow, because shorter input was refused above.
  const std::size_t rest = b.size() - headerLen;
  if (n > rest)
    return std::unexpected(
        Error(util::sprintf("transport: payload of %llu bytes runs past the data (%zu)",
                            static_cast<unsigned long long>(n), rest)));
  if (e.Ver != 0)
    return std::unexpected(
        Error(util::sprintf("transport: envelope version %d is not supported", e.Ver)));
  // The input must be exactly one envelope: n = 5 with rest = 7 is refused for 2 extra bytes.
  if (rest > n)
    return std::unexpected(Error(util::sprintf("transport: %llu extra bytes after the payload",
                                               static_cast<unsigned long long>(rest - n))));
  e.Payload.assign(b.begin() + headerLen, b.begin() + static_cast<std::ptrdiff_t>(headerLen + n));
  return e;
}

}  // namespace velmora::transport
