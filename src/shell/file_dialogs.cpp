// The native file dialogs (GTK's file chooser in its portal-friendly native form) and, for
// browser mode under test, answers given in the environment.
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "shell/shell.hpp"

#ifdef VELMORA_HAVE_WEBKIT
#include <gtk/gtk.h>
#endif

namespace velmora::shell {

namespace {

#ifdef VELMORA_HAVE_WEBKIT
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
#endif

}  // namespace

std::vector<FileFilter> dialogFilters(const DialogRequest& req) {
  std::vector<FileFilter> out;
  for (const auto& f : req.filters)
    if (!f.patterns.empty()) out.push_back(f);
  if (!out.empty()) out.push_back({std::string(allFilesFilterName), {"*"}});
  return out;
}

DialogFn nativeDialogs(Application& app) {
#ifdef VELMORA_HAVE_WEBKIT
  return [&app](const DialogRequest& req) -> std::expected<std::vector<std::string>, util::Error> {
    std::vector<std::string> chosen;
    app.runOnUiThread([&] { chosen = runChooser(req); });
    return chosen;
  };
#else
  (void)app;
  return {};
#endif
}

std::expected<DialogFn, util::Error> testDialogsFromEnv() {
  const char* raw = std::getenv("VELMORA_TEST_DIALOGS");
  if (raw == nullptr || *raw == '\0') return DialogFn{};
  auto j = nlohmann::json::parse(raw, nullptr, false);
  const util::Error bad(
      "VELMORA_TEST_DIALOGS: expected {\"open\": [paths], \"save\": [path]} (an empty list "
      "cancels)");
  if (j.is_discarded() || !j.is_object()) return std::unexpected(bad);
  std::vector<std::string> open, save;
  try {
    open = j.value("open", std::vector<std::string>{});
    save = j.value("save", std::vector<std::string>{});
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(bad);
  }
  return [open,
          save](const DialogRequest& req) -> std::expected<std::vector<std::string>, util::Error> {
    switch (req.kind) {
      case DialogRequest::Save:
        return save;
      case DialogRequest::OpenOne:
        return open.empty() ? std::vector<std::string>{} : std::vector<std::string>{open.front()};
      case DialogRequest::OpenMany:
        break;
    }
    return open;
  };
}

}  // namespace velmora::shell
