// The App's nearby-devices methods, which delegate to its transport service, and their bindings
// on the bridge, with the front end's argument order.
#include "desktop/app.hpp"
#include "desktop/detail/bridge_args.hpp"
#include "shell/shell.hpp"
#include "util/strfmt.hpp"

namespace velmora::desktop {

namespace {

using shell::Json;
using shell::MethodResult;

using bridgeargs::arg;
using bridgeargs::boolean;
using bridgeargs::done;
using bridgeargs::str;

// For results whose value has a `toJson`: the error passes on unchanged. Plain strings, booleans
// and string lists have no such method, so their handlers below unpack the result themselves.
template <class T>
MethodResult one(const Result<T>& r) {
  if (!r) return std::unexpected(r.error());
  return r->toJson();
}

// Starts from an explicit array, so an empty vector reaches the front end as [] and not as null.
template <class T>
Json list(const std::vector<T>& v) {
  Json out = Json::array();
  for (const auto& x : v) out.push_back(x.toJson());
  return out;
}

}  // namespace

// --- The App's nearby-devices methods ------------------------------------------------------------

Result<TransportStatusDto> App::TransportStart() {
  // The service locks the App's `mu_` itself here and in most of the calls below, so these methods
  // are to be called without holding it.
  return transport_.start();
}
void App::TransportStop() {
  transport_.stop();
}
TransportStatusDto App::TransportStatus() const {
  // With no hub this is the default status, not running and with empty texts, rather than an
  // error.
  return transport_.status();
}
std::vector<PeerDto> App::TransportPeers() const {
  return transport_.peers();
}
Result<std::string> App::DeviceName() const {
  return transport_.deviceName();
}
Result<std::string> App::SetDeviceName(std::string_view name) {
  return transport_.setDeviceName(name);
}
Status App::TransportSendPath(std::string_view peerID, std::string_view path) {
  return transport_.sendPath(peerID, path);
}
Status App::TransportPickAndSend(std::string_view peerID) {
  return transport_.pickAndSend(peerID);
}
Result<std::vector<std::string>> App::TransportPickFiles() {
  return transport_.pickFiles();
}
Result<bool> App::TransportPickAndSendWithPin(std::string_view peerID, std::string_view pinText,
                                              std::string_view uploaded) {
  // The result is true when the file was sent and false when the chooser was closed without a
  // choice; a refusal or a failed send is an error.
  return transport_.pickAndSendWithPin(peerID, pinText, uploaded);
}
Result<GuestDto> App::TransportGuestStart() {
  return transport_.guestStart();
}
Result<GuestDto> App::TransportGuestStop() {
  return transport_.guestStop();
}
GuestDto App::TransportGuestState() const {
  return transport_.guestState();
}
Result<std::vector<SavedDeviceDto>> App::TransportSavedDevices() const {
  // With no hub the answer is an empty list, not an error.
  return transport_.savedDevices();
}
Status App::TransportSavedReset() {
  return transport_.savedReset();
}
Status App::TransportSavedRemove(std::string_view peerID) {
  return transport_.savedRemove(peerID);
}
Status App::TransportSavedGrant(std::string_view peerID, bool on) {
  return transport_.savedGrant(peerID, on);
}
Status App::TransportSavedGrantExtend(std::string_view peerID) {
  return transport_.savedGrantExtend(peerID);
}
Result<PairingDto> App::TransportPairingStart() {
  return transport_.pairingStart();
}
PairingDto App::TransportPairingState() const {
  // Tells whether an invite is open and until when, but leaves the QR text and the code empty;
  // those come with the answer to TransportPairingStart.
  return transport_.pairingState();
}
void App::TransportPairingStop() {
  transport_.pairingStop();
}
Status App::TransportSendPathToSaved(std::string_view peerID, std::string_view path) {
  return transport_.sendPathToSaved(peerID, path);
}
Status App::TransportPickAndSendToSaved(std::string_view peerID) {
  return transport_.pickAndSendToSaved(peerID);
}
Result<SavedDeviceDto> App::TransportPairWithQR(std::string_view qr) {
  return transport_.pairWithQR(qr);
}
Result<SavedDeviceDto> App::TransportPairWithCode(std::string_view peerID, std::string_view code) {
  return transport_.pairWithCode(peerID, code);
}
Status App::TransportApproveIncoming(std::string_view token, bool accept) {
  return transport_.approveIncoming(token, accept);
}
Status App::TransportOpenFile(std::string_view path) {
  return transport_.openFile(path);
}
Status App::TransportRevealFile(std::string_view path) {
  return transport_.revealFile(path);
}
Status App::TransportSendClip(std::string_view peerID, std::string_view text) {
  return transport_.sendClip(peerID, text);
}
Status App::ClipSendToPeer(std::string_view id, std::string_view peerID) {
  // The clipboard side finds the text that belongs to `id` and hands it back to the service's
  // `sendClip`, so the checks there apply to this route too.
  return transport_.clipSendToPeer(id, peerID);
}
Status App::ClipSendCurrentToPeer(std::string_view peerID) {
  return transport_.clipSendCurrentToPeer(peerID);
}
std::shared_ptr<peers::Hub> App::transportHub() const {
  // The caller gets shared ownership, so the hub it holds stays valid even if a stop drops the
  // service's own pointer meanwhile.
  return transport_.currentHub();
}

// --- Bindings ------------------------------------------------------------------------------------

void bindTransportMethods(shell::Bridge& bridge, App& app) {
  // Puts the common prefix before the name, so "DeviceName" is registered as
  // "main.App.DeviceName". The handlers keep a reference to `app`, which therefore has to outlive
  // the bindings; `bridge` is needed during this function alone.
  auto bind = [&bridge](const char* name, shell::Method m) {
    bridge.bind(std::string("main.App.") + name, std::move(m));
  };
  // No return type is spelled out where `one` or `done` is the whole body. Handlers that return a
  // Json in one place and an unexpected error in another need `MethodResult` named, or the types
  // would not agree.
  bind("TransportStart", [&app](const Json&) { return one(app.TransportStart()); });
  bind("TransportStatus",
       [&app](const Json&) -> MethodResult { return app.TransportStatus().toJson(); });
  bind("TransportPeers",
       [&app](const Json&) -> MethodResult { return list(app.TransportPeers()); });
  bind("DeviceName", [&app](const Json&) -> MethodResult {
    auto r = app.DeviceName();
    if (!r) return std::unexpected(r.error());
    return Json(*r);
  });
  bind("SetDeviceName", [&app](const Json& a) -> MethodResult {
    // The handlers dereference what VELMORA_ARG declares without a test of their own, so they rely
    // on the macro to leave the handler when an argument cannot be read. The number is the
    // position in the front end's argument list.
    VELMORA_ARG(name, str(a, 0));
    auto r = app.SetDeviceName(*name);
    if (!r) return std::unexpected(r.error());
    // Answers with the name as it was stored, not with an echo of the argument.
    return Json(*r);
  });
  bind("TransportSendPath", [&app](const Json& a) -> MethodResult {
    VELMORA_ARG(peer, str(a, 0));
    VELMORA_ARG(path, str(a, 1));
    return done(app.TransportSendPath(*peer, *path));
  });
  bind("TransportPickAndSend", [&app](const Json& a) -> MethodResult {
    VELMORA_ARG(peer, str(a, 0));
    return done(app.TransportPickAndSend(*peer));
  });
  bind("TransportPickFiles", [&app](const Json&) -> MethodResult {
    auto r = app.TransportPickFiles();
    if (!r) return std::unexpected(r.error());
    return Json(*r);
  });
  bind("TransportPickAndSendWithPin", [&app](const Json& a) -> MethodResult {
    VELMORA_ARG(peer, str(a, 0));
    VELMORA_ARG(pin, str(a, 1));
    std::string uploaded;
    // The third argument may be left out or null, and both leave `uploaded` empty, which makes the
    // service open the file chooser. So ["p", "1234"] and ["p", "1234", null] act alike. The array
    // test comes first because size and index make sense for an array alone.
    if (a.is_array() && a.size() > 2 && !a[2].is_null()) {
      VELMORA_ARG(u, str(a, 2));
      uploaded = std::move(*u);
    }
    auto r = app.TransportPickAndSendWithPin(*peer, *pin, uploaded);
    // Wiped before the result is looked at, so the failing exit passes here too. The service was
    // given a view of this text and works on a copy that it wipes itself.
    util::wipe(*pin);
    if (!r) return std::unexpected(r.error());
    return Json(*r);
  });
  bind("TransportGuestStart", [&app](const Json&) { return one(app.TransportGuestStart()); });
  bind("TransportGuestStop", [&app](const Json&) { return one(app.TransportGuestStop()); });
  bind("TransportGuestState",
       [&app](const Json&) -> MethodResult { return app.TransportGuestState().toJson(); });
  bind("TransportSavedDevices", [&app](const Json&) -> MethodResult {
    auto r = app.TransportSavedDevices();
    if (!r) return std::unexpected(r.error());
    return list(*r);
  });
  bind("TransportSavedReset", [&app](const Json&) { return done(app.TransportSavedReset()); });
  bind("TransportSavedRemove", [&app](const Json& a) -> MethodResult {
    VELMORA_ARG(peer, str(a, 0));
    return done(app.TransportSavedRemove(*peer));
  });
  bind("TransportSavedGrant", [&app](const Json& a) -> MethodResult {
    VELMORA_ARG(peer, str(a, 0));
    VELMORA_ARG(on, boolean(a, 1));
    return done(app.TransportSavedGrant(*peer, *on));
  });
  bind("TransportSavedGrantExtend", [&app](const Json& a) -> MethodResult {
    VELMORA_ARG(peer, str(a, 0));
    return done(app.TransportSavedGrantExtend(*peer));
  });
  bind("TransportPairingStart", [&app](const Json&) { return one(app.TransportPairingStart()); });
  bind("TransportPairingState",
       [&app](const Json&) -> MethodResult { return app.TransportPairingState().toJson(); });
  bind("TransportPairingStop", [&app](const Json&) -> MethodResult {
    app.TransportPairingStop();
    // The method has no result and cannot fail, so the front end gets an explicit null.
    return Json(nullptr);
  });
  bind("TransportSendPathToSaved", [&app](const Json& a) -> MethodResult {
    VELMORA_ARG(peer, str(a, 0));
    VELMORA_ARG(path, str(a, 1));
    return done(app.TransportSendPathToSaved(*peer, *path));
  });
  bind("TransportPickAndSendToSaved", [&app](const Json& a) -> MethodResult {
    VELMORA_ARG(peer, str(a, 0));
    return done(app.TransportPickAndSendToSaved(*peer));
  });
  bind("TransportPairWithQR", [&app](const Json& a) -> MethodResult {
    VELMORA_ARG(qr, str(a, 0));
    auto r = app.TransportPairWithQR(*qr);
    // The QR text carries the pairing secret, so the argument is wiped on success and failure
    // alike. That has to wait until the call is over, since the service reads this very buffer
    // through a view.
    util::wipe(*qr);
    return one(r);
  });
  bind("TransportPairWithCode", [&app](const Json& a) -> MethodResult {
    VELMORA_ARG(peer, str(a, 0));
    VELMORA_ARG(code, str(a, 1));
    auto r = app.TransportPairWithCode(*peer, *code);
    // Same order as for the QR text: call, wipe, then build the answer, which holds its own data
    // and does not point into `code`.
    util::wipe(*code);
    return one(r);
  });
  bind("TransportApproveIncoming", [&app](const Json& a) -> MethodResult {
    // Taken as plain text here; the service checks that it is 32 hex digits.
    VELMORA_ARG(token, str(a, 0));
    VELMORA_ARG(accept, boolean(a, 1));
    return done(app.TransportApproveIncoming(*token, *accept));
  });
  bind("TransportOpenFile", [&app](const Json& a) -> MethodResult {
    // The path is whatever the page sent. The service compares it with the files received in this
    // run before it goes to the system.
    VELMORA_ARG(path, str(a, 0));
    return done(app.TransportOpenFile(*path));
  });
  bind("TransportRevealFile", [&app](const Json& a) -> MethodResult {
    VELMORA_ARG(path, str(a, 0));
    return done(app.TransportRevealFile(*path));
  });
  bind("TransportSendClip", [&app](const Json& a) -> MethodResult {
    VELMORA_ARG(peer, str(a, 0));
    VELMORA_ARG(text, str(a, 1));
    auto r = app.TransportSendClip(*peer, *text);
    // Clipboard text can be as private as a PIN, so the argument is wiped once the service has
    // returned.
    util::wipe(*text);
    return done(r);
  });
  bind("ClipSendToPeer", [&app](const Json& a) -> MethodResult {
    // The clipboard entry comes first and the peer second, the reverse of the other sending
    // methods. Both are strings, so a swap would compile and show up at run time.
    VELMORA_ARG(id, str(a, 0));
    VELMORA_ARG(peer, str(a, 1));
    return done(app.ClipSendToPeer(*id, *peer));
  });
  bind("ClipSendCurrentToPeer", [&app](const Json& a) -> MethodResult {
    VELMORA_ARG(peer, str(a, 0));
    return done(app.ClipSendCurrentToPeer(*peer));
  });
}

}  // namespace velmora::desktop
