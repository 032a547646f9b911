/*
 * Sends text to a peer as a clip message and turns incoming messages into a queue of clips. Put
 * wraps the text in an envelope under a fresh random transfer id, encodes it and sends it. Get
 * starts a detached worker that decodes messages, keeps the clips and feeds them to the returned
 * queue.
 */
#include "clipboard/clipboard.hpp"

#include <thread>
#include <utility>

#include "core/primitives.hpp"

namespace velmora::clipboard {

std::expected<void, util::Error> Put(const transport::Context& ctx, transport::Transport& t,
                                     const transport::Peer& peer, std::string_view text) {
  // Checked before anything is drawn or copied.
  if (text.size() > MaxClipText)
    return std::unexpected(util::Error("clipboard: the message exceeds MaxMessageLen"));
  auto tid = core::random16();
  if (!tid) return std::unexpected(util::Error::wrap("clipboard: transfer id", tid.error()));
  transport::MessageEnvelope env;
  env.Kind = transport::KindClip;
  std::copy(tid->begin(), tid->end(), env.TransferID.begin());
  const auto bytes = util::asBytes(text);
  env.Payload.assign(bytes.begin(), bytes.end());
  auto wire = env.Encode();
  // Wiped before the result is examined, so a failed encode clears the payload too; the encoded
  // copy is treated alike after Send.
  util::wipe(env.Payload);
  if (!wire) return std::unexpected(util::Error("clipboard: the message exceeds MaxMessageLen"));
  auto sent = t.Send(ctx, peer, *wire);
  util::wipe(*wire);
  if (!sent) return std::unexpected(util::Error::wrap("clipboard: send", sent.error()));
  return {};
}

std::expected<transport::Queue<Clip>, util::Error> Get(const transport::Context& ctx,
                                                       transport::Transport& t) {
  auto in = t.Listen(ctx);
  if (!in) return std::unexpected(util::Error::wrap("clipboard: listen", in.error()));
  transport::Queue<Clip> out;
  // The worker holds only the two queues and the context, so it may outlive the transport
  // object; it ends with the context or when the incoming queue closes.
  std::thread([ctx, in = std::move(*in), out]() mutable {
    while (auto msg = in.recv(ctx.stop, ctx.deadline)) {
      auto env = transport::DecodeEnvelope(msg->Payload);
      util::wipe(msg->Payload);
      // A message that cannot be decoded or is of another kind is skipped, and the worker goes on
      // listening.
      if (!env || env->Kind != transport::KindClip) continue;
      Clip c;
      c.From = std::move(msg->From);
      c.TID = env->TransferID;
      c.Text.assign(util::asChars(env->Payload));
      util::wipe(env->Payload);
      if (!out.send(std::move(c), ctx.stop, ctx.deadline)) break;
    }
    // Reached however the loop ends, so a reader of the returned queue learns that no more clips
    // will come.
    out.close();
  }).detach();
  return out;
}

// Falls back from name to ID to address; the result is empty when all three are.
std::string SourceLabel(const transport::Peer& p) {
  if (!p.Name.empty()) return p.Name;
  if (!p.ID.empty()) return p.ID;
  return p.Addr;
}

}  // namespace velmora::clipboard
