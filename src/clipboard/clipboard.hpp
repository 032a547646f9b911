// Clipboard texts between nearby devices: one text travels as one envelope of kind `KindClip` over
// any message transport, and received envelopes come back as `Clip` values.
//
//   auto sent = clipboard::Put(ctx, node, peer, text);      // one envelope, fresh transfer id
//   auto clips = clipboard::Get(ctx, node);                  // a queue of received texts
//   while (auto c = clips->recv()) history.AddFrom(c->Text, clipboard::SourceLabel(c->From));
//
// Thread safety: the functions may be called from any thread; `Get` hands its clips over from one
// background worker that ends, closing the queue, when the context ends or the transport's queue
// closes. Ownership: the transport is borrowed for the call only (`Get`'s worker keeps just the
// transport's queue); a `Clip` owns its text and wipes it when destroyed.
#pragma once

#include <string>
#include <string_view>

#include "transport/transport.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"

namespace velmora::clipboard {

// A clipboard text received from a peer.
struct Clip {
  transport::Peer From;
  transport::ID16 TID{};  // the envelope's transfer id
  std::string Text;

  Clip() = default;
  Clip(const Clip&) = default;
  Clip(Clip&&) = default;
  Clip& operator=(const Clip&) = default;
  Clip& operator=(Clip&&) = default;
  ~Clip() { util::wipe(Text); }
};

// The longest text one envelope carries.
inline constexpr std::size_t MaxClipText = transport::MaxMessageLen - transport::headerLen;

// Sends `text` to `peer` as one envelope: version 0, kind 5, 16 fresh random bytes of transfer id,
// sequence 0.
[[nodiscard]] std::expected<void, util::Error> Put(const transport::Context& ctx,
                                                   transport::Transport& t,
                                                   const transport::Peer& peer,
                                                   std::string_view text);

// Listens on the transport and yields every well-formed clipboard envelope as a `Clip`, one at a
// time (the queue has no buffer). Other kinds and undecodable messages are dropped.
[[nodiscard]] std::expected<transport::Queue<Clip>, util::Error> Get(const transport::Context& ctx,
                                                                     transport::Transport& t);

// How the history names a sender: the peer's name, else its id, else its address.
[[nodiscard]] std::string SourceLabel(const transport::Peer& p);

}  // namespace velmora::clipboard
