// GTK's file chooser in its portal-friendly native form, run on the UI thread of the native
// application.
#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "native/native.hpp"

namespace velmora::shell {
namespace {

// Must run on the UI thread, as it starts a nested GTK loop that returns when the dialog closes.
// Cancelling gives an empty vector, not an error.
std::vector<std::string> runChooser(const DialogRequest& req) {
  const bool save = req.kind == DialogRequest::Save;
  GtkFileChooserNative* d = gtk_file_chooser_native_new(
      req.title.c_str(), nullptr,
      save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, save ? "_Save" : "_Open",
      "_Cancel");
  GtkFileChooser* fc = GTK_FILE_CHOOSER(d);
  gtk_file_chooser_set_local_only(fc, TRUE);
  if (req.kind == DialogRequest::OpenMany) gtk_file_chooser_set_select_multiple(fc, TRUE);
  if (save) {
    gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    if (!req.name.empty()) gtk_file_chooser_set_current_name(fc, req.name.c_str());
  }
  // The first filter added is the one selected when the dialog opens.
  for (const auto& filter : dialogFilters(req)) {
    GtkFileFilter* f = gtk_file_filter_new();
    gtk_file_filter_set_name(f, filter.name.c_str());
    for (const auto& p : filter.patterns) gtk_file_filter_add_pattern(f, p.c_str());
    gtk_file_chooser_add_filter(fc, f);  // takes the filter
  }
  std::vector<std::string> out;
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(d)) == GTK_RESPONSE_ACCEPT) {
    // The list and the strings in it belong to this function: each name is copied, then freed, and
    // the list itself after them.
    GSList* files = gtk_file_chooser_get_filenames(fc);
    for (GSList* it = files; it != nullptr; it = it->next) {
      out.emplace_back(static_cast<const char*>(it->data));
      g_free(it->data);
    }
    g_slist_free(files);
  }
  g_object_unref(d);
  return out;
}

}  // namespace
}  // namespace velmora::shell

velmora::shell::DialogFn velmora_native_dialogs(velmora::shell::Application& app) {
  using namespace velmora;
  // Captures app by reference, so the application must outlive the returned function. The inner
  // lambda can refer to req and chosen because runOnUiThread returns after running it, or without
  // running it at all; in the second case the list is empty, as after a cancel.
  return
      [&app](
          const shell::DialogRequest& req) -> std::expected<std::vector<std::string>, util::Error> {
        std::vector<std::string> chosen;
        app.runOnUiThread([&] { chosen = shell::runChooser(req); });
        return chosen;
      };
}
