// The nearby-devices methods on the bridge, with the front end's argument order.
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

template <class T>
MethodResult one(const Result<T>& r) {
  if (!r) return std::unexpected(r.error());
  return r->toJson();
}

template <class T>
Json list(const std::vector<T>& v) {
  Json out = Json::array();
  for (const auto& x : v) out.push_back(x.toJson());
  return out;
}

}  // namespace

void bindTransportMethods(shell::Bridge& bridge, App& app) {
  auto bind = [&bridge](const char* name, shell::Method m) {
    bridge.bind(std::string("main.App.") + name, std::move(m));
  };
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
    VELMORA_ARG(name, str(a, 0));
    auto r = app.SetDeviceName(*name);
    if (!r) return std::unexpected(r.error());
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
    if (a.is_array() && a.size() > 2 && !a[2].is_null()) {
      VELMORA_ARG(u, str(a, 2));
      uploaded = std::move(*u);
    }
    auto r = app.TransportPickAndSendWithPin(*peer, *pin, uploaded);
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
    util::wipe(*qr);
    return one(r);
  });
  bind("TransportPairWithCode", [&app](const Json& a) -> MethodResult {
    VELMORA_ARG(peer, str(a, 0));
    VELMORA_ARG(code, str(a, 1));
    auto r = app.TransportPairWithCode(*peer, *code);
    util::wipe(*code);
    return one(r);
  });
  bind("TransportApproveIncoming", [&app](const Json& a) -> MethodResult {
    VELMORA_ARG(token, str(a, 0));
    VELMORA_ARG(accept, boolean(a, 1));
    return done(app.TransportApproveIncoming(*token, *accept));
  });
  bind("TransportOpenFile", [&app](const Json& a) -> MethodResult {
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
    util::wipe(*text);
    return done(r);
  });
  bind("ClipSendToPeer", [&app](const Json& a) -> MethodResult {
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
