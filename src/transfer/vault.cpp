/*
 * Hands a whole vault from one device to another. TakeVault asks for it and receives it into a
 * sink while ServeVault answers on the other end of the session, in a fixed order of frames:
 * request, offer, accept, secret key, data, end, ack. The helpers above them check what arrives
 * and what is about to go out, so both ends apply the same limits. Each end hashes the data as it
 * passes and compares the result with the digest in the offer: the giver before it sends the end
 * frame, the taker before it closes the sink and calls apply.
 */
#include <cstring>

#include "core/secret_key.hpp"
#include "transfer/internal.hpp"
#include "util/strfmt.hpp"

namespace velmora::transfer {
namespace {

std::string unexpectedFrame(std::uint8_t kind, std::string_view where) {
  return "transfer: unexpected frame " + util::hexPrefixed(kind) + " " + std::string(where);
}

Error peerSaid(std::string_view who, ByteView body) {
  return Error("transfer: " + std::string(who) + ": " + std::string(util::asChars(body)));
}

// Reports the giver's own failure to the taker; the write's result does not matter since the
// exchange ends either way.
void vaultFail(transport::Session& s, const Error& err) {
  (void)writeFrame(s, frameVaultErr, util::asBytes(cutReason(err.text())));
}

}  // namespace

// Shortens text to at most 200 bytes without splitting a UTF-8 character. text[cut] is the first
// byte dropped; while it is a continuation byte, the cut lies inside a character and moves back.
// With a three-byte character at bytes 199 to 201, the cut goes from 200 to 199 and the whole
// character is left out.
std::string cutReason(std::string_view text) {
  if (text.size() <= maxVaultErrLen) return std::string(text);
  std::size_t cut = maxVaultErrLen;
  while (cut > 0 && (static_cast<std::uint8_t>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut));
}

// ServeVault runs this on its own offer before sending it and decodeVaultOffer on the one
// received, so both ends hold to one set of rules. The size must be 1 to 67117068 bytes, so an
// empty copy is refused.
Status validVaultOffer(const VaultOffer& o) {
  if (o.Name.empty())
    return std::unexpected(Error("transfer: vault transfer without a device name"));
  if (o.Name.size() > maxVaultNameLen)
    return std::unexpected(Error(util::sprintf(
        "transfer: device name too long: %zu bytes (max %zu)", o.Name.size(), maxVaultNameLen)));
  if (o.Size < 1 || o.Size > maxVaultCopyLen)
    return std::unexpected(
        Error(util::sprintf("transfer: vault copy size %lld outside the allowed range (1..%lld)",
                            ll(o.Size), ll(maxVaultCopyLen))));
  if (o.Version == 0)
    return std::unexpected(Error("transfer: vault transfer without a format version"));
  return {};
}

// An empty key is valid and means the vault comes without one; the key frame is still sent, with
// an empty body. Both ends check, so text that does not parse is stopped before the giver sends it
// and before the taker's apply sees it.
Status validSecretKey(ByteView key) {
  if (key.empty()) return {};
  if (key.size() > maxVaultSecretKeyLen)
    return std::unexpected(Error(util::sprintf("transfer: secret key too long: %zu bytes (max %zu)",
                                               key.size(), maxVaultSecretKeyLen)));
  // The parsed key is only a check here; SecretBytes wipes it on the way out.
  auto parsed = core::DecodeSecretKey(util::asChars(key));
  if (!parsed)
    return std::unexpected(
        Error::wrap("transfer: the secret key was not parsed", util::Error(parsed.error())));
  return {};
}

// Strips the version byte that starts the request and offer bodies. The result is a view into the
// same bytes, so the frame they came from must outlive it.
Result<ByteView> vaultFrameBody(ByteView body, std::uint8_t proto) {
  if (body.empty())
    return std::unexpected(Error("transfer: the vault transfer frame is empty (no version)"));
  if (body[0] != proto) return std::unexpected(transport::VersionMismatchError(body[0], proto));
  return body.subspan(1);
}

// Layout after the version byte, integers low byte first: vault ID at 0, format version at 16,
// size at 20, SHA-256 at 28, name at 60. decodeVaultOffer reads at these fixed offsets, so a
// change here needs the same change there.
Bytes encodeVaultOffer(const VaultOffer& o, std::uint8_t proto) {
  Bytes b;
  b.reserve(63 + o.Name.size());
  b.push_back(proto);
  b.insert(b.end(), o.VaultID.begin(), o.VaultID.end());
  // Version 258, for example, goes out as the bytes 2, 1, 0, 0.
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(o.Version >> (8 * i)));
  const auto size = static_cast<std::uint64_t>(o.Size);
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
  b.insert(b.end(), o.SHA256.begin(), o.SHA256.end());
  appendLenString(b, o.Name);
  return b;
}

Result<VaultOffer> decodeVaultOffer(ByteView b, std::uint8_t proto) {
  auto body = vaultFrameBody(b, proto);
  if (!body) return std::unexpected(body.error());
  const ByteView p = *body;
  // The fixed fields before the name take 16 + 4 + 8 + 32 = 60 bytes; this check keeps the reads
  // below inside the body.
  if (p.size() < 60)
    return std::unexpected(Error(util::sprintf("transfer: offer truncated: %zu bytes", p.size())));
  VaultOffer o;
  std::memcpy(o.VaultID.data(), p.data(), o.VaultID.size());
  for (int i = 0; i < 4; ++i) o.Version |= std::uint32_t{p[16 + i]} << (8 * i);
  std::uint64_t size = 0;
  for (int i = 0; i < 8; ++i) size |= std::uint64_t{p[20 + i]} << (8 * i);
  o.Size = static_cast<std::int64_t>(size);
  std::memcpy(o.SHA256.data(), p.data() + 28, o.SHA256.size());
  auto name = takeLenString(p.subspan(60), maxVaultNameLen);
  if (!name) return std::unexpected(Error::wrap("transfer: offer: device name", name.error()));
  o.Name = name->s;
  if (!name->rest.empty())
    return std::unexpected(
        Error(util::sprintf("transfer: offer: %zu extra bytes", name->rest.size())));
  // Unsigned, so a negative size is caught here too.
  if (size > static_cast<std::uint64_t>(maxVaultCopyLen))
    return std::unexpected(
        Error(util::sprintf("transfer: offer: vault copy size %lld is above the ceiling %lld",
                            ll(o.Size), ll(maxVaultCopyLen))));
  // Catches what the ceiling above lets through: a zero size, a zero version and an empty name.
  if (auto v = validVaultOffer(o); !v) return std::unexpected(v.error());
  return o;
}

Result<VaultOffer> TakeVault(const Context& ctx, transport::Session& s, std::string_view name,
                             const OpenVaultSink& open, const ApplyVault& apply,
                             const Progress& onProgress) {
  if ((s.Caps() & transport::CapVaultTransfer) == 0) return std::unexpected(ErrVaultUnsupported());
  if (name.size() > maxVaultNameLen)
    return std::unexpected(Error(util::sprintf(
        "transfer: device name too long: %zu bytes (max %zu)", name.size(), maxVaultNameLen)));
  // The braces make a list of one byte, the protocol version; with parentheses the value would be
  // taken as a length.
  Bytes req{s.Proto()};
  appendLenString(req, name);
  if (auto w = writeFrame(s, frameVaultReq, req); !w)
    return std::unexpected(Error::wrap("transfer: send req", w.error()));

  auto f = ReadFrame(s);
  if (!f) return std::unexpected(Error::wrap("transfer: expected offer", f.error()));
  if (f->kind != frameVaultOffer)
    return std::unexpected(Error(unexpectedFrame(f->kind, "instead of offer")));
  auto offer = decodeVaultOffer(f->body(), s.Proto());
  if (!offer) return std::unexpected(offer.error());

  auto opened = open(*offer);
  // A null sink declines with an empty reason, an error declines with its text. The giver gets the
  // same reason that the caller sees in the returned error.
  if (!opened || *opened == nullptr) {
    const std::string reason = opened ? std::string() : opened.error().text();
    (void)writeFrame(s, frameVaultDecline, util::asBytes(reason));
    return std::unexpected(rejectError(reason));
  }
  std::shared_ptr<Sink> sink = std::move(*opened);
  bool closed = false;
  // The flag is set before Close runs, so a Close that fails is not tried again by fail or report.
  auto closeSink = [&]() -> Status {
    if (closed) return {};
    closed = true;
    return sink->Close();
  };
  auto fail = [&](Error e) -> Result<VaultOffer> {
    (void)closeSink();
    return std::unexpected(std::move(e));
  };
  // Unlike fail, this also sends the reason to the giver, which looks for an answer once it has
  // sent its end frame.
  auto report = [&](const std::string& text) -> Result<VaultOffer> {
    (void)closeSink();
    (void)writeFrame(s, frameVaultErr, util::asBytes(text));
    return std::unexpected(Error("transfer: " + text));
  };

  if (auto w = writeFrame(s, frameVaultAccept, {}); !w) {
    // A giver that declined and hung up at once can break the pipe before its decline is read;
    // the decline still waits in the receive buffer and is the real answer. The read is bounded,
    // since a write can also fail on a connection that is still open.
    (void)s.SetReadDeadline(transport::Clock::now() + std::chrono::seconds(2));
    if (auto d = ReadFrame(s); d && d->kind == frameVaultDecline)
      return fail(rejectError(util::asChars(d->body())));
    return fail(Error::wrap("transfer: send accept", w.error()));
  }

  auto k = ReadFrame(s);
  if (!k) return fail(Error::wrap("transfer: expected the secret key", k.error()));
  // ServeVault sends the offer before it asks its approve callback, so a decline can cross with
  // our accept and turn up here in place of the key.
  if (k->kind == frameVaultDecline) return fail(rejectError(util::asChars(k->body())));
  if (k->kind != frameVaultKey)
    return fail(Error(unexpectedFrame(k->kind, "instead of the secret key")));
  if (auto v = validSecretKey(k->body()); !v) return fail(v.error());
  // A separate buffer without the kind byte, which apply may move out of.
  SecretBytes key = SecretBytes::copyOf(k->body());

  Sha256 hash;
  std::int64_t count = 0;
  for (;;) {
    // Checked once per frame, so a cancelled context is noticed here only after the current read
    // has returned.
    if (auto done = ctx.err()) return fail(*done);
    auto d = ReadFrame(s);
    if (!d) return fail(Error::wrap("transfer: expected vault data", d.error()));
    if (d->kind == frameVaultEnd) break;
    if (d->kind == frameVaultErr) return fail(peerSaid("sender", d->body()));
    if (d->kind != frameVaultData)
      return fail(Error(unexpectedFrame(d->kind, "while receiving data")));
    const ByteView body = d->body();
    const auto n = static_cast<std::int64_t>(body.size());
    // Subtracting keeps the sum from overflowing, since count never exceeds the declared size.
    // With 1500000 declared and 1048576 received, 451424 bytes may still come; a frame of 451425
    // is reported and none of it is written.
    if (n > offer->Size - count)
      return report(util::sprintf("more data than declared: %lld + %lld > %lld", ll(count), ll(n),
                                  ll(offer->Size)));
    // Data reaches the sink before its digest is known, so what the sink holds stays unverified
    // until the comparison after the loop.
    if (auto w = sink->Write(body); !w) return fail(Error::wrap("transfer: write sink", w.error()));
    if (!hash.update(body)) return fail(Error("transfer: sha256: digest failed"));
    count += n;
    if (onProgress) onProgress(count, offer->Size);
  }
  if (count != offer->Size)
    return report(
        util::sprintf("size mismatch: got %lld, declared %lld", ll(count), ll(offer->Size)));
  auto digest = hash.finish();
  if (!digest || !util::constantTimeEqual(*digest, offer->SHA256))
    return report("the checksum does not match the one declared in the offer");
  // Closing comes before the ack because a sink may fail only at this point, and the giver must
  // then get an error frame instead.
  if (auto c = closeSink(); !c) {
    (void)writeFrame(s, frameVaultErr, util::asBytes(c.error().text()));
    return std::unexpected(Error::wrap("transfer: close sink", c.error()));
  }
  // The giver treats the ack as success, so it is held back until apply has returned; a failure
  // there is sent as an error frame.
  if (apply) {
    if (auto a = apply(*offer, key); !a) {
      (void)writeFrame(s, frameVaultErr, util::asBytes(a.error().text()));
      return std::unexpected(a.error());
    }
  }
  if (auto w = writeFrame(s, frameVaultAck, {}); !w)
    return std::unexpected(Error::wrap("transfer: send ack", w.error()));
  return *offer;
}

Status ServeVault(const Context& ctx, transport::Session& s, const VaultSource& src,
                  const std::function<Status(const VaultOffer&, std::string_view)>& approve,
                  const Progress& onProgress) {
  if ((s.Caps() & transport::CapVaultTransfer) == 0) return std::unexpected(ErrVaultUnsupported());
  if (!src.Open) return std::unexpected(Error("transfer: vault transfer without a data source"));
  const VaultOffer& offer = src.Offer;
  // The giver's own offer and key are checked before the first read, so a bad source ends the call
  // before the secret key or any data can leave.
  if (auto v = validVaultOffer(offer); !v) return v;
  if (auto v = validSecretKey(src.SecretKey); !v) return v;

  auto f = ReadFrame(s);
  if (!f)
    return std::unexpected(Error::wrap("transfer: expected a vault transfer request", f.error()));
  if (f->kind != frameVaultReq)
    return std::unexpected(Error(unexpectedFrame(f->kind, "instead of a vault transfer request")));
  auto body = vaultFrameBody(f->body(), s.Proto());
  if (!body) return std::unexpected(body.error());
  auto requester = takeLenString(*body, maxVaultNameLen);
  if (!requester)
    return std::unexpected(Error::wrap("transfer: request: device name", requester.error()));
  if (!requester->rest.empty())
    return std::unexpected(
        Error(util::sprintf("transfer: request: %zu extra bytes", requester->rest.size())));
  const std::string requesterName(requester->s);

  if (auto w = writeFrame(s, frameVaultOffer, encodeVaultOffer(offer, s.Proto())); !w)
    return std::unexpected(Error::wrap("transfer: send offer", w.error()));
  // The offer is already out, so the taker can open its sink and accept while approve is still
  // deciding. Its accept then waits in the session until the read below. An empty callback
  // approves.
  if (approve) {
    if (auto a = approve(offer, requesterName); !a) {
      (void)writeFrame(s, frameVaultDecline, util::asBytes(a.error().text()));
      return std::unexpected(rejectError(a.error().text()));
    }
  }
  auto answer = ReadFrame(s);
  if (!answer)
    return std::unexpected(Error::wrap("transfer: expected accept/decline", answer.error()));
  if (answer->kind == frameVaultDecline)
    return std::unexpected(rejectError(util::asChars(answer->body())));
  if (answer->kind == frameVaultErr) return std::unexpected(peerSaid("receiver", answer->body()));
  if (answer->kind != frameVaultAccept)
    return std::unexpected(Error(unexpectedFrame(answer->kind, "instead of accept/decline")));

  // Sent only after both sides agreed. The frame goes out even when the key is empty, because the
  // taker insists on a key frame before any data.
  if (auto w = writeFrame(s, frameVaultKey, src.SecretKey); !w)
    return std::unexpected(Error::wrap("transfer: send secret key", w.error()));

  // Opened this late so that a refused transfer never touches the source. From here on the taker
  // is reading data frames, so a local failure is sent to it as an error frame.
  auto opened = src.Open();
  if (!opened || *opened == nullptr) {
    const Error e = opened ? Error("no reader") : opened.error();
    vaultFail(s, e);
    return std::unexpected(Error::wrap("transfer: cannot open the vault copy", e));
  }
  // Declared after opened and therefore destroyed first: Close runs while the reader still exists,
  // on each return below.
  struct CloseOnReturn {
    ReadCloser& r;
    ~CloseOnReturn() { (void)r.Close(); }
  } closer{**opened};
  Reader& reader = **opened;

  Sha256 hash;
  // The kind byte stays at the front and each fill lands behind it, so a chunk goes out as one
  // message without being copied together. A fill of 10 bytes sends 11.
  Bytes buf(1 + streamChunk);
  buf[0] = frameVaultData;
  std::int64_t sent = 0;
  for (;;) {
    if (auto done = ctx.err()) {
      vaultFail(s, *done);
      return std::unexpected(*done);
    }
    auto fill = fillFrom(reader, std::span(buf).subspan(1));
    // Bytes that arrived together with a read error are still hashed and sent; the error is
    // handled after them.
    if (fill.n > 0) {
      const auto chunk = std::span(buf).subspan(1, fill.n);
      if (!hash.update(chunk)) {
        const Error e("digest failed");
        vaultFail(s, e);
        return std::unexpected(Error::wrap("transfer: sha256", e));
      }
      if (auto w = s.Write(std::span(buf).first(1 + fill.n)); !w)
        return std::unexpected(Error::wrap("transfer: send data", w.error()));
      sent += static_cast<std::int64_t>(fill.n);
      if (onProgress) onProgress(sent, offer.Size);
    }
    if (fill.err) {
      vaultFail(s, *fill.err);
      return std::unexpected(Error::wrap("transfer: read source", *fill.err));
    }
    // A short fill marks the end of the source. A copy of exactly 2097152 bytes takes two full
    // fills and a third of zero bytes, which sends nothing and ends the loop.
    if (fill.n < streamChunk) break;
  }
  // Both this check and the digest come before the end frame, so a source that no longer matches
  // its offer ends in an error frame and the taker never gets as far as apply.
  if (sent != offer.Size) {
    const Error e(util::sprintf("transfer: the source gave %lld bytes, %lld declared", ll(sent),
                                ll(offer.Size)));
    vaultFail(s, e);
    return std::unexpected(e);
  }
  auto digest = hash.finish();
  if (!digest || !util::constantTimeEqual(*digest, offer.SHA256)) {
    const Error e("transfer: the vault copy changed after measuring (SHA-256 mismatch)");
    vaultFail(s, e);
    return std::unexpected(e);
  }
  if (auto w = writeFrame(s, frameVaultEnd, {}); !w)
    return std::unexpected(Error::wrap("transfer: send end", w.error()));

  // The ack is the only answer that counts as success; it arrives after the taker has verified the
  // data, closed its sink and run apply.
  auto last = ReadFrame(s);
  if (!last) return std::unexpected(Error::wrap("transfer: expected ack/err", last.error()));
  if (last->kind == frameVaultAck) return {};
  if (last->kind == frameVaultDecline)
    return std::unexpected(rejectError(util::asChars(last->body())));
  if (last->kind == frameVaultErr) return std::unexpected(peerSaid("receiver", last->body()));
  return std::unexpected(Error(unexpectedFrame(last->kind, "instead of ack/err")));
}

}  // namespace velmora::transfer
