// Transfer frames over one encrypted stream session: sending and receiving a file (offer, accept
// or reject, 1 MiB data frames, end, ack or error), pairing two devices, and handing a whole vault
// from one device to another (request, offer, accept or decline, secret key, data, end, ack or
// fail).
//
//   auto sha = transfer::SumSHA256(file);            // the sender measures, then rewinds
//   transfer::SendFileStream(ctx, *s, name, size, *sha, self, file, progress);
//
//   auto f = transfer::ReadFrame(*s);                // the receiver dispatches the first frame
//   auto head = transfer::ParseHead(f->body(), s->Proto());
//   transfer::ReceiveStreamWithHead(ctx, *s, *head, open, progress);
//
// Every frame is exactly one session message: the kind byte, then the body. A peer's file name,
// sender id and sender name are claims passed through unchanged; whoever turns a name into a path
// must sanitise it.
//
// Thread safety: the functions keep no state and take no locks; each runs on the caller's thread
// and blocks on the session. Callbacks run synchronously on that thread and must not use the same
// session. Ownership: the session stays the caller's and is never closed here; a sink handed to a
// receiver is closed by it exactly once; the secret key of a vault source stays the caller's.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "transport/transport.hpp"
#include "util/bytes.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace velmora::transfer {

using util::Bytes;
using util::ByteView;
using util::SecretBytes;
using Error = util::Error;
using Context = util::Context;
template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;
using Digest = std::array<std::uint8_t, 32>;
using Progress = std::function<void(std::int64_t done, std::int64_t total)>;

// --- Frame kinds and limits --------------------------------------------------------------------

inline constexpr std::uint8_t frameHead = 0x01;
inline constexpr std::uint8_t frameData = 0x02;
inline constexpr std::uint8_t frameEnd = 0x03;
inline constexpr std::uint8_t frameAccept = 0x04;
inline constexpr std::uint8_t frameReject = 0x05;
inline constexpr std::uint8_t frameAck = 0x06;
inline constexpr std::uint8_t frameErr = 0x07;
inline constexpr std::uint8_t framePair = 0x08;
inline constexpr std::uint8_t FrameHead = frameHead;
inline constexpr std::uint8_t FramePair = framePair;

inline constexpr std::uint8_t frameVaultReq = 0x11;
inline constexpr std::uint8_t frameVaultOffer = 0x12;
inline constexpr std::uint8_t frameVaultAccept = 0x13;
inline constexpr std::uint8_t frameVaultDecline = 0x14;
inline constexpr std::uint8_t frameVaultKey = 0x15;
inline constexpr std::uint8_t frameVaultData = 0x16;
inline constexpr std::uint8_t frameVaultEnd = 0x17;
inline constexpr std::uint8_t frameVaultAck = 0x18;
inline constexpr std::uint8_t frameVaultErr = 0x19;

inline constexpr std::size_t streamChunk = 1048576;
inline constexpr std::size_t maxStreamNameLen = 1024;
inline constexpr std::size_t maxStreamSenderLen = 256;

inline constexpr std::size_t maxVaultNameLen = 256;
inline constexpr std::size_t maxVaultErrLen = 200;
inline constexpr std::size_t maxVaultSecretKeyLen = 104;
inline constexpr std::int64_t maxVaultCopyOverhead = 8204;
inline constexpr std::int64_t maxVaultCopyLen = 67108864 + maxVaultCopyOverhead;

// "transfer: cancelled by the recipient"; every refusal by either owner wraps it.
const Error& ErrRejected();
// "transfer: the peer cannot transfer a vault".
const Error& ErrVaultUnsupported();

// --- Byte sources and sinks --------------------------------------------------------------------

// Where sent bytes come from. Read returns how many bytes it placed in buf; 0 only at the end of
// the input.
class Reader {
 public:
  virtual ~Reader() = default;
  [[nodiscard]] virtual Result<std::size_t> Read(std::span<std::uint8_t> buf) = 0;
};

class ReadCloser : public Reader {
 public:
  [[nodiscard]] virtual Status Close() = 0;
};

// Where received bytes go. Write takes all of b or fails. Close is called exactly once.
class Sink {
 public:
  virtual ~Sink() = default;
  [[nodiscard]] virtual Status Write(ByteView b) = 0;
  [[nodiscard]] virtual Status Close() = 0;
  // Told before Close when the receive failed, so that a sink which publishes its data on Close
  // (and reports a failure to do so back to the sender) keeps nothing instead.
  virtual void Abandon() noexcept {}
};

// A regular file opened for reading.
class FileReader final : public ReadCloser {
 public:
  [[nodiscard]] static Result<std::unique_ptr<FileReader>> Open(const std::string& path);
  ~FileReader() override;
  [[nodiscard]] Result<std::size_t> Read(std::span<std::uint8_t> buf) override;
  [[nodiscard]] Status Close() override;
  [[nodiscard]] Status Rewind();
  [[nodiscard]] Result<std::int64_t> Size() const;

 private:
  FileReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

// A new file (created exclusively, mode 0600, under an flock while open) that refuses to grow
// past `limit` bytes. Unless Keep() is called after a successful receive, the file is removed
// when the sink is destroyed, so a failed or refused transfer leaves nothing behind.
class FileSink final : public Sink {
 public:
  [[nodiscard]] static Result<std::shared_ptr<FileSink>> Create(const std::string& path,
                                                                std::int64_t limit);
  ~FileSink() override;
  [[nodiscard]] Status Write(ByteView b) override;
  // Flushes the data to the device and closes the file.
  [[nodiscard]] Status Close() override;
  void Keep() { keep_ = true; }
  [[nodiscard]] const std::string& Path() const { return path_; }

 private:
  class Syncer;
  FileSink(int fd, std::string path, std::int64_t limit);
  int fd_;
  std::string path_;
  std::int64_t limit_;
  std::int64_t written_ = 0;
  std::int64_t flushed_ = 0;  // where the last write-back request ended
  std::int64_t synced_ = 0;   // where the last background sync request ended
  bool keep_ = false;
  std::unique_ptr<Syncer> syncer_;  // started once a large file needs it
};

// --- Framing -----------------------------------------------------------------------------------

// One received frame; the message is kept whole so the body needs no copy.
struct Frame {
  std::uint8_t kind = 0;
  SecretBytes msg;
  [[nodiscard]] ByteView body() const { return msg.view().subspan(1); }
};

// One session message as a frame; an empty message is "transfer: empty session frame".
[[nodiscard]] Result<Frame> ReadFrame(transport::Session& s);
// Writes REJECT with the reason; returns the write's result.
[[nodiscard]] Status Reject(transport::Session& s, std::string_view reason);

// --- Files and pairing -------------------------------------------------------------------------

struct IncomingHead {
  std::string Name;  // as the peer sent it: a claim, not a path
  std::int64_t Size = 0;
  Digest SHA256{};
  std::string SenderID;
  std::string SenderName;
};

// The SHA-256 of everything r yields; "transfer: sha256: %w" on a read failure.
[[nodiscard]] Result<Digest> SumSHA256(Reader& r);

[[nodiscard]] Result<IncomingHead> ParseHead(ByteView body, std::uint8_t proto);

// Offers and sends one file; succeeds only after the peer's ACK. Only sender.ID and sender.Name
// are used. The context is not consulted: closing the session stops it.
[[nodiscard]] Status SendFileStream(const Context& ctx, transport::Session& s,
                                    std::string_view name, std::int64_t size, const Digest& sha,
                                    const transport::Peer& sender, Reader& r,
                                    const Progress& onProgress = nullptr);

// The owner's decision on an offer: a sink accepts, nullptr refuses without a reason, an error
// refuses with its text as the reason.
using OpenSink = std::function<Result<std::shared_ptr<Sink>>(const IncomingHead&)>;

// Receives the file announced by head; succeeds after ACK was sent. Stops as soon as the peer
// sends more than it declared. The owner removes a partial file when this fails.
[[nodiscard]] Result<IncomingHead> ReceiveStreamWithHead(const Context& ctx, transport::Session& s,
                                                         const IncomingHead& head,
                                                         const OpenSink& open,
                                                         const Progress& onProgress = nullptr);

// Sends PAIR and waits for the answer; the context's deadline bounds the wait.
[[nodiscard]] Status PairStream(const Context& ctx, transport::Session& s,
                                const transport::Peer& sender);
// Answers a PAIR frame already read; approve returns an error to refuse with its text.
[[nodiscard]] Status ReceivePair(transport::Session& s, ByteView body,
                                 const std::function<Status(const transport::Peer&)>& approve);

// --- Whole-vault hand-over ---------------------------------------------------------------------

struct VaultOffer {
  transport::ID16 VaultID{};
  std::uint32_t Version = 0;
  std::string Name;  // the giving device's name
  std::int64_t Size = 0;
  Digest SHA256{};
};

struct VaultSource {
  VaultOffer Offer;  // must already match the payload byte for byte
  std::function<Result<std::unique_ptr<ReadCloser>>()> Open;
  ByteView SecretKey;  // display text of the vault's secret key, or empty; stays the caller's
};

using OpenVaultSink = std::function<Result<std::shared_ptr<Sink>>(const VaultOffer&)>;
// Installs the received vault; key is the received secret key text (empty when none came).
using ApplyVault = std::function<Status(const VaultOffer&, SecretBytes& key)>;

// The taking side. The offer reaches the caller through open before any later failure. apply runs
// after the payload was verified and the sink closed; it may take the key (moving it out), which
// is otherwise wiped here.
[[nodiscard]] Result<VaultOffer> TakeVault(const Context& ctx, transport::Session& s,
                                           std::string_view name, const OpenVaultSink& open,
                                           const ApplyVault& apply,
                                           const Progress& onProgress = nullptr);

// The giving side; succeeds only after the taker's ACK.
[[nodiscard]] Status ServeVault(
    const Context& ctx, transport::Session& s, const VaultSource& src,
    const std::function<Status(const VaultOffer&, std::string_view requester)>& approve,
    const Progress& onProgress = nullptr);

}  // namespace velmora::transfer
