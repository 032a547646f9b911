// The peer hub: the one object through which the application meets other devices on the local
// network. It owns a transport node and, on top of it, the table of announced peers, the
// credentials that authenticate sessions (own vault, saved device, typed or guest PIN), guest PIN
// mode with its lockout, incoming-file approval, the clipboard relay, and the saved-device
// registry ("saved_devices.dat") it is handed.
//
//   auto hub = peers::Hub::Create(cfg);       // error log, Downloads, clock... all injected
//   hub->OnFileReceived(...);                  // install callbacks before the start
//   hub->SetSaved(registry);
//   if (auto s = hub->Start(ctx); !s) ...      // "p2p: getPIN: ..." and friends
//   hub->SendFilePath(ctx, peerID, "/tmp/a.pdf", nullptr);
//   hub->Stop();                               // wipes every secret and closes the registry
//
// Thread safety: every method may be called from any thread. Callbacks never run under the hub's
// lock; all but file progress (inline in the transfer) run on workers of their own. Lock order:
// the hub's mutex, then the registry's mutex, never the reverse; the hub's mutex is never held
// while calling the application.
// Ownership: the hub lives in a shared_ptr; its workers and pending callbacks hold it too, so it
// stays alive while they wind down. Secrets (own-pair PIN, typed PINs, guest PIN, saved secrets)
// are wiped when the hub lets go of them.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "transfer/transfer.hpp"
#include "transport/transport.hpp"
#include "util/bytes.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/timefmt.hpp"

namespace velmora::peers {

using util::Bytes;
using util::ByteView;
using util::Duration;
using util::Error;
using util::SecretBytes;
using util::Time;
using ID16 = transport::ID16;
template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// --- Time and timers ---------------------------------------------------------------------------

// The wall clock plus one-shot timers, so tests can move time by hand (every expiry, the 60 s
// question and the guest session run on it).
class Scheduler : public util::Clock {
 public:
  class Timer {
   public:
    virtual ~Timer() = default;
    // After Stop returns the function is not started any more (one already running may finish).
    virtual void Stop() = 0;
  };
  // Runs fn once, d from now, on a thread of the scheduler; fn must not block for long.
  [[nodiscard]] virtual std::shared_ptr<Timer> After(Duration d, std::function<void()> fn) = 0;
};
// The real clock; its timers share one process-wide thread.
[[nodiscard]] std::shared_ptr<Scheduler> SystemScheduler();

// --- Device identity and the own-pair PIN ------------------------------------------------------

// The content of "device.json".
struct DeviceFile {
  std::string ID;
  std::string Name;
};
struct DeviceIdentity {
  std::string ID;
  std::string Name;
};
// Reads or creates "device.json" in vaultDir; hostName gives the computer's name ("" on failure).
[[nodiscard]] Result<DeviceIdentity> DeviceID(const std::string& vaultDir,
                                              const std::function<std::string()>& hostName);
[[nodiscard]] Status WriteDeviceFile(const std::string& path, const DeviceFile& f);
// The computer's host name, "" when it cannot be read.
[[nodiscard]] std::string HostName();
// A name the user gives this device: spaces at either end dropped, then 1..maxDeviceNameChars
// characters of valid UTF-8 without control characters or bidirectional marks (it is shown on
// other devices). Refused with "the device name is empty", "the device name is longer than 64
// characters" or "the device name contains control characters".
inline constexpr std::size_t maxDeviceNameChars = 64;
[[nodiscard]] Result<std::string> CheckDeviceName(std::string_view name);
// Checks name and stores it in vaultDir's "device.json", keeping the device id (a new identity
// when there is none yet); the stored name.
[[nodiscard]] Result<std::string> RenameDevice(const std::string& vaultDir, std::string_view name);

// The PIN every device of one vault derives from the master key: HKDF-SHA-256 with the labels
// below, 16 bytes, as 32 lower-case hex characters. Every device of a vault must use the same two
// labels, or they no longer recognise each other.
inline constexpr std::string_view pairPINSalt = "tessary|pairpin";
inline constexpr std::string_view pairPINInfo = "pair-pin-v1";
[[nodiscard]] Result<SecretBytes> DerivePairPIN(ByteView masterKey);

// --- Received file names -----------------------------------------------------------------------

// What a peer's claimed name becomes on disk: the part after the last "/" or "\", NUL, control
// characters, bidirectional marks and overrides, and invalid UTF-8 as "_", at most 255 bytes cut on
// a character boundary keeping the extension. "", "." and ".." are refused with "invalid file
// name".
[[nodiscard]] Result<std::string> SanitiseName(std::string_view claimed);
// The first free name of "%s (%d)%s" in dir for name (name itself first); "" after maxTries.
[[nodiscard]] std::string UniquePath(const std::string& dir, const std::string& name);
// Moves from to a free name in dir built from name, never replacing a file that exists (also one
// made meanwhile); the stored path, or the failure.
[[nodiscard]] Result<std::string> StoreUnique(const std::string& from, const std::string& dir,
                                              const std::string& name);
inline constexpr int maxFreeNameTries = 10000;
// A file being received is written to "<dir>/.velmora-<random>.part" and renamed when whole.
inline constexpr std::string_view partPrefix = ".velmora-";
inline constexpr std::string_view partSuffix = ".part";
// Removes the part files in dir that no receive holds any more (left by a crash); the count.
int RemoveStaleParts(const std::string& dir);

// --- Saved-device registry ---------------------------------------------------------------------

inline constexpr std::uint8_t savedFormatVer = 1;
inline constexpr std::size_t savedMaxDevices = 64;
inline constexpr std::size_t savedMaxNameLen = 512;
inline constexpr std::size_t savedMinSecret = 13;
inline constexpr std::size_t savedMaxSecret = 255;
inline constexpr Duration trustTTL = std::chrono::hours(24 * 90);
inline constexpr Duration grantTTL = std::chrono::hours(24);
inline constexpr Duration grantPromptBefore = std::chrono::hours(2);

// One saved device as handed to Add: unset times are filled in by the registry.
struct SavedDevice {
  std::string PeerID;
  std::string Name;
  Bytes Secret;  // wiped by the registry on every way out of Add
  std::optional<Time> PairedAt;
  std::optional<Time> LastUsed;
  std::optional<Time> TrustExpires;
  bool Verified = false;
  std::optional<Time> GrantExpires;
};

// A saved device without its secret.
struct SavedDeviceView {
  std::string PeerID;
  std::string Name;
  Time PairedAt;
  std::optional<Time> LastUsed;
  Time TrustExpires;
  bool Verified = false;
  std::optional<Time> GrantExpires;
};

struct SavedCandidate {
  std::string PeerID;
  SecretBytes Secret;
};

struct SavedDecision {
  bool exists = false;
  bool autoAccept = false;
};

// The decoded payload: what a "saved_devices.dat" holds once opened. Exposed for the fuzzer.
struct SavedRecord {
  std::string peerID;
  std::string name;
  SecretBytes secret;
  Time pairedAt;
  std::optional<Time> lastUsed;
  Time trustExpires;
  bool verified = false;
  std::optional<Time> grantExpires;
};
// Decodes a registry plaintext; secrets of entries parsed before a failure are wiped.
[[nodiscard]] Result<std::vector<std::shared_ptr<SavedRecord>>> ParseSavedPayload(ByteView b);

class SavedRegistry {
 public:
  // The registry of the vault in vaultDir; wipes masterKey. A missing file gives an empty,
  // healthy registry; an unreadable or undecodable one a broken registry together with the error.
  struct Opened {
    std::shared_ptr<SavedRegistry> reg;  // null only when the key cannot be derived
    std::optional<Error> err;
  };
  [[nodiscard]] static Opened Open(const std::string& vaultDir, SecretBytes masterKey,
                                   const ID16& vaultID,
                                   std::shared_ptr<const util::Clock> clock = nullptr);

  [[nodiscard]] Result<std::vector<SavedDeviceView>> ListChecked() const;
  [[nodiscard]] std::vector<SavedDeviceView> List() const;
  [[nodiscard]] bool Broken() const;
  [[nodiscard]] Result<std::optional<SecretBytes>> SecretForChecked(const std::string& id) const;
  [[nodiscard]] std::optional<SecretBytes> SecretFor(const std::string& id) const;
  [[nodiscard]] Result<std::vector<SavedCandidate>> CandidatesChecked() const;
  [[nodiscard]] SavedDecision DecisionFor(const std::string& id) const;
  [[nodiscard]] bool TrustLive(const std::string& id) const;
  [[nodiscard]] bool GrantLive(const std::string& id) const;
  [[nodiscard]] bool GrantNeedsPrompt(const std::string& id) const;

  [[nodiscard]] Status Add(SavedDevice d);
  [[nodiscard]] Status AddPaired(SavedDevice d);
  [[nodiscard]] Status Remove(const std::string& id);
  [[nodiscard]] Status RecordUse(const std::string& id);
  [[nodiscard]] Status SetGrant(const std::string& id, bool on);
  [[nodiscard]] Status ExtendGrant(const std::string& id) { return SetGrant(id, true); }
  void WipeAll();
  [[nodiscard]] bool Closed() const;
  [[nodiscard]] const std::string& Path() const { return path_; }

  // Seals a list of records as a file (the encoder behind every write).
  [[nodiscard]] Result<Bytes> Encode(const std::vector<std::shared_ptr<SavedRecord>>& list) const;

  SavedRegistry(std::string path, SecretBytes key, std::shared_ptr<const util::Clock> clock);
  ~SavedRegistry();

 private:
  using List_ = std::vector<std::shared_ptr<SavedRecord>>;
  Status addLocked(SavedDevice d, bool grant);
  Status writeSnapshotLocked(const List_& list);
  Status decode(ByteView file);
  Result<Bytes> encodeLocked(const List_& list) const;
  std::shared_ptr<SavedRecord> findLocked(const std::string& id) const;
  Time now() const;

  mutable std::mutex mu_;
  std::string path_;
  SecretBytes key_;
  List_ devices_;
  bool broken_ = false;
  bool closed_ = false;
  std::shared_ptr<const util::Clock> clock_;
};

// --- Pairing invites, codes and the QR text ---------------------------------------------------

inline constexpr Duration pairingTTL = std::chrono::minutes(10);
inline constexpr std::size_t pairingMaxInvites = 4;
inline constexpr int pairingQRVersion = 1;
inline constexpr std::size_t pairingSecretLen = 32;
inline constexpr std::size_t pairingCodeLength = 17;
// Codes made by older builds were longer; typed ones are still accepted.
inline constexpr std::size_t pairingCodeLegacyLength = 20;
inline constexpr Duration pairDialTimeout = std::chrono::seconds(20);
inline constexpr std::size_t pairMinSecret = 13;

// One live invite as shown to the user.
struct PairingState {
  std::uint64_t ID = 0;
  std::string QR;
  std::string Code;  // display form, "XXXX-XXXX-XXXX-XXXX-X"
  Time ExpiresAt;
};

// A scanned pairing QR text. The reader does not check Expires: the inviting device refuses an
// invite it no longer holds.
struct pairingScan {
  SecretBytes Secret;  // 32 bytes
  std::string Device;  // 32 hexadecimal characters, as written
  std::string Name;
  std::chrono::sys_seconds Expires{};
};

[[nodiscard]] Result<SecretBytes> newPairingSecret();
// 17 symbols of the base-32 alphabet "0123456789ABCDEFGHJKMNPQRSTVWXYZ", as ASCII bytes.
[[nodiscard]] Result<SecretBytes> newPairingCode();
// Typed input as the bytes to dial with: case, "I"/"L"/"O" and the separators " -._" are
// forgiven; anything else outside the alphabet, or a length other than 17 or 20, is refused.
[[nodiscard]] std::optional<SecretBytes> normalizePairingCode(std::string_view typed);
[[nodiscard]] std::string formatPairingCode(ByteView code);
[[nodiscard]] Result<std::string> buildPairingQR(ByteView secret, const std::string& device,
                                                 const std::string& name, Time expires);
// Every refusal of a scanned pairing text is, or wraps, this error.
[[nodiscard]] const Error& errNotPairingCode();
[[nodiscard]] Result<pairingScan> parsePairingQR(std::string_view text);

// --- The hub -----------------------------------------------------------------------------------

inline constexpr Duration hubDiscoverInterval = std::chrono::seconds(2);
inline constexpr Duration hubChannelTimeout = std::chrono::seconds(15);
inline constexpr Duration peerTTL = std::chrono::seconds(12);
// Announces are unauthenticated datagrams, so what they may cost is bounded: the table keeps at
// most this many devices (the one silent longest leaves first), ...
inline constexpr std::size_t maxPeers = 256;
// ... one source address is heard at most this often (a burst, then a steady rate far above the
// one announce per device every 2 s), for at most this many addresses at a time, ...
inline constexpr int announceBurst = 32;
inline constexpr int announcesPerSecond = 16;
inline constexpr std::size_t maxAnnounceSources = 1024;
// ... and the listener gets the latest table at most this often, never a queue of old ones.
inline constexpr std::chrono::milliseconds peersNoticeGap{250};
inline constexpr Duration incomingTimeout = std::chrono::seconds(60);
inline constexpr Duration hubClipSendTimeout = std::chrono::seconds(20);
inline constexpr std::size_t demuxBuffer = 512;
inline constexpr int guestPINLength = 6;
inline constexpr Duration guestTTL = std::chrono::minutes(5);
inline constexpr int guestMaxAttempts = 3;
inline constexpr Duration guestLockout = std::chrono::minutes(15);
inline constexpr Duration guestFailWindow = std::chrono::minutes(5);

// A credential chosen by the caller for one dial.
struct OutCred {
  SecretBytes secret;
  transport::TrustClass cls = transport::TrustGuest;
  ID16 dev{};
  std::string name;
};

struct GuestState {
  bool Active = false;
  std::string PIN;
  std::optional<Time> ExpiresAt;
  int BlockedSources = 0;
};

// Six digits, each drawn uniformly from the secure random source.
[[nodiscard]] Result<SecretBytes> NewGuestPIN();

// Everything the hub needs of the application, injected.
struct HubConfig {
  std::string vaultDir;
  // The own-pair PIN of the open vault (DerivePairPIN of its master key); fails while locked.
  std::function<Result<SecretBytes>()> getPIN;
  ID16 vaultID{};
  // The folder that receives files (created when missing).
  std::function<Result<std::string>()> saveDir;
  // Free bytes on the volume holding a folder; absent = unknown (never blocks a file).
  std::function<Result<std::uint64_t>(const std::string&)> diskFree;
  std::function<std::string()> deviceForm;
  std::function<std::string()> hostName;  // absent = HostName()
  // The error log: category and error.
  std::function<void(std::string_view, const Error&)> logError;
  std::shared_ptr<Scheduler> clock;  // absent = SystemScheduler()
  // Adjusts the node's settings before it is created (tests: loopback addresses, discovery port
  // and targets, a quicker announce).
  std::function<void(transport::NodeConfig&)> tuneNode;
  // Idle limits of stream sessions, which the wire itself does not bound.
  Duration sessionIdle = std::chrono::seconds(30);
  Duration answerMargin = std::chrono::seconds(15);
  // Kind 8 (pairing request) sessions go here; absent = the hub's own responder.
  std::function<void(const util::Context&, transport::Session&, ByteView body)> pairSession;
};

class Hub : public std::enable_shared_from_this<Hub> {
 public:
  [[nodiscard]] static std::shared_ptr<Hub> Create(HubConfig cfg);
  ~Hub();

  // Life cycle and accessors.
  [[nodiscard]] Status Start(const util::Context& ctx);
  void Stop();
  // Announces name (already checked and stored) from the next announce on, and sends under it.
  void SetSelfName(std::string name);
  [[nodiscard]] bool Running() const;
  [[nodiscard]] std::string SelfID() const;
  [[nodiscard]] std::string SelfName() const;
  [[nodiscard]] ID16 SelfVaultID() const;
  [[nodiscard]] int Port() const;
  [[nodiscard]] std::string StreamAddr() const;
  void SetSaved(std::shared_ptr<SavedRegistry> reg);
  [[nodiscard]] std::shared_ptr<SavedRegistry> Saved() const;

  // Callbacks (set before the start; each replaces the previous one). The peers callback gets
  // the whole table after a change, at most every peersNoticeGap (changes in between fold into
  // the next table).
  using PeersFn = std::function<void(const std::vector<transport::Peer>&)>;
  using ProgressFn = std::function<void(const ID16&, const transport::Peer&, const std::string&,
                                        std::int64_t, std::int64_t)>;
  using ReceivedFn = std::function<void(const ID16&, const transport::Peer&, const std::string&,
                                        const std::string&)>;
  using IncomingFn = std::function<void(const transport::Peer&, const std::string& token,
                                        const std::string& name, std::int64_t size)>;
  using DoneFn = std::function<void(const ID16&, const transport::Peer&, const std::string&,
                                    const std::optional<Error>&)>;
  using ClipFn = std::function<void(const transport::Peer&, const std::string&)>;
  using ErrFn = std::function<void(const Error&)>;
  using GuestFn = std::function<void(const GuestState&)>;
  using GrantPromptFn = std::function<void(const std::string&, const std::string&, Time)>;
  using SavedChangedFn = std::function<void(const std::vector<SavedDeviceView>&)>;
  using PairedFn = std::function<void(const std::string&, const std::string&, bool)>;
  void OnPeers(PeersFn f);
  void OnFileProgress(ProgressFn f);
  void OnFileReceived(ReceivedFn f);
  void OnIncoming(IncomingFn f);
  void OnTransferDone(DoneFn f);
  // A receive that failed after the sender named its file (never a decline or a stop of this
  // hub): transfer id, sender, file name and the reason. Without it the failure goes to OnError.
  void OnReceiveFailed(DoneFn f);
  void OnClip(ClipFn f);
  void OnError(ErrFn f);
  void OnGuest(GuestFn f);
  void OnGrantPrompt(GrantPromptFn f);
  void OnSavedChanged(SavedChangedFn f);
  void OnPaired(PairedFn f);

  // Peers.
  [[nodiscard]] std::vector<transport::Peer> Peers() const;
  [[nodiscard]] transport::Peer resolvePeer(const transport::Peer& p) const;
  // Discovery's two steps; public so that tests can feed announces under a hand-moved clock.
  void upsertPeer(const transport::Peer& p);
  void expirePeers();

  // Credentials.
  [[nodiscard]] transport::PINSet pinSet();
  [[nodiscard]] Result<transport::PINEntry> pinForEntry(const transport::Peer& p);
  [[nodiscard]] std::optional<std::string> savedPeerFor(std::uint64_t tag) const;
  [[nodiscard]] Result<transport::SessionPtr> dialStream(const transport::Context& ctx,
                                                         transport::Node& node,
                                                         const transport::Peer& peer,
                                                         const OutCred* cred);
  // Register a credential for dials to a device; the returned copy identifies the registration.
  std::shared_ptr<SecretBytes> putOutPIN(const std::string& dev, ByteView pin);
  void dropOutPIN(const std::string& dev, const std::shared_ptr<SecretBytes>& stored);
  std::shared_ptr<SecretBytes> putOutSaved(const std::string& dev, const OutCred& c);
  void dropOutSaved(const std::string& dev, const std::shared_ptr<SecretBytes>& stored);

  // Sending files. The result covers the checks only; the outcome arrives through OnTransferDone.
  using SendProgress = std::function<void(std::int64_t, std::int64_t)>;
  [[nodiscard]] Status SendFilePath(const util::Context& ctx, const std::string& devID,
                                    const std::string& path, SendProgress progress);
  // The PIN buffer is wiped, also on refusal.
  [[nodiscard]] Status SendFilePathWithPIN(const util::Context& ctx, const std::string& devID,
                                           const std::string& path, std::string& pin,
                                           SendProgress progress);
  [[nodiscard]] Status SendFilePathToSaved(const util::Context& ctx, const std::string& devID,
                                           const std::string& path, SendProgress progress);
  [[nodiscard]] Status SendFile(const util::Context& ctx, const std::string& devID,
                                const std::string& name, Bytes data, SendProgress progress);

  // Receiving.
  void ApproveIncoming(const ID16& transferID, bool accept);
  void SetAutoAccept(bool on);

  // Clipboard.
  [[nodiscard]] Status SendClip(const std::string& devID, const std::string& text);

  // Guest PIN mode.
  [[nodiscard]] Result<GuestState> GuestStart();
  void GuestStop();
  [[nodiscard]] GuestState Guest() const;
  [[nodiscard]] bool AllowHandshake(const std::string& source);
  void onGuestAuthFail(const std::string& source);
  // How many sources have failure records (bounded by the window).
  [[nodiscard]] std::size_t guestFailRecords() const;

  // Pairing invites (the responder's side).
  [[nodiscard]] Result<PairingState> PairingStart();
  void PairingStop();
  [[nodiscard]] std::vector<PairingState> PairingList();
  // Consumes the invite a session's trust tag names: a copy of its secret (even tag) or code
  // (odd tag); nothing when it is unknown or expired.
  [[nodiscard]] std::optional<SecretBytes> takePairing(std::uint64_t tag);

  // Pairing (the initiator's side): dials devID in the pairing class with the invite value and
  // saves it once it accepted. The value is wiped on every way out.
  [[nodiscard]] Result<SavedDeviceView> PairWithSecret(const util::Context& ctx,
                                                       const std::string& devID,
                                                       const std::string& name, SecretBytes secret);
  // The responder's side of one pairing session whose first frame (kind 8) was read.
  void handlePairSession(const util::Context& run, transport::Session& s, ByteView body);

  // Saved devices.
  [[nodiscard]] Result<std::vector<SavedDeviceView>> SavedDevicesChecked() const;
  [[nodiscard]] std::vector<SavedDeviceView> SavedDevices() const;
  [[nodiscard]] bool SavedBroken() const;
  [[nodiscard]] Status SavedRemove(const std::string& devID);
  [[nodiscard]] Status SavedSetGrant(const std::string& devID, bool on);
  [[nodiscard]] Status SavedExtendGrant(const std::string& devID);
  // Announces the saved list through OnSavedChanged (after the registry was replaced).
  void savedChanged();

  // One pass of the grant prompter (it runs every minute of the hub's clock while started);
  // public so that tests can drive it under a hand-moved clock.
  void checkGrantPrompts();

  // Blocks until every worker the hub started has ended or the time is up (tests, shutdown).
  bool WaitIdle(std::chrono::milliseconds limit);

  explicit Hub(HubConfig cfg);

 private:
  struct Impl;
  std::unique_ptr<Impl> d_;
  friend struct HubAccess;
};

// Decodes a device id text (either letter case) to 16 bytes; "p2p: the saved device id is
// damaged" otherwise.
[[nodiscard]] Result<ID16> DecodeDeviceID(std::string_view text);

}  // namespace velmora::peers
