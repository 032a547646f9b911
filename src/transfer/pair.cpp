/*
 * Pairs two devices over an open session: PairStream sends one frame naming the sender and blocks
 * for the answer, while ReceivePair decodes the body of that frame, asks its callback and answers
 * accept or reject. encodePair and decodePair fix the body layout both ends share: version byte,
 * ID, name. Neither side keeps anything between calls, and the caller of ReceivePair has already
 * read the frame.
 */
#include "transfer/internal.hpp"
#include "util/strfmt.hpp"

namespace velmora::transfer {

Bytes encodePair(const transport::Peer& sender, std::uint8_t proto) {
  Bytes b;
  // Five bytes cover the version and two bytes of length for each string: a 36-byte ID and a
  // 6-byte name reserve 47.
  b.reserve(5 + sender.ID.size() + sender.Name.size());
  b.push_back(proto);
  appendLenString(b, sender.ID);
  appendLenString(b, sender.Name);
  return b;
}

Result<transport::Peer> decodePair(ByteView b, std::uint8_t proto) {
  if (b.empty()) return std::unexpected(Error("transfer: pair: empty frame (no version)"));
  if (b[0] != proto) return std::unexpected(transport::VersionMismatchError(b[0], proto));
  auto id = takeLenString(b.subspan(1), maxStreamSenderLen);
  if (!id) return std::unexpected(Error::wrap("transfer: pair: senderID", id.error()));
  auto name = takeLenString(id->rest, maxStreamSenderLen);
  if (!name) return std::unexpected(Error::wrap("transfer: pair: senderName", name.error()));
  // Both ends must agree on the whole layout, so leftover bytes fail the frame instead of being
  // ignored.
  if (!name->rest.empty())
    return std::unexpected(
        Error(util::sprintf("transfer: pair: %zu extra bytes", name->rest.size())));
  transport::Peer p;
  p.ID = id->s;
  p.Name = name->s;
  return p;
}

Status PairStream(const Context& ctx, transport::Session& s, const transport::Peer& sender) {
  // decodePair enforces the same limits, so an oversized ID or name fails here before anything is
  // sent.
  if (sender.ID.size() > maxStreamSenderLen || sender.Name.size() > maxStreamSenderLen)
    return std::unexpected(Error("transfer: sender data is too long"));
  const auto deadline = ctx.deadline();
  const bool bounded = deadline.has_value();
  if (bounded) (void)s.SetReadDeadline(*deadline);
  // Lifts the deadline on each return path below, so it cannot cut off later reads on the session;
  // without a context deadline the session's setting is left alone.
  struct ClearDeadline {
    transport::Session& s;
    bool on;
    ~ClearDeadline() {
      if (on) (void)s.SetReadDeadline(transport::noDeadline);
    }
  } clear{s, bounded};

  if (auto w = writeFrame(s, framePair, encodePair(sender, s.Proto())); !w)
    return std::unexpected(Error::wrap("transfer: send pair", w.error()));
  auto answer = ReadFrame(s);
  if (!answer)
    return std::unexpected(Error::wrap("transfer: expected accept/reject", answer.error()));
  if (answer->kind == frameAccept) return {};
  if (answer->kind == frameReject)
    return std::unexpected(rejectError(util::asChars(answer->body())));
  return std::unexpected(Error("transfer: unexpected frame " + util::hexPrefixed(answer->kind) +
                               " instead of accept/reject"));
}

Status ReceivePair(transport::Session& s, ByteView body,
                   const std::function<Status(const transport::Peer&)>& approve) {
  static constexpr std::string_view notPairOnly =
      "the peer did not negotiate a pairing-only session";
  if ((s.Caps() & transport::CapPairOnly) == 0) {
    (void)Reject(s, notPairOnly);
    return std::unexpected(Error("transfer: " + std::string(notPairOnly)));
  }
  auto peer = decodePair(body, s.Proto());
  if (!peer) {
    (void)Reject(s, peer.error().text());
    return std::unexpected(peer.error());
  }
  // An empty callback lets through any request that decodes.
  if (approve) {
    if (auto ok = approve(*peer); !ok) {
      (void)Reject(s, ok.error().text());
      return std::unexpected(rejectError(ok.error().text()));
    }
  }
  if (auto w = writeFrame(s, frameAccept, {}); !w)
    return std::unexpected(Error::wrap("transfer: send accept", w.error()));
  return {};
}

}  // namespace velmora::transfer
