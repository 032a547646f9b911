// The desktop application shell: hosts the web front end and connects it to the bound service.
//
// One `Bridge` holds the service's methods by full name ("main.App.Unlock") and fans events out to
// windows. Two transports carry it, both behind the shell's runtime script so the front end only
// sees `invoke` and the event API:
//   - native mode: GTK windows with WebKitGTK web views, assets from the "velmora" URI scheme,
//     calls through a script-message handler (no network port);
//   - browser mode: a loopback HTTP server on 127.0.0.1 (the last launch's port when free)
//     guarded by a per-launch 256-bit token, Host and Origin checks, and one server-sent-event
//     stream per window.
// Call arguments and results are never logged.
//
// Example:
//   shell::Bridge bridge;
//   bridge.bind("main.App.AppVersion", [](const shell::Json&) -> shell::MethodResult {
//     return shell::Json("1.4.8");
//   });
//   auto app = shell::newBrowserApplication({.bridge = &bridge, .assets = assets});
//
// Thread safety: `Bridge` is safe to call and emit from any thread once its methods are bound
// (bind before any transport starts). `Window` operations may be called from any thread; they are
// carried out on the UI thread. The caller owns the `Bridge` and the assets and keeps them alive
// for the application's life; the application owns its windows.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.hpp"
#include "util/json_writer.hpp"

namespace velmora::shell {

using Json = nlohmann::ordered_json;
using MethodResult = std::expected<Json, util::Error>;
// A bound method: receives the positional arguments as a JSON array.
using Method = std::function<MethodResult(const Json& args)>;
// A method whose result is already JSON text (util::writeJson, util::writeJsonArray), for replies
// too large to build as a tree first: the bridge sends the text as it is, piece by piece.
using WrittenResult = std::expected<util::JsonText, util::Error>;
using WrittenMethod = std::function<WrittenResult(const Json& args)>;

// Parses JSON text through memory that is wiped as it is freed (a discarded value on bad input).
// Each string of the result is made once at its final size, so wipeJsonStrings clears the only
// copy: requests carry passwords and keys. Arrays and objects nested deeper than MaxRequestDepth
// are bad input too: every walk of a request's tree recurses.
inline constexpr int MaxRequestDepth = 64;
[[nodiscard]] Json parseWiping(std::string_view text);
// The answer to a request nested deeper than MaxRequestDepth.
inline constexpr std::string_view TooDeepText =
    "invalid call: the request is nested too deeply (limit 64)";
// Clears every string value of `j` in place.
void wipeJsonStrings(Json& j);

// What a call returns to the page: the first result as JSON text (written as Go's encoding/json
// writes it), or the error's text alone. A long result stays in the pieces it was written in, for
// the transport to send one after another. The body may hold secret values: it wipes itself when
// it goes, once the transport has sent it.
struct Reply {
  bool ok = false;
  util::JsonText body;
};

class Bridge {
 public:
  // Window name meaning "every window" for event listeners.
  static constexpr std::string_view AllWindows = "";
  using Listener =
      std::function<void(std::string_view window, std::string_view name, const std::string& data)>;

  // Binds `fullName` (for example "main.App.AppVersion"). A later bind replaces an earlier one.
  void bind(std::string fullName, Method m);
  void bindWritten(std::string fullName, WrittenMethod m);
  [[nodiscard]] bool has(std::string_view fullName) const;

  // Runs one call given as {"method": "...", "args": [...]}; never throws. The parsed request
  // and the arguments are wiped once the call returns.
  [[nodiscard]] Reply call(std::string_view request) const;
  // The same, and the request text is wiped in place afterwards (a buffer the transport owns).
  [[nodiscard]] Reply callAndWipe(std::string& request) const;
  // The same on a request already parsed with parseWiping; its strings are wiped afterwards.
  [[nodiscard]] Reply callParsed(Json& request) const;
  [[nodiscard]] Reply invoke(std::string_view fullName, const Json& args) const;

  // Events: `data` arrives at the page as the payload's JSON text (JSON null for none).
  void emit(std::string_view name, const Json& payload) const;
  void emitTo(std::string_view window, std::string_view name, const Json& payload) const;

  [[nodiscard]] int addListener(Listener l);
  void removeListener(int id);

  // Debug tracing: told each call's method name and outcome, never its arguments or result.
  using Trace = std::function<void(std::string_view method, bool ok)>;
  void setTrace(Trace t);

 private:
  [[nodiscard]] Reply run(std::string_view fullName, const Json& args) const;

  // Exactly one of the two is set.
  struct Bound {
    Method tree;
    WrittenMethod written;
  };

  mutable std::mutex mu_;
  Trace trace_;
  std::map<std::string, Bound, std::less<>> methods_;
  std::map<int, std::shared_ptr<const Listener>> listeners_;
  int nextListener_ = 1;
};

// The front-end files embedded in the executable, by path without the leading slash
// ("index.html"); a request for "/" serves "index.html".
struct Asset {
  std::string_view data;
  std::string_view contentType;
};
using Assets = std::map<std::string, Asset, std::less<>>;
[[nodiscard]] std::string_view contentTypeFor(std::string_view path);

// The shell's own script, served at RuntimePath in both modes: `window.velmora` with
// mode ("native" or "browser"), call(method, ...args), on(event, fn), setTitle(text), minimise(),
// quit(), clipboardWrite(text). It reports keys and pointer input (trusted events only, at most
// one report every 2 s) as the operation "activity". In browser mode it also announces the
// local event "shell:stopped" once the event stream has ended and the back end cannot be reached,
// and has upload(file) (a File of a file input; resolves to its path in the exchange folder) and
// download(path, name) (a staged file, saved by the browser).
inline constexpr std::string_view RuntimePath = "/__velmora/runtime.js";
[[nodiscard]] std::string_view runtimeScript();

struct Rgba {
  std::uint8_t r = 255, g = 255, b = 255, a = 255;
};

struct WindowOptions {
  std::string name;  // "auth", "main": the window's event address
  std::string title;
  int width = 800, height = 600;
  int minWidth = 0, minHeight = 0;
  bool resizable = true;
  std::string url = "/";
  bool frameless = false;
  Rgba background;
  bool transparent = false;
  bool decorations = true;  // the frameless window's shadow
  bool hidden = false;
  bool acceptFiles = false;
};

// The element files were dropped on: its id and attributes.
struct DropTarget {
  std::string id;
  std::map<std::string, std::string> attrs;
};
using FilesDropped =
    std::function<void(std::vector<std::string> paths, std::optional<DropTarget> target)>;

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& name() const = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void focus() = 0;
  virtual void reload() = 0;
  virtual bool isMinimised() = 0;
  virtual void restore() = 0;
  virtual void setTitle(const std::string& title) = 0;
  // The native window (a GtkWindow*), or null where there is none.
  virtual void* nativeHandle() = 0;
  // Returns the window to input (a system prompt over it may leave it refusing input); true when
  // it had been disabled. Windows without such a state have nothing to do.
  virtual bool ensureEnabled() { return false; }
  virtual void onFilesDropped(FilesDropped cb) = 0;
};

struct AppOptions {
  std::string name;
  std::string description;
  Bridge* bridge = nullptr;
  const Assets* assets = nullptr;
  bool debug = false;
  // Native mode keeps the web view's own data (local storage) here; empty keeps none.
  std::string dataDir;
  std::function<void()> onShutdown;  // called once when the run loop ends
  // Called (from any thread) when a page reports real keyboard or pointer input; the page
  // throttles its reports.
  std::function<void()> onUserActivity;
  // Browser mode takes this port when it is free (so the pages keep their origin and with it
  // their storage), else one the system picks; 0 always lets the system pick.
  int preferredPort = 0;
  // Browser mode's file exchange: a private folder (made 0700, emptied at start and at the end)
  // that holds the files pages upload and the files made for them to download. Empty: none.
  std::string exchangeDir;
};

class Application {
 public:
  virtual ~Application() = default;
  // The application keeps the window; the reference stays valid until the application ends.
  virtual Window& createWindow(const WindowOptions& opts) = 0;
  // Runs until quit. Returns an error when the loop cannot run.
  [[nodiscard]] virtual std::expected<void, util::Error> run() = 0;
  virtual void quit() = 0;
  // Runs `fn` on the UI thread and waits for it; runs it at once when called on the UI thread.
  virtual void runOnUiThread(const std::function<void()>& fn) = 0;
  // A system-wide shortcut such as "Ctrl+Shift+K".
  [[nodiscard]] virtual std::expected<void, util::Error> registerShortcut(
      std::string_view accelerator, std::function<void()> action) = 0;
};

// Browser mode. `run` serves until quit; the start URL is available once the server listens.
class BrowserApplication : public Application {
 public:
  // Listens on 127.0.0.1: the preferred port when it is free, else a port the system picks. Fails
  // when no socket can be bound.
  [[nodiscard]] static std::expected<std::unique_ptr<BrowserApplication>, util::Error> start(
      AppOptions opts);
  virtual int port() const = 0;
  // The URL a user opens: it carries the token in its fragment, which browsers never send.
  virtual std::string startUrl() const = 0;
  // The per-launch token, 64 hexadecimal characters (tests send it as the header).
  virtual const std::string& token() const = 0;

  // A page has no file dialog of the back end: it uploads a file the user chose through a file
  // input (UploadPath) and downloads a file made for it (DownloadPath). True when `path` is a
  // file a page uploaded during this launch.
  [[nodiscard]] virtual bool isUpload(std::string_view path) const = 0;
  // A fresh path in the exchange folder for a file named `name` that a page will download once;
  // the file is removed when it has been sent, or at the end.
  [[nodiscard]] virtual std::expected<std::string, util::Error> stageDownload(
      std::string_view name) = 0;
};

// Browser mode's file exchange routes. An upload is a POST of the file's bytes with its length
// declared (Content-Length) and its name, URI-encoded, in UploadNameHeader; it answers
// {"path": "..."} with the file's place in the exchange folder. A download is a GET of
// DownloadPath + "?path=<URI-encoded path>" of a staged file. Both want the token header.
inline constexpr std::string_view UploadPath = "/__velmora/upload";
inline constexpr std::string_view DownloadPath = "/__velmora/download";
inline constexpr std::string_view UploadNameHeader = "X-Velmora-File-Name";

// Header that carries the token on calls and the event stream.
inline constexpr std::string_view TokenHeader = "X-Velmora-Token";

// Browser mode: before a page sends anything that carries its token it asks
// ProofPath + "?nonce=<64 hex of its own choosing>" and checks the answer, the hexadecimal
// HMAC-SHA-256 keyed by the token's text over ProofLabel followed by the nonce. Only the process
// that made the token can answer, so a program that took the port after the application ended
// gets neither a call nor the token.
inline constexpr std::string_view ProofPath = "/__velmora/proof";
inline constexpr std::string_view ProofLabel = "velmora bridge proof\n";
// The answer for `nonce` under `token` (also what the page computes).
[[nodiscard]] std::string bridgeProof(std::string_view token, std::string_view nonce);

// One message from the native window's page, checked for shape before anything acts on it: an
// object with a string "op", and the fields that op reads of the right types ("text" a string;
// "uris" an array, "id" a string and "attrs" an object for a drop). Absent optional fields are
// empty. The error text goes back to the page.
struct NativeMessage {
  std::string op;
  Json method, args;              // "call": passed on to the bridge, which checks them
  std::string text;               // "title", "clipboard"
  std::vector<std::string> uris;  // "drop": the strings among them
  std::string id;
  std::map<std::string, std::string> attrs;  // "drop": the string-valued ones
};
// Takes the message apart without copying its strings (a call's arguments may hold a password).
[[nodiscard]] std::expected<NativeMessage, std::string> parseNativeMessage(Json msg);

// Native mode is built only where WebKitGTK is available, into the native module
// (platform/native_module.hpp), which is loaded only when newNativeApplication is called: browser
// mode maps no GTK or WebKit library. Without the module newNativeApplication fails clearly.
[[nodiscard]] bool nativeAvailable();

// --- File dialogs --------------------------------------------------------------------------------

struct FileFilter {
  std::string name;                   // as the dialog lists it, e.g. "velmora vault copy"
  std::vector<std::string> patterns;  // globs such as "*.velmora"
};
struct DialogRequest {
  enum Kind { OpenOne, OpenMany, Save } kind = OpenOne;
  std::string title;
  std::string name;                 // Save: the proposed file name
  std::vector<FileFilter> filters;  // Save: the file types offered first; empty for none
};
inline constexpr std::string_view allFilesFilterName = "All files";
// The filters a dialog offers for `req`: its own, then "All files" so that other types stay
// allowed; none when it names none (every file is shown then anyway).
[[nodiscard]] std::vector<FileFilter> dialogFilters(const DialogRequest& req);
// The chosen paths; an empty list when the user cancelled.
using DialogFn =
    std::function<std::expected<std::vector<std::string>, util::Error>(const DialogRequest&)>;
// GTK's file chooser, run on the UI thread of a native application; empty without the module.
[[nodiscard]] DialogFn nativeDialogs(Application& app);
// Browser mode under test: the answers in VELMORA_TEST_DIALOGS ({"open": [paths], "save":
// [path]}); empty when the setting is absent, so that browser mode refuses file selection.
[[nodiscard]] std::expected<DialogFn, util::Error> testDialogsFromEnv();
[[nodiscard]] std::expected<std::unique_ptr<Application>, util::Error> newNativeApplication(
    AppOptions opts);

}  // namespace velmora::shell
