// The display's clipboard through GTK, with the password-manager hint beside a secret; see
// platform/clipboard.hpp for what it promises.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>

#include "native/native.hpp"
#include "platform/clipboard.hpp"
#include "util/bytes.hpp"

namespace velmora::platform {

namespace {

const util::Error& errBusy() {
  static const util::Error e("clipmon: the clipboard is busy with another process");
  return e;
}

// How long a call may wait for the GTK thread to take it up; past that the loop is gone or
// stuck, and the caller is told the clipboard is busy rather than hang.
constexpr auto startLimit = std::chrono::seconds(1);

struct Call {
  std::mutex m;
  std::condition_variable cv;
  enum class St { Waiting, Running, Done, Abandoned } st = St::Waiting;
  std::function<void()> fn;
};

// Runs `fn` on the thread that owns the default main context and waits for it. GLib runs it in
// place when this thread owns the context, or when nobody does (the loop has ended). Once started
// it is always waited for; one not started in time never runs.
bool onGtkThread(std::function<void()> fn) {
  auto call = std::make_shared<Call>();
  call->fn = std::move(fn);
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        auto& c = *static_cast<std::shared_ptr<Call>*>(p);
        {
          std::lock_guard l(c->m);
          if (c->st == Call::St::Abandoned) return G_SOURCE_REMOVE;
          c->st = Call::St::Running;
        }
        c->fn();
        {
          std::lock_guard l(c->m);
          c->st = Call::St::Done;
        }
        c->cv.notify_all();
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<Call>(call),
      [](gpointer p) { delete static_cast<std::shared_ptr<Call>*>(p); });
  std::unique_lock l(call->m);
  if (!call->cv.wait_for(l, startLimit, [&] { return call->st != Call::St::Waiting; })) {
    call->st = Call::St::Abandoned;
    return false;
  }
  call->cv.wait(l, [&] { return call->st == Call::St::Done; });
  return true;
}

enum TargetInfo : guint { InfoText = 1, InfoHint = 2 };

// Everything below is touched on the GTK thread only.
struct State;
struct Content {
  std::shared_ptr<State> st;  // keeps the state alive while GTK holds this content
  util::SecretBytes text;
  bool secret = false;
};

struct State {
  ::GtkClipboard* cb = nullptr;
  Content* current = nullptr;  // our content while we hold the clipboard
  ::Window ownerXid = 0;       // the X window that holds the selection for us
  std::uint32_t seq = 1;

  void bump() {
    if (++seq == 0) seq = 1;
  }
  // Another program can take the selection before GTK has read the news; ask the X server.
  void checkOwner() {
    if (current == nullptr || ownerXid == 0) return;
    GdkDisplay* gd = gdk_display_get_default();
    if (gd == nullptr || !GDK_IS_X11_DISPLAY(gd)) return;
    Display* dpy = GDK_DISPLAY_XDISPLAY(gd);
    if (XGetSelectionOwner(dpy, gdk_x11_get_xatom_by_name_for_display(gd, "CLIPBOARD")) !=
        ownerXid) {
      current = nullptr;  // GTK still frees the content when the clearing event arrives
      bump();
    }
  }
};

void getContent(::GtkClipboard*, GtkSelectionData* sel, guint info, gpointer data) {
  const auto* c = static_cast<Content*>(data);
  if (info == InfoHint) {
    static constexpr std::string_view v = secretHintValue;
    gtk_selection_data_set(sel, gtk_selection_data_get_target(sel), 8,
                           reinterpret_cast<const guchar*>(v.data()), static_cast<gint>(v.size()));
    return;
  }
  const auto t = util::asChars(c->text.view());
  gtk_selection_data_set_text(sel, t.data(), static_cast<gint>(t.size()));
}

void clearContent(::GtkClipboard*, gpointer data) {
  auto* c = static_cast<Content*>(data);
  if (c->st->current == c) {
    c->st->current = nullptr;
    c->st->bump();
  }
  delete c;  // the text wipes itself
}

class GtkDisplayClipboard final : public Clipboard {
 public:
  explicit GtkDisplayClipboard(std::shared_ptr<State> st) : st_(std::move(st)) {}
  ~GtkDisplayClipboard() override {
    // Our text leaves the display with us.
    (void)onGtkThread([st = st_] {
      if (st->current != nullptr) gtk_clipboard_clear(st->cb);
    });
  }

  std::expected<std::string, util::Error> readText() override {
    std::string out;
    if (!onGtkThread([&] {
          st_->checkOwner();
          if (st_->current != nullptr) {
            out.assign(util::asChars(st_->current->text.view()));
            return;
          }
          // Runs a nested loop until the owner answers (GTK gives up after its own timeout).
          if (gchar* t = gtk_clipboard_wait_for_text(st_->cb)) {
            out.assign(t);
            util::wipe(t, std::strlen(t));
            g_free(t);
          }
        }))
      return std::unexpected(errBusy());
    return out;
  }

  std::expected<void, util::Error> writeText(std::string_view text) override {
    auto r = write(text, false);
    if (!r) return std::unexpected(r.error());
    return {};
  }

  std::expected<SecretWriteReport, util::Error> writeTextSecret(std::string_view text) override {
    if (text.find('\0') != std::string_view::npos)
      return std::unexpected(util::Error("clipmon: the text does not fit in the clipboard"));
    auto seq = write(text, true);
    if (!seq) return std::unexpected(seq.error());
    return SecretWriteReport{*seq, {}};
  }

  std::uint32_t sequenceNumber() override {
    std::uint32_t seq = 0;  // unknown when the GTK thread does not answer
    (void)onGtkThread([&] {
      st_->checkOwner();
      seq = st_->seq;
    });
    return seq;
  }

 private:
  // Replaces the clipboard; returns the sequence number of the new content.
  std::expected<std::uint32_t, util::Error> write(std::string_view text, bool secret) {
    std::expected<std::uint32_t, util::Error> out = 0u;
    if (!onGtkThread([&] { out = writeOnGtk(text, secret); })) return std::unexpected(errBusy());
    return out;
  }

  std::expected<std::uint32_t, util::Error> writeOnGtk(std::string_view text, bool secret) {
    State& st = *st_;
    st.current = nullptr;
    if (text.empty()) {
      // Take the clipboard, then let it go: the display is left with no content at all.
      gtk_clipboard_set_text(st.cb, "", 0);
      gtk_clipboard_clear(st.cb);
      st.bump();
      if (GdkDisplay* gd = gdk_display_get_default()) gdk_display_flush(gd);
      return st.seq;
    }
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_text_targets(list, InfoText);
    if (secret)
      gtk_target_list_add(list, gdk_atom_intern_static_string(secretHintTarget.data()), 0,
                          InfoHint);
    gint n = 0;
    GtkTargetEntry* table = gtk_target_table_new_from_list(list, &n);
    gtk_target_list_unref(list);
    auto* c = new Content{st_, util::SecretBytes::copyOf(util::asBytes(text)), secret};
    const gboolean ok = gtk_clipboard_set_with_data(st.cb, table, static_cast<guint>(n), getContent,
                                                    clearContent, c);
    gtk_target_table_free(table, n);
    if (!ok) {
      delete c;  // GTK ignores the callbacks of a failed set
      st.bump();
      return std::unexpected(util::Error("clipmon: failed to write text to the clipboard"));
    }
    st.current = c;
    st.bump();
    st.ownerXid = 0;
    GdkDisplay* gd = gdk_display_get_default();
    if (gd != nullptr && GDK_IS_X11_DISPLAY(gd))
      st.ownerXid = XGetSelectionOwner(GDK_DISPLAY_XDISPLAY(gd),
                                       gdk_x11_get_xatom_by_name_for_display(gd, "CLIPBOARD"));
    if (gd != nullptr) gdk_display_flush(gd);
    return st.seq;
  }

  std::shared_ptr<State> st_;
};

}  // namespace

std::expected<std::unique_ptr<Clipboard>, util::Error> newGtkClipboard() {
  auto st = std::make_shared<State>();
  bool ok = false;
  if (!onGtkThread([&] {
        GdkDisplay* gd = gdk_display_get_default();
        if (gd == nullptr) return;
        st->cb = gtk_clipboard_get_for_display(gd, GDK_SELECTION_CLIPBOARD);
        ok = st->cb != nullptr;
      }))
    return std::unexpected(errBusy());
  if (!ok) return std::unexpected(util::Error("clipboard: no display is open"));
  return std::make_unique<GtkDisplayClipboard>(std::move(st));
}

}  // namespace velmora::platform
