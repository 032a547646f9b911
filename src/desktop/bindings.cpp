// Every App method on the bridge, by full name, with the front end's argument order. Each handler
// decodes its positional arguments, calls App and encodes the result; nothing else lives here.
#include <functional>

#include "desktop/app.hpp"
#include "desktop/detail/bridge_args.hpp"
#include "desktop/vault/genpass.hpp"
#include "desktop/vault/totp.hpp"
#include "platform/protect.hpp"
#include "shell/shell.hpp"
#include "util/json_writer.hpp"
#include "util/strfmt.hpp"

namespace velmora::desktop {

namespace {

using shell::Json;
using shell::MethodResult;
using shell::WrittenResult;

using bridgeargs::arg;
using bridgeargs::badArg;
using bridgeargs::boolean;
using bridgeargs::done;
using bridgeargs::str;

// Turns one positional argument into field DTOs for AddItem and UpdateItem. Null gives an empty
// list, so callers cannot tell null from []. Any other value that is not an array is refused with
// an error that carries the argument's index.
Result<std::vector<FieldDto>> fields(const Json& args, std::size_t i) {
  const Json& a = arg(args, i);
  std::vector<FieldDto> out;
  if (a.is_null()) return out;
  if (!a.is_array()) return std::unexpected(badArg(i, "a list of fields"));
  for (const auto& f : a) {
    auto d = FieldDto::fromJson(f);
    // One bad element fails the whole call with that element's own error. The fields decoded
    // before it are dropped, so App never receives a partial list.
    if (!d) return std::unexpected(d.error());
    out.push_back(std::move(*d));
  }
  return out;
}

// Starts from the defaults of GenOptions and overwrites only the keys that are present and not
// null. For example {"len": 20, "upper": false} sets those two and leaves lower, digit and symbol
// at their defaults. Keys it does not know are ignored, and null in place of the object means all
// defaults.
Result<GenOptions> genOptions(const Json& args, std::size_t i) {
  const Json& a = arg(args, i);
  GenOptions o;
  if (a.is_null()) return o;
  if (!a.is_object()) return std::unexpected(badArg(i, "password options"));
  if (auto it = a.find("len"); it != a.end() && !it->is_null()) {
    // A length with a fraction, such as 12.5, is refused rather than cut to 12. No range is
    // checked here; the number goes on to genPassword as given.
    if (!it->is_number_integer()) return std::unexpected(badArg(i, "an integer length"));
    o.len = it->get<std::int64_t>();
  }
  // Each pair joins a JSON key to the address of its flag in `o`, so one loop body checks and
  // stores all four. The pairs must share one type, so an option that is not a bool needs its own
  // block, as "len" has.
  for (auto [name, out] : {std::pair{"lower", &o.lower}, std::pair{"upper", &o.upper},
                           std::pair{"digit", &o.digit}, std::pair{"symbol", &o.symbol}})
    if (auto it = a.find(name); it != a.end() && !it->is_null()) {
      if (!it->is_boolean()) return std::unexpected(badArg(i, "boolean character sets"));
      *out = it->get<bool>();
    }
  return o;
}

template <class T>
Json listJson(const std::vector<T>& v) {
  // Starting from an explicit array makes an empty list encode as [] and not as null.
  Json out = Json::array();
  for (const auto& x : v) out.push_back(x.toJson());
  return out;
}

// Record lists go to the page as text written straight from the DTOs, without a JSON tree that
// would copy every value once more and never wipe it. A long list is written on a few threads,
// and each thread drops (and wipes) the DTOs it has written, so the list and its text are not
// held in full at once; the text is sent in the pieces the threads wrote.
template <class T>
util::JsonText writtenList(std::vector<T>& v) {
  // Both callbacks may run on several threads at once and take no lock. That works because each
  // touches only the elements it was given by index and never the vector itself.
  util::JsonText text = util::writeJsonArray(
      v.size(), [&](util::JsonWriter& w, std::size_t i) { v[i].writeJson(w); },
      [&](std::size_t begin, std::size_t end) {
        // The written elements are overwritten in place, not erased. Erasing would shift the rest
        // and break the indexes other threads are still using.
        for (std::size_t i = begin; i < end; ++i) v[i] = T{};
      });
  // By now the elements are blank; this drops the slots. The caller's vector is therefore empty
  // afterwards and cannot be written a second time.
  v.clear();
  return text;
}

// Leaves its DTO untouched, unlike writtenList: the object lives on in the Result held by
// `written` until that function returns.
template <class T>
std::string writtenOne(const T& x) {
  return util::writeJson([&](util::JsonWriter& w) { x.writeJson(w); });
}

// Takes the Result by value, so it owns the DTOs and can hand them to `write` as a modifiable
// object, which writtenList needs to empty the list. `write` runs only on success; an error is
// moved out unchanged.
template <class T, class Write>
WrittenResult written(Result<T> r, Write write) {
  if (!r) return std::unexpected(std::move(r.error()));
  return write(*r);
}

// The counterpart of `written` for replies built as a JSON tree. It binds to the caller's Result
// instead of copying it, and `enc` gets the value itself, so an encoder that takes a non-const
// string can wipe the original in place.
template <class T, class Encode>
MethodResult encoded(Result<T>&& r, Encode enc) {
  if (!r) return std::unexpected(std::move(r.error()));
  return enc(*r);
}

}  // namespace

// The handlers stored in the bridge keep a reference to `app`, so App must outlive every call the
// bridge can still make. The two local helpers are used only while this function runs.
void bindApp(shell::Bridge& bridge, App& app) {
  auto bind = [&bridge](const char* name, shell::Method m) {
    bridge.bind(std::string("main.App.") + name, std::move(m));
  };
  // For handlers that answer with finished JSON text instead of a tree. List, Search, GetItem and
  // ListMemory use it.
  auto bindWritten = [&bridge](const char* name, shell::WrittenMethod m) {
    bridge.bindWritten(std::string("main.App.") + name, std::move(m));
  };

  bind("AppVersion", [&app](const Json&) -> MethodResult { return Json(app.AppVersion()); });
  bind("VaultPath", [&app](const Json&) -> MethodResult { return Json(app.VaultPath()); });
  // Where the device key was last found: "secret_service", "file" (with its path), "locked",
  // "unreachable", or "" before it was first needed.
  bind("DeviceKeyStore", [](const Json&) -> MethodResult {
    // Unknown leaves the switch and reaches the empty store name below. Without a default label,
    // the compiler can warn when an enumerator is added and not handled here.
    switch (platform::deviceKeyStore()) {
      case platform::DeviceKeyStore::SecretService:
        return Json{{"store", "secret_service"}};
      case platform::DeviceKeyStore::File:
        return Json{{"store", "file"}, {"path", platform::deviceKeyPath()}};
      case platform::DeviceKeyStore::Locked:
        return Json{{"store", "locked"}};
      case platform::DeviceKeyStore::Unreachable:
        return Json{{"store", "unreachable"}};
      case platform::DeviceKeyStore::Unknown:
        break;
    }
    return Json{{"store", ""}};
  });
  bind("Exists", [&app](const Json&) -> MethodResult { return Json(app.Exists()); });
  bind("Load", [&app](const Json&) { return done(app.Load()); });
  bind("Init", [&app](const Json& a) -> MethodResult {
    VELMORA_ARG(pw, str(a, 0));
    auto made = app.Init(*pw);
    // Wiped before the result is examined, so the password copy is cleared whether Init succeeded
    // or failed. The other password handlers keep the same order.
    util::wipe(*pw);
    // The code is copied into the reply first and the string wiped after; the other way round the
    // page would receive a wiped value.
    return encoded(std::move(made), [](std::string& c) {
      Json j(c);
      util::wipe(c);
      return j;
    });
  });
  bind("InitTwoFactor", [&app](const Json& a) -> MethodResult {
    VELMORA_ARG(pw, str(a, 0));
    auto made = app.InitTwoFactor(*pw);
    util::wipe(*pw);
    return encoded(std::move(made), [](const InitTwoFactorDto& d) { return d.toJson(); });
  });
  bind("Unlock", [&app](const Json& a) -> MethodResult {
    VELMORA_ARG(pw, str(a, 0));
    auto r = app.Unlock(*pw);
    util::wipe(*pw);
    return done(r);
  });
  // Both arguments are decoded before App is called, so a bad key argument never starts an unlock
  // attempt.
  bind("UnlockWithSecretKey", [&app](const Json& a) -> MethodResult {
    VELMORA_ARG(pw, str(a, 0));
    VELMORA_ARG(key, str(a, 1));
    auto r = app.UnlockWithSecretKey(*pw, *key);
    util::wipe(*pw);
    util::wipe(*key);
    return done(r);
  });
  bind("UnlockRecovery", [&app](const Json& a) -> MethodResult {
    VELMORA_ARG(code, str(a, 0));
    auto r = app.UnlockRecovery(*code);
    util::wipe(*code);
    return done(r);
  });
  bind("Lock", [&app](const Json&) -> MethodResult {
    app.Lock();
    return Json(nullptr);
  });
  bind("ResetPassword", [&app](const Json& a) -> MethodResult {
    VELMORA_ARG(pw, str(a, 0));
    auto r = app.ResetPassword(*pw);
    util::wipe(*pw);
    return done(r);
  });
  bind("ResetVault", [&app](const Json&) { return done(app.ResetVault()); });

  // List and Search share one path: ListText is SearchText with an empty query.
  bindWritten("List", [&app](const Json&) -> WrittenResult { return app.ListText(); });
  bindWritten("Search", [&app](const Json& a) -> WrittenResult {
    VELMORA_ARG(q, str(a, 0));
    return app.SearchText(*q);
  });
  bindWritten("GetItem", [&app](const Json& a) -> WrittenResult {
    VELMORA_ARG(id, str(a, 0));
    // The template argument must be spelled out, because `written` cannot deduce which writtenOne
    // is meant from the bare name.
    return written(app.GetItem(*id), writtenOne<ItemDto>);
  });
  bind("DefaultFields", [&app](const Json& a) -> MethodResult {
    VELMORA_ARG(kind, str(a, 0));
    return encoded(app.DefaultFields(*kind), listJson<FieldDto>);
  });
  bind("AddItem", [&app](const Json& a) -> MethodResult {
    VELMORA_ARG(kind, str(a, 0));
    VELMORA_ARG(title, str(a, 1));
    VELMORA_ARG(fs, fields(a, 2));
    return encoded(app.AddItem(*kind, *title, *fs), [](const std::string& id) { return Json(id); });
  });
  // The id comes first, so the remaining arguments sit one place later than in AddItem: the fields
  // are argument 3 here and 2 there.
  bind("UpdateItem", [&app](const Json& a) -> MethodResult {
    VELMORA_ARG(id, str(a, 0));
    VELMORA_ARG(kind, str(a, 1));
    VELMORA_ARG(title, str(a, 2));
    VELMORA_ARG(fs, fields(a, 3));
    return done(app.UpdateItem(*id, *kind, *title, *fs));
  });
  bind("DeleteItem", [&app](const Json& a) -> MethodResult {
    VELMORA_ARG(id, str(a, 0));
    return done(app.DeleteItem(*id));
  });
  bind("SetFavorite", [&app](const Json& a) -> MethodResult {
    VELMORA_ARG(id, str(a, 0));
    VELMORA_ARG(fav, boolean(a, 1));
    return done(app.SetFavorite(*id, *fav));
  });
  bind("SetOrganization", [&app](const Json& a) -> MethodResult {
    VELMORA_ARG(id, str(a, 0));
    VELMORA_ARG(category, str(a, 1));
    VELMORA_ARG(tags, str(a, 2));
    return done(app.SetOrganization(*id, *category, *tags));
  });
  bind("SecurityScore", [&app](const Json&) -> MethodResult {
    return encoded(app.SecurityScore(), [](const SecurityScoreDto& d) { return d.toJson(); });
  });
  bindWritten("ListMemory", [&app](const Json&) -> WrittenResult {
    // Emptying the list while it is written is harmless to others, since it belongs to the Result
    // inside `written`.
    return written(app.ListMemory(), writtenList<MemoryDto>);
  });
  bind("AddMemory", [&app](const Json& a) -> MethodResult {
    VELMORA_ARG(type, str(a, 0));
    VELMORA_ARG(title, str(a, 1));
    VELMORA_ARG(content, str(a, 2));
    return encoded(app.AddMemory(*type, *title, *content),
                   [](const MemoryDto& d) { return d.toJson(); });
  });

  bind("SecretKeyStatus",
       [&app](const Json&) -> MethodResult { return app.SecretKeyStatus().toJson(); });
  bind("RevealSecretKey", [&app](const Json&) -> MethodResult {
    // RevealSecretKey leaves wiping to its caller, which is this handler: the key is wiped once
    // the reply holds its copy.
    return encoded(app.RevealSecretKey(), [](std::string& k) {
      Json j(k);
      util::wipe(k);
      return j;
    });
  });

  bind("UsageMap", [&app](const Json&) -> MethodResult {
    return encoded(app.UsageMap(), [](const std::map<std::string, std::int64_t>& m) {
      // An explicit object, so a device with no recorded use answers {} and not null.
      Json j = Json::object();
      for (const auto& [id, at] : m) j[id] = at;
      return j;
    });
  });
  bind("UsageTouch", [&app](const Json& a) -> MethodResult {
    VELMORA_ARG(id, str(a, 0));
    return done(app.UsageTouch(*id));
  });

  bind("BiometricAvailable",
       [&app](const Json&) -> MethodResult { return Json(app.BiometricAvailable()); });
  bind("BiometricEnabled",
       [&app](const Json&) -> MethodResult { return Json(app.BiometricEnabled()); });
  bind("BiometricEnable", [&app](const Json&) { return done(app.BiometricEnable()); });
  bind("BiometricDisable", [&app](const Json&) { return done(app.BiometricDisable()); });
  // Null only says that the request was handed on, not that the user was verified; the outcome
  // arrives later as an event.
  bind("BiometricAuth", [&app](const Json& a) -> MethodResult {
    VELMORA_ARG(reason, str(a, 0));
    app.BiometricAuth(std::move(*reason));
    return Json(nullptr);
  });
  bind("BiometricUnlock", [&app](const Json&) { return done(app.BiometricUnlock()); });
  bind("BiometricCancel", [&app](const Json&) -> MethodResult {
    app.BiometricCancel();
    return Json(nullptr);
  });

  // Answers null even when no main window is set. In that case EnterMain has already started
  // auto-lock and then returns without touching a window.
  bind("EnterMain", [&app](const Json&) -> MethodResult {
    app.EnterMain();
    return Json(nullptr);
  });
  // The clipboard is cleared before the windows are looked up, so that happens even when there is
  // no sign-in window to show.
  bind("EnterAuth", [&app](const Json&) -> MethodResult {
    app.EnterAuth();
    return Json(nullptr);
  });
  // These functions receive the bridge and App but not the local helpers, so each has to put
  // "main.App." before its names itself.
  bindModuleMethods(bridge, app);
  bindSyncMethods(bridge, app);
  bindJoinMethods(bridge, app);
  bindShareMethods(bridge, app);
  bindBackupMethods(bridge, app);
  bindUpdateMethods(bridge, app);
  bindVaultXferMethods(bridge, app);
  bindGatewayMethods(bridge, app);

  // Uses no App state, so it works with no vault loaded. Null options generate with the defaults,
  // and the generated string is wiped after it is copied into the reply.
  bind("GenPassword", [](const Json& a) -> MethodResult {
    VELMORA_ARG(o, genOptions(a, 0));
    return encoded(genPassword(*o), [](std::string& p) {
      Json j(p);
      util::wipe(p);
      return j;
    });
  });
  bind("TotpCode", [](const Json& a) -> MethodResult {
    VELMORA_ARG(secret, str(a, 0));
    auto code = totpCode(util::asBytes(*secret));
    // Must stay after the calculation, which reads these bytes, and before the error check, so
    // that a failed calculation also clears the secret.
    util::wipe(*secret);
    if (!code) return std::unexpected(code.error());
    return Json(*code);
  });
  bind("TotpPeriod", [](const Json& a) -> MethodResult {
    VELMORA_ARG(secret, str(a, 0));
    auto p = totpPeriod(util::asBytes(*secret));
    util::wipe(*secret);
    if (!p) return std::unexpected(p.error());
    return Json(*p);
  });
  bind("TotpImport", [](const Json& a) -> MethodResult {
    VELMORA_ARG(uri, str(a, 0));
    // The fields of `d` are read after the address text is wiped, so totpImport has to return
    // strings of its own and not views into its input.
    auto d = totpImport(util::asBytes(*uri));
    util::wipe(*uri);
    if (!d) return std::unexpected(d.error());
    Json j = Json::object();
    j["value"] = d->value;
    j["title"] = d->title;
    j["digits"] = d->digits;
    j["period"] = d->period;
    j["algorithm"] = d->algorithm;
    return j;
  });

  bindErrorLogMethods(bridge, app);
  bindTransportMethods(bridge, app);

  // The clipboard handlers call the session's clipboard state directly through app.clip(). The
  // decoded text is wiped once that call has returned, on success and failure alike.
  bind("ClipCopy", [&app](const Json& a) -> MethodResult {
    VELMORA_ARG(text, str(a, 0));
    auto r = app.clip().ClipCopy(*text);
    util::wipe(*text);
    return done(r);
  });
  bind("ClipCopySecret", [&app](const Json& a) -> MethodResult {
    VELMORA_ARG(text, str(a, 0));
    VELMORA_ARG(autoClear, boolean(a, 1));
    auto r = app.clip().ClipCopySecret(*text, *autoClear);
    util::wipe(*text);
    return done(r);
  });
  bind("ClipRefreshSecret", [&app](const Json& a) -> MethodResult {
    VELMORA_ARG(text, str(a, 0));
    VELMORA_ARG(autoClear, boolean(a, 1));
    auto r = app.clip().ClipRefreshSecret(*text, *autoClear);
    util::wipe(*text);
    // Unlike ClipCopySecret, this call yields a value as well as success or failure, so the value
    // is sent to the page.
    if (!r) return std::unexpected(r.error());
    return Json(*r);
  });
  bind("ClipHistory", [&app](const Json&) -> MethodResult {
    // An empty history answers [] and not null.
    Json out = Json::array();
    for (const auto& e : app.clip().ClipHistory())
      out.push_back(Json{{"id", e.id}, {"text", e.text}, {"at", e.at}, {"source", e.source}});
    return out;
  });
  bind("ClipPick", [&app](const Json& a) -> MethodResult {
    VELMORA_ARG(id, str(a, 0));
    return done(app.clip().ClipPick(*id));
  });
  bind("ClipClearHistory", [&app](const Json&) -> MethodResult {
    app.clip().ClipClearHistory();
    return Json(nullptr);
  });
}

}  // namespace velmora::desktop
