/*
 * Shows GTK file choosers on the GUI thread while the calling thread waits on a future. Each
 * request allocates a Pending, which travels through the posted closure to the response handler;
 * the handler fulfils the promise and so wakes the caller. The three public choices differ only in
 * chooser action and accept label.
 */
#include <gtk/gtk.h>

#include <future>

#include "dialogs/dialogs.h"

namespace tavlo::dialogs {
namespace {

using Answer = std::optional<std::filesystem::path>;

// State of one dialog, shared between the waiting thread and the GUI thread. It is freed exactly
// once: by on_response after an answer, or by show when the closure could not be posted.
struct Pending {
  std::promise<Answer> promise;
  GtkFileChooserNative* chooser = nullptr;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  // Stays empty for every response except accept, so Cancel and closing the window both read as
  // cancelled.
  Answer answer;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      answer = std::filesystem::path(file);
      g_free(file);
    }
  }
  // The caller may wake at this point. It holds only the future, whose shared state outlives the
  // promise, so deleting `pending` below does not disturb it.
  pending->promise.set_value(std::move(answer));
  g_object_unref(pending->chooser);
  delete pending;
}

class NativeFileDialogs final : public FileDialogs {
 public:
  explicit NativeFileDialogs(host::Window& window) : parent_(static_cast<GtkWindow*>(window.native_handle())) {}

  Answer choose_folder(const DialogRequest& request) override {
    return show(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Select", request);
  }
  Answer choose_file(const DialogRequest& request) override { return show(GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", request); }
  Answer choose_save_location(const DialogRequest& request) override {
    return show(GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", request);
  }

 private:
  Answer show(GtkFileChooserAction action, const char* accept, const DialogRequest& request) {
    auto* pending = new Pending;
    auto answer = pending->promise.get_future();
    // Copied to a local so that the closure captures the pointer itself and not `this`; `request`
    // is likewise captured by value.
    GtkWindow* parent = parent_;
    // GTK lives on the GUI thread; this thread only waits for the answer.
    bool posted = host::post_to_gui([pending, parent, action, accept, request] {
      GtkFileChooserNative* chooser =
          gtk_file_chooser_native_new(request.title.c_str(), parent, action, accept, "_Cancel");
      pending->chooser = chooser;
      GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
      gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
      if (action == GTK_FILE_CHOOSER_ACTION_SAVE) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
      if (request.starting_folder) gtk_file_chooser_set_current_folder(fc, request.starting_folder->c_str());
      // GTK accepts a typed-in name only in the saving modes, so a suggestion on an open or folder
      // request is ignored.
      if (request.suggested_name && action == GTK_FILE_CHOOSER_ACTION_SAVE)
        gtk_file_chooser_set_current_name(fc, request.suggested_name->c_str());
      for (const auto& filter : request.filters) {
        GtkFileFilter* f = gtk_file_filter_new();
        gtk_file_filter_set_name(f, filter.name.c_str());
        // An extension "csv" becomes the pattern "*.csv"; several extensions of one filter are
        // alternatives.
        for (const auto& ext : filter.extensions) gtk_file_filter_add_pattern(f, ("*." + ext).c_str());
        gtk_file_chooser_add_filter(fc, f);  // takes the floating reference
      }
      // Connected before the dialog is shown, so no response can arrive without a handler to
      // release `pending`.
      g_signal_connect(chooser, "response", G_CALLBACK(on_response), pending);
      gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    });
    // Without a posted closure no response will ever come, so waiting would hang; the caller gets
    // the same result as for a cancelled dialog.
    if (!posted) {
      delete pending;
      return std::nullopt;
    }
    return answer.get();
  }

  GtkWindow* parent_;
};

}  // namespace

std::unique_ptr<FileDialogs> make_native_file_dialogs(host::Window& window) {
  return std::make_unique<NativeFileDialogs>(window);
}

}  // namespace tavlo::dialogs
