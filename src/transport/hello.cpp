/*
 * Settles the protocol version and capabilities before the handshake proper. The client sends its
 * hello first; the server reads it, answers and only then acts on the outcome, and both sides run
 * the same negotiation on the two hellos. A peer that sends a single version byte instead of a
 * hello is recognised by that first byte and handled as a legacy one. The deadlines come from a
 * process-wide ceiling, and read failures are turned into a few fixed error causes that callers
 * can test for.
 */
#include <algorithm>
#include <atomic>

#include "transport/internal.hpp"
#include "util/strfmt.hpp"

namespace velmora::transport {

const Error& ErrProtocolVersionMismatch() {
  static const Error& e = *new Error("transport: protocol version did not match");
  return e;
}
const Error& ErrProtoHelloMalformed() {
  // Calling ErrProtocolVersionMismatch inside the initializer makes sure the cause exists first,
  // whichever of these functions runs first.
  static const Error& e = *new Error(Error::wrapText(
      ErrProtocolVersionMismatch().text() + ": the protocol version header was not parsed",
      ErrProtocolVersionMismatch()));
  return e;
}
const Error& ErrProtoUnexpectedReply() {
  static const Error& e = *new Error(
      Error::wrapText(ErrProtocolVersionMismatch().text() + ": the peer cannot negotiate a version",
                      ErrProtocolVersionMismatch()));
  return e;
}
const Error& ErrProtoDowngrade() {
  static const Error& e = *new Error(Error::wrapText(
      ErrProtocolVersionMismatch().text() + ": the peer does not support a required capability",
      ErrProtocolVersionMismatch()));
  return e;
}
const Error& errVersionNotReceived() {
  // Deliberately a cause of its own, not a version mismatch: countsAsFailedAuth looks for it to
  // recognise a silent peer.
  static const Error& e = *new Error("transport: the peer did not state its protocol version");
  return e;
}
const Error& errHandshakeAborted() {
  static const Error& e =
      *new Error("transport: the other side dropped the connection before the handshake finished");
  return e;
}

namespace {
Error wrapf(const Error& cause, const std::string& rest) {
  return Error::wrapText(cause.text() + rest, cause);
}
}  // namespace

// The capability bits go out highest byte first, unlike the envelope's integers: 0x0102 becomes 00
// 00 01 02. ParseProtoHello relies on the same order.
std::array<std::uint8_t, 11> ProtoHello::Marshal() const {
  return {'V',
          'L',
          'M',
          'P',
          protoHelloHdrVer,
          Min,
          Max,
          static_cast<std::uint8_t>(Caps >> 24),
          static_cast<std::uint8_t>(Caps >> 16),
          static_cast<std::uint8_t>(Caps >> 8),
          static_cast<std::uint8_t>(Caps)};
}

// With Min at least 1 and not above Max, Max cannot be 0 either.
Status ProtoHello::Valid() const {
  if (Min == 0) return std::unexpected(wrapf(ErrProtoHelloMalformed(), ": lowest dialect is 0"));
  if (Min > Max)
    return std::unexpected(
        wrapf(ErrProtoHelloMalformed(), util::sprintf(": inverted range (%d-%d)", Min, Max)));
  return {};
}

Result<ProtoHello> ParseProtoHello(ByteView b) {
  // Comes first because the fixed indices below need all 11 bytes.
  if (b.size() != protoHelloLen)
    return std::unexpected(
        wrapf(ErrProtoHelloMalformed(),
              util::sprintf(": length %zu, expected %zu", b.size(), protoHelloLen)));
  if (util::asChars(b.first(4)) != protoHelloMagic)
    return std::unexpected(wrapf(ErrProtoHelloMalformed(), ": foreign magic"));
  if (b[4] != protoHelloHdrVer)
    return std::unexpected(wrapf(
        ErrProtoHelloMalformed(),
        util::sprintf(": header format version %d, we only know %d", b[4], protoHelloHdrVer)));
  // The bytes are widened to unsigned before shifting; a plain byte would become a signed int, and
  // a high bit shifted by 24 would not fit it.
  ProtoHello h{b[5], b[6],
               (std::uint32_t{b[7]} << 24) | (std::uint32_t{b[8]} << 16) |
                   (std::uint32_t{b[9]} << 8) | b[10]};
  if (auto v = h.Valid(); !v) return std::unexpected(v.error());
  return h;
}

// For a peer with 3-4 and our 1-2 the text opens with "peer has 3, we have 2", then gives both
// ranges.
Error protoMismatchError(const ProtoHello& peer, const ProtoHello& ours) {
  return wrapf(ErrProtocolVersionMismatch(),
               util::sprintf(" (peer has %d, we have %d): the peer supports %d-%d, we support "
                             "%d-%d. Update the app on both devices",
                             peer.Min, ours.Max, peer.Min, peer.Max, ours.Min, ours.Max));
}

Error protoLegacyError() {
  return wrapf(ErrProtoUnexpectedReply(), ": update the app on both devices");
}

Error protoDowngradeError(std::uint32_t missing) {
  return wrapf(ErrProtoDowngrade(),
               util::sprintf(" (bits 0x%02x). Update the app on the peer device", missing));
}

Error VersionMismatchError(std::uint8_t peer, std::uint8_t own) {
  return wrapf(
      ErrProtocolVersionMismatch(),
      util::sprintf(" (peer has %d, we have %d): update the app on both devices", peer, own));
}

// Picks the highest version both ranges contain: 1-3 against 2-5 gives lo 2, hi 3 and so version
// 3, while 1-2 against 3-4 gives lo 3, hi 2 and fails. The version is tested before the
// capabilities, so a peer that fails both gets the version error.
Result<Negotiated> negotiateWith(const ProtoHello& ours, const ProtoHello& peer,
                                 std::uint32_t required) {
  if (auto v = ours.Valid(); !v) return std::unexpected(v.error());
  if (auto v = peer.Valid(); !v) return std::unexpected(v.error());
  std::uint8_t lo = std::max(ours.Min, peer.Min), hi = std::min(ours.Max, peer.Max);
  if (hi < lo) return std::unexpected(protoMismatchError(peer, ours));
  // Keeps the required bits the peer lacks: required 0b101 against 0b001 leaves 0b100.
  if (std::uint32_t missing = required & ~peer.Caps; missing != 0)
    return std::unexpected(protoDowngradeError(missing));
  return Negotiated{hi, ours.Caps & peer.Caps};
}

Result<Negotiated> Negotiate(const ProtoHello& ours, const ProtoHello& peer) {
  return negotiateWith(ours, peer, CapRequired);
}

namespace {
// Stored as a plain tick count in an atomic, so handshakes on other threads can read it without a
// lock.
std::atomic<Duration::rep> ceiling{handshakeTimeout.count()};
}  // namespace

void SetHandshakeCeiling(Duration d) {
  // Zero or a negative duration restores the default.
  ceiling.store(d > Duration::zero() ? d.count() : handshakeTimeout.count());
}

Duration HandshakeCeiling() {
  return Duration(ceiling.load());
}

// With a ceiling of 10 s, a timeout of 3 s is kept, while 0, a negative value or 60 s gives 10 s.
TimePoint handshakeDeadline(Duration timeout) {
  const Duration most = HandshakeCeiling();
  if (timeout > Duration::zero() && timeout <= most) return Clock::now() + timeout;
  return Clock::now() + most;
}

// Allows 4 s at most: a 10 s timeout gives 4 s here, a 3 s one stays 3 s.
TimePoint versionDeadline(Duration timeout) {
  return std::min(handshakeDeadline(timeout), Clock::now() + versionReadTimeout);
}

// The server sends no refusal for a wrong PIN, so an end of stream may mean just that, and the
// text names it as one possible cause.
Error handshakeReadErr(std::string_view stage, const Error& e) {
  if (net::isEOF(e))
    return wrapf(
        errHandshakeAborted(),
        " (" + std::string(stage) + "): a wrong PIN, an outdated app version, or a network drop");
  return Error::wrapText("transport: channel " + std::string(stage) + ": " + e.text(), e);
}

// Only a timeout in the version step gets the errVersionNotReceived cause; a later stall goes
// straight to handshakeReadErr.
Error versionReadErr(std::string_view stage, const Error& e) {
  if (net::isTimeout(e))
    return wrapf(errVersionNotReceived(),
                 " (" + std::string(stage) + ": " + e.text() +
                     "): the peer did not answer with a protocol version, so its build probably "
                     "has no version marker; update both builds");
  return handshakeReadErr(stage, e);
}

Error protoReadErr(const Error& e) {
  // A malformed hello did arrive, so it keeps its own cause instead of being reported as a failed
  // read.
  if (e.is(ErrProtoHelloMalformed())) return e;
  return versionReadErr("read version", e);
}

Status writeProtoHello(net::Conn& c, const ProtoHello& h) {
  auto b = h.Marshal();
  return c.write(b);
}

// Reads one byte before the other ten, since a legacy peer sends only one and waiting for 11 would
// run into the deadline. The bool in the error tells whether a hello had begun.
std::expected<HelloRead, std::pair<Error, bool>> readProtoHello(net::Conn& c) {
  std::array<std::uint8_t, protoHelloLen> buf{};
  if (auto r = readN(c, std::span(buf).first(1)); !r)
    return std::unexpected(std::pair{r.error(), false});
  // The lone byte becomes a range of one version without capabilities; a 0 is refused later by
  // Valid.
  if (buf[0] != protoHelloMagic[0]) return HelloRead{ProtoHello{buf[0], buf[0], 0}, false};
  if (auto r = readN(c, std::span(buf).subspan(1)); !r)
    return std::unexpected(std::pair{r.error(), true});
  auto h = ParseProtoHello(buf);
  if (!h) return std::unexpected(std::pair{h.error(), true});
  return HelloRead{*h, true};
}

// A peer that sent a hello gets ours even when negotiation failed, so it can work out the mismatch
// itself. A legacy peer gets one byte: the agreed version, or ProtocolVersion if there is none.
Status writeProtoReply(net::Conn& c, bool spoke, const Result<Negotiated>& result) {
  if (spoke) return writeProtoHello(c, ourHello);
  std::uint8_t b = result ? result->Proto : ProtocolVersion;
  return c.write(ByteView(&b, 1));
}

Result<Negotiated> protoStepServer(net::Conn& c, Duration timeout) {
  c.setDeadline(versionDeadline(timeout));
  auto got = readProtoHello(c);
  if (!got) {
    // A peer that began a hello gets ours even so, so it sees a well-formed refusal.
    if (got.error().second) (void)writeProtoHello(c, ourHello);
    return std::unexpected(protoReadErr(got.error().first));
  }
  auto result = negotiateWith(ourHello, got->hello, CapRequired);
  // Sent before the result is examined, so a refused peer still gets an answer.
  if (auto w = writeProtoReply(c, got->spoke, result); !w) return std::unexpected(w.error());
  if (!result) {
    if (got->spoke) return std::unexpected(result.error());
    return std::unexpected(protoLegacyError());
  }
  if (!got->spoke) result->Caps = 0;
  return result;
}

Result<Negotiated> protoStepClient(net::Conn& c, Duration timeout) {
  c.setDeadline(versionDeadline(timeout));
  // The server reads before it writes, so the client has to send first.
  if (auto w = writeProtoHello(c, ourHello); !w)
    return std::unexpected(
        Error::wrapText("transport: channel write version: " + w.error().text(), w.error()));
  auto got = readProtoHello(c);
  if (!got) return std::unexpected(protoReadErr(got.error().first));
  if (!got->spoke) return std::unexpected(protoLegacyError());
  // Taking the larger minimum, the smaller maximum and the common bits gives the same values from
  // either end, so no further message has to confirm the choice.
  return negotiateWith(ourHello, got->hello, CapRequired);
}

// A bound of 0 falls back to the single version: Proto 2, ProtoMin 0 and ProtoMax 3 give 2-3.
ProtoHello peerProtoHello(const Peer& p) {
  std::uint8_t lo = p.ProtoMin != 0 ? p.ProtoMin : p.Proto;
  std::uint8_t hi = p.ProtoMax != 0 ? p.ProtoMax : p.Proto;
  return ProtoHello{lo, hi, p.Caps};
}

Status checkPeerProto(const Peer& p) {
  ProtoHello h = peerProtoHello(p);
  // A missing or inverted range passes, leaving the verdict to the hello exchanged on connection.
  if (h.Min == 0 || h.Max < h.Min) return {};
  if (auto r = negotiateWith(ourHello, h, CapRequired); !r) return std::unexpected(r.error());
  return {};
}

}  // namespace velmora::transport
