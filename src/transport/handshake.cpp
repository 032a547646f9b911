/*
 * Runs both ends of the PIN-authenticated handshake that yields a session key. After the version
 * step the client sends its public key and a salt, the server answers with its own public key, and
 * both derive the same key. Under that key the client sends a token made from its secret; the
 * server looks for a candidate with the same token and answers with a marker made from that
 * candidate's secret, which the client checks. From protoIdent on, both boxes also carry the
 * sender's ident, which decides how much trust the result keeps.
 */
#include <openssl/evp.h>

#include "core/session.hpp"
#include "transport/internal.hpp"
#include "util/strfmt.hpp"

namespace velmora::transport {
namespace {

// Both handshake boxes are sealed and opened with these same bytes; if one side used others,
// opening would fail.
ByteView ad() {
  return util::asBytes(handshakeAD);
}

// SHA-256 (secret || salt || "server"): the server's proof that it holds the matched secret.
Result<SecretBytes> serverMarker(ByteView secret, ByteView salt) {
  // The 6 is the length of "server" without its terminating zero, which is not hashed.
  SecretBytes material(secret.size() + salt.size() + 6);
  std::copy(secret.begin(), secret.end(), material.data());
  std::copy(salt.begin(), salt.end(), material.data() + secret.size());
  std::copy_n("server", 6, material.data() + secret.size() + salt.size());
  SecretBytes out(32);
  unsigned int n = 0;
  if (EVP_Digest(material.data(), material.size(), out.data(), &n, EVP_sha256(), nullptr) != 1)
    return std::unexpected(Error("transport: sha256 failed"));
  return out;
}

template <class T>
std::unexpected<Error> fail(const T& e) {
  return std::unexpected(Error(e));
}

Error wrapW(const std::string& prefix, const Error& e) {
  return Error::wrapText(prefix + e.text(), e);
}

}  // namespace

const Error& errNoHandshakeSlot() {
  // Allocated once and never deleted, so the reference stays valid even while other statics are
  // destroyed at exit.
  static const Error& e = *new Error("transport: no handshake slot was free before the deadline");
  return e;
}

// A wrong PIN arrives here with helloDone set and counts; a malformed or incompatible hello leaves
// helloDone false and does not.
bool countsAsFailedAuth(const serverAuth& auth, const Error& e) {
  if (auth.ctx.done()) return false;
  // Silence until the deadline holds a place as long as a stall does; a peer that hung up or
  // that the listener closed made no attempt.
  if (!auth.helloDone) return e.is(errVersionNotReceived());
  return !e.is(errNoHandshakeSlot());
}

// Variant for a fixed candidate list, with no slot limit and no hello callback. The lambda moves
// the list out, so it can deliver it only once, which is all one handshake asks for.
Result<handshakeResult> handshakeServer(net::Conn& c, std::vector<pinCandidate> candidates,
                                        const ident& self, Duration timeout) {
  serverAuth auth;
  auth.candidates = [&candidates] { return std::move(candidates); };
  return handshakeServer(c, auth, self, timeout);
}

Result<handshakeResult> handshakeServer(net::Conn& c, serverAuth& auth, const ident& self,
                                        Duration timeout) {
  c.setDeadline(handshakeDeadline(timeout));
  auto neg = protoStepServer(c, timeout);
  if (!neg) return fail(neg.error());
  // Set before any later step can fail, since countsAsFailedAuth judges the failure by it.
  auth.helloDone = true;
  if (auth.onHello) auth.onHello();
  // The version step left its own, shorter deadline on the connection. The rest gets a fresh one,
  // which also bounds the wait for a slot.
  const TimePoint deadline = handshakeDeadline(timeout);
  c.setDeadline(deadline);
  const bool idents = neg->Proto >= protoIdent;

  SecretBytes opening(64);
  if (auto r = readN(c, opening.span()); !r) return fail(r.error());
  // Both are views into opening, which must therefore outlive the token derivations and the
  // marker.
  const ByteView peerPub = opening.view().first(32), salt = opening.view().subspan(32);

  auto kp = core::GenerateSessionKeys();
  if (!kp) return fail(kp.error());
  if (auto w = c.write(kp->pub); !w) return fail(w.error());
  auto key = core::DeriveSessionKey(kp->priv, peerPub, salt);
  if (!key) return fail(key.error());

  auto box = readBox(c, maxHandshakeBox);
  if (!box) return fail(box.error());
  auto pt = core::OpenSession(*key, ad(), *box);
  if (!pt) return fail(pt.error());
  // A 32-byte token, plus a 32-byte ident from protocol 2 on. The exact match keeps the fixed
  // slices below in range.
  const std::size_t want = idents ? 64 : 32;
  if (pt->size() != want)
    return std::unexpected(Error(
        util::sprintf("transport: channel: step 4: length %zu, expected %zu", pt->size(), want)));
  ident client;
  if (idents) client = ident::from(pt->view().subspan(32));

  // The derivations are the only costly local work, so only they hold one of the listener's
  // slots: a peer that stalls on the wire keeps nobody else waiting.
  std::vector<pinCandidate> candidates;
  std::optional<std::size_t> matched;
  {
    if (auth.slots != nullptr && !auth.slots->acquire(auth.ctx.withDeadline(deadline)))
      return fail(errNoHandshakeSlot());
    // Built only after acquire succeeded, so a failed wait gives back no slot it never had. The
    // slot is released at the end of this block, before the reply is written.
    const handshakeSemaphore::held slot(auth.slots);
    if (auth.candidates) candidates = auth.candidates();
    // Every candidate is derived and compared, so the time taken says nothing about which
    // matched.
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      auto tok = candidates[i].token(salt);
      if (!tok) return fail(tok.error());
      const bool eq = util::constantTimeEqual(*tok, pt->view().first(32));
      // The first match wins: if candidates 1 and 3 share a secret, 1 supplies the class and the
      // tag.
      if (eq && !matched) matched = i;
    }
  }
  // Also reached when there are no candidates. Nothing is sent to say so; a client whose
  // connection is then dropped reports it through handshakeReadErr.
  if (!matched) return fail(errChannelBadPIN());
  const pinCandidate& m = candidates[*matched];

  auto marker = serverMarker(m.secret, salt);
  if (!marker) return fail(marker.error());
  SecretBytes reply(want);
  std::copy(marker->view().begin(), marker->view().end(), reply.data());
  if (idents) {
    auto me = self.bytes();
    std::copy(me.begin(), me.end(), reply.data() + 32);
  }
  auto sealed = core::SealSession(*key, ad(), reply);
  if (!sealed) return fail(sealed.error());
  if (auto w = writeBox(c, *sealed); !w) return fail(w.error());

  TrustClass cls = m.cls;
  // The own-pair class survives only when both sides named the same vault. Comparing alone would
  // also accept two vault fields left at their defaults, hence the vaultKnown test.
  if (cls == TrustOwnPair && !(self.vaultKnown() && idents && client.vault == self.vault))
    cls = TrustGuest;
  // These classes are tied to a device, so a client that sent no ident, as on protocol 1, is
  // lowered to guest.
  if ((cls == TrustSavedDevice || cls == TrustPairingPending) && !(idents && client.devKnown()))
    cls = TrustGuest;

  handshakeResult r;
  r.key = std::move(*key);
  r.cls = cls;
  r.tag = m.tag;
  r.proto = *neg;
  r.peer = client;
  // Tells a received ident from the default one that peer holds when none was exchanged.
  r.peerKnown = idents;
  return r;
}

Result<handshakeResult> handshakeClient(net::Conn& c, clientCreds creds, Duration timeout) {
  c.setDeadline(handshakeDeadline(timeout));
  auto neg = protoStepClient(c, timeout);
  if (!neg) return fail(neg.error());
  // Checked before the token is made, so a server without this capability never receives one.
  if ((creds.cls == TrustSavedDevice || creds.cls == TrustPairingPending) &&
      !(neg->Caps & CapSavedDevices)) {
    c.close();
    return fail(ErrSavedDevicesUnsupported());
  }
  c.setDeadline(handshakeDeadline(timeout));
  const bool idents = neg->Proto >= protoIdent;

  auto kp = core::GenerateSessionKeys();
  if (!kp) return fail(kp.error());
  auto saltBytes = core::randomBytes(32);
  if (!saltBytes)
    return std::unexpected(wrapW("transport: channel salt: ", Error(saltBytes.error())));
  const SecretBytes salt(std::move(*saltBytes));
  {
    SecretBytes opening(64);
    // The server splits these 64 bytes the same way: public key first, salt second.
    std::copy(kp->pub.begin(), kp->pub.end(), opening.data());
    std::copy(salt.view().begin(), salt.view().end(), opening.data() + 32);
    if (auto w = c.write(opening); !w)
      return std::unexpected(wrapW("transport: channel write pub: ", w.error()));
  }
  SecretBytes serverPub(32);
  if (auto r = readN(c, serverPub.span()); !r)
    return std::unexpected(handshakeReadErr("read pub", r.error()));
  auto key = core::DeriveSessionKey(kp->priv, serverPub, salt);
  if (!key) return fail(key.error());

  auto tok = creds.token(salt);
  if (!tok) return fail(tok.error());
  const std::size_t want = idents ? 64 : 32;
  SecretBytes pt(want);
  std::copy(tok->view().begin(), tok->view().end(), pt.data());
  if (idents) {
    auto me = creds.self.bytes();
    std::copy(me.begin(), me.end(), pt.data() + 32);
  }
  auto sealed = core::SealSession(*key, ad(), pt);
  if (!sealed) return fail(sealed.error());
  if (auto w = writeBox(c, *sealed); !w)
    return std::unexpected(wrapW("transport: channel write pin: ", w.error()));

  auto box = readBox(c, maxHandshakeBox);
  if (!box) return std::unexpected(handshakeReadErr("read confirm", box.error()));
  auto confirm = core::OpenSession(*key, ad(), *box);
  if (!confirm)
    return std::unexpected(wrapW("transport: channel confirm open: ", Error(confirm.error())));
  if (confirm->size() != want)
    return std::unexpected(Error(util::sprintf(
        "transport: channel confirm: length %zu, expected %zu", confirm->size(), want)));
  // Recomputed from the client's own secret, so only a server that holds the same secret can have
  // sent a matching one.
  auto marker = serverMarker(creds.secret, salt);
  if (!marker) return fail(marker.error());
  if (!util::constantTimeEqual(*marker, confirm->view().first(32)))
    return std::unexpected(
        Error("transport: channel: the server did not prove knowledge of the PIN"));
  ident server;
  if (idents) server = ident::from(confirm->view().subspan(32));
  // A server that sent no ident fails here too whenever a particular device was expected.
  if (creds.wantDevKnown && !(idents && server.dev == creds.wantDev))
    return fail(ErrPeerIdentityMismatch());
  if (creds.demand && !ownVaultConfirmed(creds.self, server, idents))
    return fail(ErrPeerNotOwnVault());

  handshakeResult r;
  r.key = std::move(*key);
  // Without demand the vault was not checked above, so an own-pair claim is lowered to guest.
  r.cls = creds.cls == TrustOwnPair && !creds.demand ? TrustGuest : creds.cls;
  r.tag = 0;
  r.proto = *neg;
  r.peer = server;
  r.peerKnown = idents;
  return r;
}

}  // namespace velmora::transport
