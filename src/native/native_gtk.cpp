/*
 * Shows web pages in GTK windows and lets them talk to the application. One application object
 * owns the windows, the GTK loop and the global shortcuts, and serves pages from memory under a
 * private URI scheme. A page's message arrives in onMessage and is carried out by handle, which
 * gives bridge calls a thread of their own and posts their replies back; bridge events reach the
 * page through dispatch. GTK and WebKit belong to the UI thread, the one that builds the
 * application and calls run. Other threads go through post, which does not wait for that thread,
 * or runOnUiThread, which does.
 */
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "native/native.hpp"
#include "platform/clipboard.hpp"
#include "shell/shell.hpp"
#include "util/bytes.hpp"

namespace velmora::shell {
namespace {

constexpr const char* Scheme = "velmora";
constexpr std::string_view Origin = "velmora://app";
// The same word is written out in the signal detail connected in the NativeWindow constructor;
// change the two together or messages stop arriving.
constexpr const char* Handler = "velmora";

// Hands the page its reply to one message.
void answer(JSCContext* ctx, WebKitScriptMessageReply* r, const std::string& body) {
  JSCValue* v = jsc_value_new_string(ctx, body.c_str());
  webkit_script_message_reply_return_value(r, v);
  g_object_unref(v);
}

// Runs a closure on the GTK main context; the closure owns what it captures.
void post(std::function<void()> fn) {
  // GLib runs the closure in place, before post returns, if the calling thread already owns the
  // main context, and otherwise queues it. The heap copy keeps it alive until then, and the
  // destroy callback frees it afterwards.
  auto* heap = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        // An exception must not unwind through GLib's C frames.
        try {
          (*static_cast<std::function<void()>*>(p))();
        } catch (const std::exception&) {
        }
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

class NativeApp;

// One top-level window with one web view, owned by the application. Signal handlers receive this
// object as a raw pointer, so it must stay at its address while the view can still emit. Calls
// such as show and setTitle go through runOnUiThread and may come from other threads.
class NativeWindow final : public Window {
 public:
  NativeWindow(NativeApp& app, WebKitWebContext* ctx, const WindowOptions& o);
  ~NativeWindow() override = default;

  const std::string& name() const override { return opts_.name; }
  void show() override;
  void hide() override;
  void focus() override;
  void reload() override;
  bool isMinimised() override;
  void restore() override;
  void setTitle(const std::string& title) override;
  void* nativeHandle() override { return win_; }
  bool ensureEnabled() override;
  void onFilesDropped(FilesDropped cb) override {
    std::lock_guard lk(dropMu_);
    dropped_ = std::move(cb);
  }

  // UI thread only.
  void dispatch(std::string_view name, const std::string& data);

 private:
  static gboolean onMessage(WebKitUserContentManager*, JSCValue* value,
                            WebKitScriptMessageReply* reply, gpointer self);
  static gboolean onButton(GtkWidget*, GdkEventButton* ev, gpointer self);
  static gboolean onPolicy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t,
                           gpointer);
  static gboolean onPermission(WebKitWebView*, WebKitPermissionRequest* r, gpointer);
  void handle(Json& raw, JSCContext* js, WebKitScriptMessageReply* reply);
  void drop(NativeMessage& msg);

  NativeApp& app_;
  WindowOptions opts_;
  GtkWidget* win_ = nullptr;
  WebKitWebView* view_ = nullptr;
  // The press that started a drag in the page: GTK needs it to move a frameless window.
  guint pressButton_ = 0;
  gdouble pressX_ = 0, pressY_ = 0;
  guint32 pressTime_ = 0;
  std::mutex dropMu_;
  FilesDropped dropped_;
};

class NativeApp final : public Application {
 public:
  // The constructing thread becomes the UI thread, which run later insists on. With no dataDir the
  // page's storage is kept in memory and lost at exit.
  explicit NativeApp(AppOptions o) : opts_(std::move(o)), ui_(std::this_thread::get_id()) {
    WebKitWebsiteDataManager* data =
        opts_.dataDir.empty()
            ? webkit_website_data_manager_new_ephemeral()
            : webkit_website_data_manager_new("base-data-directory", opts_.dataDir.c_str(),
                                              "base-cache-directory",
                                              (opts_.dataDir + "/cache").c_str(), nullptr);
    ctx_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_register_uri_scheme(ctx_, Scheme, &NativeApp::serve, this, nullptr);
    // A secure scheme gives the page a secure context (clipboard, camera) and a stable origin,
    // so local storage survives restarts.
    auto* sec = webkit_web_context_get_security_manager(ctx_);
    webkit_security_manager_register_uri_scheme_as_secure(sec, Scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, Scheme);
    if (opts_.bridge != nullptr)
      listener_ = opts_.bridge->addListener(
          [this](std::string_view window, std::string_view name, const std::string& data) {
            // The views are copied into strings because post may run the closure after the
            // listener has returned. An empty window name sends the event to all windows.
            post([this, w = std::string(window), n = std::string(name), data] {
              for (auto& win : windows_)
                if (w.empty() || win->name() == w) win->dispatch(n, data);
            });
          });
  }
  ~NativeApp() override {
    if (opts_.bridge != nullptr && listener_ != 0) opts_.bridge->removeListener(listener_);
  }

  Window& createWindow(const WindowOptions& o) override {
    std::unique_ptr<NativeWindow> w;
    runOnUiThread([&] { w = std::make_unique<NativeWindow>(*this, ctx_, o); });
    windows_.push_back(std::move(w));
    return *windows_.back();
  }

  std::expected<void, util::Error> run() override {
    if (std::this_thread::get_id() != ui_)
      return std::unexpected(util::Error("shell: run must be called on the UI thread"));
    // Until this is set, runOnUiThread refuses work from other threads. A quit that came before
    // run had no loop to end, so quitting_ keeps the loop from starting.
    running_ = true;
    if (!quitting_) gtk_main();
    {
      // The lock separates two cases: a closure counted in waiting_ before this point is run by
      // the loop below, and a caller that gets the lock later sees running_ false and leaves.
      // Without it a closure could be posted after the last drain, and its caller would wait
      // forever.
      std::lock_guard lock(postMu_);
      running_ = false;
    }
    // Closures posted just before the loop ended still have waiters; run them now.
    while (waiting_ > 0) g_main_context_iteration(nullptr, TRUE);
    if (opts_.onShutdown) opts_.onShutdown();
    return {};
  }

  void quit() override {
    // Set before posting, so that new work from other threads is refused at once and a run that
    // has not yet reached gtk_main skips it. The level check covers a quit with no loop running.
    quitting_ = true;
    post([] {
      if (gtk_main_level() > 0) gtk_main_quit();
    });
  }

  void runOnUiThread(const std::function<void()>& fn) override {
    if (std::this_thread::get_id() == ui_) return fn();
    // After the loop has ended nothing would run the closure; waiting would hang.
    std::promise<void> done;
    auto fut = done.get_future();
    {
      // Posting under the lock means the loop's end either sees this closure or refuses it.
      std::lock_guard lock(postMu_);
      // The closure is dropped here without notice, so callers preset their results: isMinimised,
      // for example, then returns its initial false.
      if (!running_ || quitting_) return;
      // Counted before posting and uncounted after fn, so run keeps iterating until fn has
      // finished. Capturing by reference works because the caller waits below. fn must not throw:
      // post would swallow the exception before the count drops and the promise is set.
      ++waiting_;
      post([&] {
        fn();
        --waiting_;
        done.set_value();
      });
    }
    // Waits after the lock is released; run takes postMu_ when the loop ends and would otherwise
    // block while this thread waits for it.
    fut.wait();
  }

  std::expected<void, util::Error> registerShortcut(std::string_view accelerator,
                                                    std::function<void()> action) override {
    std::expected<void, util::Error> result;
    runOnUiThread([&] { result = grabKey(accelerator, std::move(action)); });
    return result;
  }

  Bridge* bridge() const { return opts_.bridge; }
  void userActivity() const {
    if (opts_.onUserActivity) opts_.onUserActivity();
  }
  bool debug() const { return opts_.debug; }

 private:
  // mods holds X modifier bits, not GDK's, because it is compared with the state of raw X events.
  // keycode is looked up once, when the shortcut is registered.
  struct Hotkey {
    unsigned keycode;
    unsigned mods;
    std::function<void()> action;
  };

  // "Ctrl+Shift+K" in GTK's accelerator form.
  static std::string gtkAccelerator(std::string_view a) {
    // For "Ctrl+Shift+K" the plus at 4 gives "<Control>", the one at 10 gives "<Shift>", and the
    // rest is the key itself: "<Control><Shift>K". For that last part plus is npos and the length
    // passed to substr is huge, but substr cuts it to what is left.
    std::string out;
    std::size_t start = 0;
    for (;;) {
      const auto plus = a.find('+', start);
      const std::string_view part = a.substr(start, plus - start);
      if (plus == std::string_view::npos) {
        out += std::string(part);
        break;
      }
      if (part == "Ctrl" || part == "Control")
        out += "<Control>";
      else if (part == "Shift")
        out += "<Shift>";
      else if (part == "Alt")
        out += "<Alt>";
      else if (part == "Super" || part == "Win")
        out += "<Super>";
      else
        out += "<" + std::string(part) + ">";
      start = plus + 1;
    }
    return out;
  }

  // A passive grab of the key on the X root window; other desktops have no global keys.
  std::expected<void, util::Error> grabKey(std::string_view accelerator,
                                           std::function<void()> action) {
    GdkDisplay* gd = gdk_display_get_default();
    if (gd == nullptr || !GDK_IS_X11_DISPLAY(gd))
      return std::unexpected(util::Error("global shortcuts need an X11 display"));
    guint keyval = 0;
    GdkModifierType mods{};
    gtk_accelerator_parse(gtkAccelerator(accelerator).c_str(), &keyval, &mods);
    if (keyval == 0)
      return std::unexpected(util::Error("invalid shortcut " + std::string(accelerator)));
    Display* dpy = GDK_DISPLAY_XDISPLAY(gd);
    const unsigned code = XKeysymToKeycode(
        dpy, gdk_keyval_to_upper(keyval) == keyval ? gdk_keyval_to_lower(keyval) : keyval);
    if (code == 0)
      return std::unexpected(util::Error("no key for shortcut " + std::string(accelerator)));
    unsigned xmods = 0;
    if (mods & GDK_CONTROL_MASK) xmods |= ControlMask;
    if (mods & GDK_SHIFT_MASK) xmods |= ShiftMask;
    if (mods & GDK_MOD1_MASK) xmods |= Mod1Mask;
    if (mods & GDK_SUPER_MASK) xmods |= Mod4Mask;
    const ::Window root = DefaultRootWindow(dpy);
    // Num Lock and Caps Lock must not switch the shortcut off.
    gdk_x11_display_error_trap_push(gd);
    // X matches the modifiers of a grab exactly, so Ctrl+K takes four: Control alone, with Mod2,
    // with Lock, and with both.
    for (unsigned extra : {0u, static_cast<unsigned>(Mod2Mask), static_cast<unsigned>(LockMask),
                           static_cast<unsigned>(Mod2Mask | LockMask)})
      XGrabKey(dpy, static_cast<int>(code), xmods | extra, root, False, GrabModeAsync,
               GrabModeAsync);
    // Grab errors arrive asynchronously. XSync waits until the server has handled the requests, so
    // a refused one is caught while the trap is still set; one refusal among the four fails the
    // shortcut.
    XSync(dpy, False);
    if (gdk_x11_display_error_trap_pop(gd) != 0)
      return std::unexpected(
          util::Error("shortcut " + std::string(accelerator) + " is taken by another program"));
    // One filter serves later shortcuts too, as onXEvent searches the whole list.
    if (hotkeys_.empty()) gdk_window_add_filter(nullptr, &NativeApp::onXEvent, this);
    hotkeys_.push_back({code, xmods, std::move(action)});
    return {};
  }

  static GdkFilterReturn onXEvent(GdkXEvent* xev, GdkEvent*, gpointer self) {
    auto* app = static_cast<NativeApp*>(self);
    const auto* e = static_cast<XEvent*>(xev);
    if (e->type != KeyPress) return GDK_FILTER_CONTINUE;
    // Drops the Num Lock and Caps Lock bits, which the extra grabs let through: Control with Mod2
    // becomes Control and equals the stored mods.
    const unsigned state = e->xkey.state & (ControlMask | ShiftMask | Mod1Mask | Mod4Mask);
    for (const auto& h : app->hotkeys_)
      if (h.keycode == e->xkey.keycode && h.mods == state) {
        // The action may present windows and wait for the UI thread; run it beside it.
        std::thread(h.action).detach();
        return GDK_FILTER_REMOVE;
      }
    return GDK_FILTER_CONTINUE;
  }

  std::vector<Hotkey> hotkeys_;

  static void serve(WebKitURISchemeRequest* req, gpointer self) {
    auto* app = static_cast<NativeApp*>(self);
    std::string_view path = webkit_uri_scheme_request_get_path(req);
    std::string body;
    std::string_view data, type;
    if (path == RuntimePath) {
      data = runtimeScript();
      type = "text/javascript; charset=utf-8";
    } else {
      if (path.starts_with('/')) path.remove_prefix(1);
      // With the slash gone, "/app.js" looks up "app.js", while "/" and an empty path look up
      // "index.html".
      if (path.empty()) path = "index.html";
      const Asset* a = nullptr;
      if (app->opts_.assets != nullptr)
        if (auto it = app->opts_.assets->find(path); it != app->opts_.assets->end())
          a = &it->second;
      if (a == nullptr) {
        GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(req, err);
        g_error_free(err);
        return;
      }
      data = a->data;
      type = a->contentType;
    }
    // The embedded assets live as long as the program, so the stream can borrow them.
    GInputStream* in =
        g_memory_input_stream_new_from_data(data.data(), static_cast<gssize>(data.size()), nullptr);
    // Parameters are cut off, so "text/javascript; charset=utf-8" becomes "text/javascript";
    // without a semicolon find gives npos and the whole text is kept.
    const std::string mime(type.substr(0, type.find(';')));
    webkit_uri_scheme_request_finish(req, in, static_cast<gint64>(data.size()), mime.c_str());
    g_object_unref(in);
  }

  AppOptions opts_;
  std::thread::id ui_;
  WebKitWebContext* ctx_ = nullptr;
  std::vector<std::unique_ptr<NativeWindow>> windows_;
  int listener_ = 0;
  std::atomic<bool> running_{false}, quitting_{false};
  std::mutex postMu_;
  std::atomic<int> waiting_{0};
};

// Runs on the UI thread, and its order matters. The content manager gets its script and message
// handler first, then the view is built on it and its signals are connected, and only then is the
// page loaded. The first page therefore already has the runtime, and its navigation already passes
// onPolicy.
NativeWindow::NativeWindow(NativeApp& app, WebKitWebContext* ctx, const WindowOptions& o)
    : app_(app), opts_(o) {
  win_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win_), opts_.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(win_), opts_.width, opts_.height);
  gtk_window_set_resizable(GTK_WINDOW(win_), opts_.resizable);
  // A non-resizable GTK window shrinks to what its content requests and ignores the default size,
  // so the size is requested outright.
  if (!opts_.resizable) gtk_widget_set_size_request(win_, opts_.width, opts_.height);
  if (opts_.minWidth > 0 || opts_.minHeight > 0) {
    GdkGeometry g{};
    g.min_width = opts_.minWidth;
    g.min_height = opts_.minHeight;
    gtk_window_set_geometry_hints(GTK_WINDOW(win_), nullptr, &g, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_decorated(GTK_WINDOW(win_), !opts_.frameless);
  if (opts_.transparent) {
    if (GdkVisual* v = gdk_screen_get_rgba_visual(gtk_widget_get_screen(win_)))
      gtk_widget_set_visual(win_, v);
    gtk_widget_set_app_paintable(win_, TRUE);
  }

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  // The configuration is assigned ahead of the runtime in one script, so the runtime can read the
  // window's name as it starts. A window named main gives {"window":"main"}.
  const std::string boot = "window.__velmoraConfig = " + Json{{"window", opts_.name}}.dump() +
                           ";\n" + std::string(runtimeScript());
  WebKitUserScript* script =
      webkit_user_script_new(boot.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, Handler, nullptr);
  g_signal_connect(ucm, "script-message-with-reply-received::velmora",
                   G_CALLBACK(&NativeWindow::onMessage), this);

  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);
  WebKitSettings* s = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(s, app_.debug());
  webkit_settings_set_javascript_can_access_clipboard(s, TRUE);
  webkit_settings_set_enable_media_stream(s, TRUE);
  // Bytes become fractions: 255 gives 1.0 and 51 gives 0.2. A transparent window has alpha 0
  // whatever background.a says.
  const GdkRGBA bg{opts_.background.r / 255.0, opts_.background.g / 255.0,
                   opts_.background.b / 255.0,
                   opts_.transparent ? 0.0 : opts_.background.a / 255.0};
  webkit_web_view_set_background_color(view_, &bg);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(&NativeWindow::onButton), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&NativeWindow::onPolicy), this);
  g_signal_connect(view_, "permission-request", G_CALLBACK(&NativeWindow::onPermission), this);
  gtk_container_add(GTK_CONTAINER(win_), GTK_WIDGET(view_));
  // Closing either window through the window manager ends the application, as its own close
  // button does.
  g_signal_connect(win_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer a) {
                     static_cast<NativeApp*>(a)->quit();
                     // TRUE stops GTK from destroying the window, which win_ still points to; the
                     // loop ends through quit instead.
                     return gboolean{TRUE};
                   }),
                   &app_);
  webkit_web_view_load_uri(view_, (std::string(Origin) + opts_.url).c_str());
  gtk_widget_show(GTK_WIDGET(view_));
  if (!opts_.hidden) gtk_widget_show(win_);
}

void NativeWindow::show() {
  app_.runOnUiThread([this] {
    gtk_widget_show(win_);
    gtk_window_present(GTK_WINDOW(win_));
  });
}
void NativeWindow::hide() {
  app_.runOnUiThread([this] { gtk_widget_hide(win_); });
}
void NativeWindow::focus() {
  app_.runOnUiThread([this] { gtk_window_present(GTK_WINDOW(win_)); });
}
void NativeWindow::reload() {
  app_.runOnUiThread([this] { webkit_web_view_reload(view_); });
}
bool NativeWindow::isMinimised() {
  bool min = false;
  app_.runOnUiThread([&] {
    // Null until the window has been realised, which counts as not minimised.
    GdkWindow* g = gtk_widget_get_window(win_);
    min = g != nullptr && (gdk_window_get_state(g) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  });
  return min;
}
void NativeWindow::restore() {
  app_.runOnUiThread([this] { gtk_window_deiconify(GTK_WINDOW(win_)); });
}
bool NativeWindow::ensureEnabled() {
  bool wasDisabled = false;
  app_.runOnUiThread([&] {
    wasDisabled = gtk_widget_get_sensitive(win_) == FALSE;
    if (wasDisabled) gtk_widget_set_sensitive(win_, TRUE);
  });
  return wasDisabled;
}
void NativeWindow::setTitle(const std::string& title) {
  app_.runOnUiThread([this, title] { gtk_window_set_title(GTK_WINDOW(win_), title.c_str()); });
}

void NativeWindow::dispatch(std::string_view name, const std::string& data) {
  // Both go in as JSON string literals, which are also valid script.
  const std::string js =
      "window.__velmoraDispatch && window.__velmoraDispatch(" +
      Json(std::string(name)).dump(-1, ' ', false, Json::error_handler_t::replace) + "," +
      Json(data).dump(-1, ' ', false, Json::error_handler_t::replace) + ");";
  // The script does nothing if the page has not defined the dispatcher, and the event is then
  // lost. Invalid UTF-8 in either string is replaced, where dump would otherwise throw. With no
  // callback passed, the script's outcome is not seen.
  webkit_web_view_evaluate_javascript(view_, js.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

gboolean NativeWindow::onButton(GtkWidget*, GdkEventButton* ev, gpointer self) {
  auto* w = static_cast<NativeWindow*>(self);
  w->pressButton_ = ev->button;
  w->pressX_ = ev->x_root;
  w->pressY_ = ev->y_root;
  w->pressTime_ = ev->time;
  // FALSE lets the press go on to the page. The saved position is in root coordinates, as
  // gtk_window_begin_move_drag expects when handle gets the drag message.
  return FALSE;
}

gboolean NativeWindow::onPolicy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t,
                                gpointer) {
  if (t == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(d);
    return TRUE;
  }
  if (t != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  // The page may only ever show the embedded front end; a dropped file or a link elsewhere
  // would otherwise replace it with content that can reach the bridge.
  WebKitNavigationAction* a =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(a));
  const std::string_view u = uri != nullptr ? uri : "";
  if (u.starts_with(std::string(Origin) + "/") || u == Origin) return FALSE;
  webkit_policy_decision_ignore(d);
  return TRUE;
}

gboolean NativeWindow::onPermission(WebKitWebView*, WebKitPermissionRequest* r, gpointer) {
  // The camera serves the QR scanner; nothing else is granted.
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(r) &&
      webkit_user_media_permission_is_for_video_device(WEBKIT_USER_MEDIA_PERMISSION_REQUEST(r)))
    webkit_permission_request_allow(r);
  else
    webkit_permission_request_deny(r);
  return TRUE;
}

gboolean NativeWindow::onMessage(WebKitUserContentManager*, JSCValue* value,
                                 WebKitScriptMessageReply* reply, gpointer self) {
  auto* w = static_cast<NativeWindow*>(self);
  JSCContext* js = jsc_value_get_context(value);
  // Nothing may be thrown through the toolkit: whatever fails becomes the page's error.
  try {
    char* text = jsc_value_to_json(value, 0);
    Json msg = parseWiping(text != nullptr ? text : "");
    // The JSON text can hold a password, so it is cleared before g_free. msg is cleared after
    // handle, which for a bridge call has by then moved the method and arguments into the worker's
    // own object.
    if (text != nullptr) util::wipe(text, std::strlen(text));
    g_free(text);
    w->handle(msg, js, reply);
    wipeJsonStrings(msg);
  } catch (const std::exception&) {
    answer(js, reply, R"({"ok":false,"error":"the message could not be handled"})");
  }
  // TRUE tells WebKit that the message is handled and the reply may come later, which bridge calls
  // depend on.
  return TRUE;
}

// Every message gets exactly one reply: a JSON text {"ok":true,"result":...} or
// {"ok":false,"error":"..."}, which the runtime turns into a resolved or rejected promise.
void NativeWindow::handle(Json& raw, JSCContext* js, WebKitScriptMessageReply* reply) {
  // The call's method and arguments move out of `raw`: a password in them is never copied.
  auto parsed = parseNativeMessage(std::move(raw));
  if (!parsed)
    return answer(js, reply,
                  Json{{"ok", false}, {"error", parsed.error()}}.dump(
                      -1, ' ', false, Json::error_handler_t::replace));
  NativeMessage& msg = *parsed;
  if (msg.op == "call") {
    Bridge* bridge = app_.bridge();
    if (bridge == nullptr)
      return answer(js, reply, R"({"ok":false,"error":"no service is bound"})");
    // Moved, not copied: the arguments may hold a password, wiped once the call is done.
    Json req = Json::object();
    req["method"] = std::move(msg.method);
    req["args"] = std::move(msg.args);
    // Methods may take seconds (key derivation); the UI thread must not wait for them.
    webkit_script_message_reply_ref(reply);
    // The references keep the reply and its context alive after onMessage has returned. finish
    // gives them back, so it must run exactly once on each path: at the end of the worker, or in
    // the catch when the worker could not start.
    g_object_ref(js);
    auto finish = [js, reply](std::string body) {
      post([js, reply, body = std::move(body)]() mutable {
        answer(js, reply, body);
        util::wipe(body);
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
      });
    };
    try {
      // The detached thread holds bridge as a plain pointer, so the bridge must outlive calls in
      // progress.
      std::thread([bridge, req = std::move(req), finish]() mutable {
        std::string body;
        try {
          Reply r = bridge->callParsed(req);
          if (r.ok) {
            // One exact allocation around the written result, so no partial copy of it is freed
            // unwiped; the web view keeps its own copy once the reply is handed over.
            static constexpr std::string_view head = "{\"ok\":true,\"result\":";
            // The result is inserted as finished JSON, not encoded again. head has 20 characters,
            // so a result of 100 bytes reserves 121 with the closing brace, and the appends need
            // no reallocation.
            body.reserve(head.size() + r.body.size() + 1);
            body.append(head);
            for (const std::string& piece : r.body.pieces()) body.append(piece);
            body.push_back('}');
          } else {
            body = Json{{"ok", false}, {"error", r.body.str()}}.dump(
                -1, ' ', false, Json::error_handler_t::replace);
          }
        } catch (const std::exception&) {
          // An exception leaving the thread function would terminate the process.
          body = R"({"ok":false,"error":"the call failed"})";
        }
        finish(std::move(body));
      }).detach();
    } catch (const std::system_error&) {
      finish(R"({"ok":false,"error":"the call could not be started"})");
    }
    // The reply comes from finish; going on would send a second one from the end of the function.
    return;
  }
  // These operations run right here on the UI thread and share the success reply at the end. It
  // says that the operation was recognised, not that it had an effect: a drag without an earlier
  // press still gets ok.
  if (msg.op == "title") {
    gtk_window_set_title(GTK_WINDOW(win_), msg.text.c_str());
  } else if (msg.op == "minimise") {
    gtk_window_iconify(GTK_WINDOW(win_));
  } else if (msg.op == "quit") {
    app_.quit();
  } else if (msg.op == "activity") {
    app_.userActivity();
  } else if (msg.op == "clipboard") {
    // Goes straight to GTK. If GtkDisplayClipboard held content, GTK calls its clear callback,
    // which forgets that content and moves the sequence number.
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), msg.text.c_str(), -1);
    util::wipe(msg.text);
  } else if (msg.op == "drag") {
    if (pressButton_ != 0)
      gtk_window_begin_move_drag(GTK_WINDOW(win_), static_cast<gint>(pressButton_),
                                 static_cast<gint>(pressX_), static_cast<gint>(pressY_),
                                 pressTime_);
  } else if (msg.op == "drop") {
    drop(msg);
  } else {
    return answer(js, reply, R"({"ok":false,"error":"unknown operation"})");
  }
  answer(js, reply, R"({"ok":true,"result":null})");
}

void NativeWindow::drop(NativeMessage& msg) {
  if (!opts_.acceptFiles) return;
  FilesDropped cb;
  {
    std::lock_guard lk(dropMu_);
    // Copied so that the callback runs without dropMu_ held and can itself call onFilesDropped.
    cb = dropped_;
  }
  if (!cb) return;
  std::vector<std::string> paths;
  for (const auto& uri : msg.uris) {
    // Only local files have a path; anything else is not a dropped file.
    gchar* p = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
    if (p != nullptr) {
      paths.emplace_back(p);
      g_free(p);
    }
  }
  DropTarget t;
  t.id = std::move(msg.id);
  t.attrs = std::move(msg.attrs);
  // The receiver filters and reports; keep the UI thread free while it checks the files.
  try {
    // The thread owns the callback, paths and target by move, so its closure refers neither to
    // this window nor to the message. The callback runs even if no URI gave a path.
    std::thread([cb = std::move(cb), paths = std::move(paths), t = std::move(t)]() mutable {
      cb(std::move(paths), std::move(t));
    }).detach();
  } catch (const std::system_error&) {
  }
}

}  // namespace
}  // namespace velmora::shell

// The calling thread becomes the UI thread and must be the one that calls run. gtk_init_check
// reports a display that cannot be opened, where gtk_init would end the process.
std::expected<std::unique_ptr<velmora::shell::Application>, velmora::util::Error>
velmora_native_application(velmora::shell::AppOptions opts) {
  using namespace velmora;
  if (!gtk_init_check(nullptr, nullptr))
    return std::unexpected(util::Error("shell: cannot open the display"));
  // The display's clipboard is GTK's too, served by the loop this application runs.
  platform::setDisplayClipboard(&platform::newGtkClipboard);
  return std::make_unique<shell::NativeApp>(std::move(opts));
}
