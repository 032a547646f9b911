// The message router and the clipboard relay.
#include "clipboard/clipboard.hpp"
#include "peers/internal.hpp"
#include "util/strfmt.hpp"

namespace velmora::peers {
namespace {

// A transport whose three operations are plain functions: the router hands its clipboard queue to
// the clipboard reader through one.
class ChannelTransport final : public transport::Transport {
 public:
  // All three must be set before the transport is used, because calling an empty std::function
  // throws std::bad_function_call.
  std::function<Status(const transport::Context&, const transport::Peer&, ByteView)> send;
  std::function<Result<transport::Queue<transport::Message>>(const transport::Context&)> listen;
  std::function<Result<transport::Queue<transport::Peer>>(const transport::Context&)> discover;

  Result<transport::Queue<transport::Peer>> Discover(const transport::Context& ctx) override {
    return discover(ctx);
  }
  Result<transport::Queue<transport::Message>> Listen(const transport::Context& ctx) override {
    return listen(ctx);
  }
  Status Send(const transport::Context& ctx, const transport::Peer& p, ByteView b) override {
    return send(ctx, p, b);
  }
};

}  // namespace

// Reads the node's inbox on the calling thread and sorts it by message kind. A clip takes three
// steps: this loop pushes it into `clips`, the task started by the adapter's `listen` moves it
// into a transport queue, and the clip consumer takes it from clipboard::Get and hands it to the
// callback.
void Hub::Impl::runRouter(util::Context run) {
  std::shared_ptr<transport::Node> n;
  {
    std::lock_guard l(mu);
    n = node;
  }
  if (!n) return;
  const transport::Context tctx{run.stopToken()};
  auto inbox = n->Listen(tctx);
  if (!inbox) {
    emitErr(Error::wrap("p2p: router listen", inbox.error()));
    return;
  }
  auto clips = std::make_shared<util::BlockingQueue<transport::Message>>(demuxBuffer);
  // A full queue holds the router back until the hub stops; closing it frees the router then.
  std::stop_callback closeOnStop(run.stopToken(), [clips] { clips->close(); });

  auto adapter = std::make_shared<ChannelTransport>();
  adapter->send = [n](const transport::Context& c, const transport::Peer& p, ByteView b) {
    return n->Send(c, p, b);
  };
  adapter->discover = [n](const transport::Context& c) { return n->Discover(c); };
  // Sending and discovery go straight to the node, but listening does not: the clipboard reader
  // gets just the clip messages this router sorted out, tied to the hub's run and not to the
  // context passed in.
  adapter->listen = [this, clips, run](
                        const transport::Context&) -> Result<transport::Queue<transport::Message>> {
    transport::Queue<transport::Message> out;
    spawn([clips, out, run]() mutable {
      while (auto m = clips->pop(run)) {
        if (!out.send(std::move(*m), run.stopToken())) break;
      }
      // Closing the queue tells its reader that no more clips will come once the pump has ended.
      out.close();
    });
    return out;
  };
  spawn([this, run, adapter] {
    guarded("clip consumer", [&] {
      auto got = clipboard::Get(transport::Context{run.stopToken()}, *adapter);
      if (!got) {
        emitErr(Error::wrap("p2p: clip listen", got.error()));
        return;
      }
      while (auto c = got->recv(run.stopToken())) {
        ClipFn cb;
        {
          // The callback is read again for each clip, so a replaced one takes effect with the next
          // clip, and it is called without `mu` held.
          std::lock_guard l(mu);
          cb = cbClip;
        }
        if (cb) asyncCall([cb, from = c->From, text = c->Text] { cb(from, text); });
      }
    });
  });

  auto h = keep();
  while (auto m = inbox->recv(run.stopToken())) {
    auto env = transport::DecodeEnvelope(m->Payload);
    // A payload that does not decode is dropped silently; one that decodes but has an unknown kind
    // is logged below.
    if (!env) continue;
    switch (env->Kind) {
      case transport::KindClip:
        // The sender is resolved before the push, so the clipboard reader sees the resolved peer.
        m->From = h->resolvePeer(m->From);
        if (!clips->push(std::move(*m))) return;
        break;
      case transport::KindHello:
      case transport::KindFileHead:
      case transport::KindFileChunk:
      case transport::KindFileEnd:
        break;
      default:
        logError("transport", Error(util::sprintf("p2p: message of unknown type skipped: kind=%d",
                                                  int{env->Kind})));
    }
  }
}

// Success means only that the send was queued; a later failure is reported through emitErr.
Status Hub::SendClip(const std::string& devID, const std::string& text) {
  std::shared_ptr<transport::Node> node;
  std::optional<transport::Peer> peer;
  std::optional<util::Context> run;
  {
    std::lock_guard l(d_->mu);
    node = d_->node;
    if (auto it = d_->peers.find(devID); it != d_->peers.end()) peer = it->second;
    run = d_->runCtx;
  }
  if (!peer)
    return std::unexpected(
        Error(util::sprintf("p2p: unknown peer %s", util::quote(devID).c_str())));
  if (!node || !run) return std::unexpected(Error("p2p: the hub is not running"));
  auto* d = d_.get();
  d->spawn([d, node, p = *peer, r = *run, text = std::string(text)]() mutable {
    // Overwrites the task's own copy of the text however the task ends; the caller's string is
    // untouched.
    struct Wipe {
      std::string& t;
      ~Wipe() { util::wipe(t); }
    } wipe{text};
    d->guarded("send clip", [&] {
      const auto ctx = r.withTimeout(hubClipSendTimeout);
      transport::Context tctx{ctx.stopToken(), transport::Clock::now() + hubClipSendTimeout};
      auto sent = clipboard::Put(tctx, *node, p, text);
      // Tests the run context, not the one with the timeout, so a send that timed out is still
      // reported while one cut off by the hub stopping is not.
      if (!sent && !r.done()) d->emitErr(Error::wrap("p2p: clipboard send", sent.error()));
    });
  });
  return {};
}

}  // namespace velmora::peers
