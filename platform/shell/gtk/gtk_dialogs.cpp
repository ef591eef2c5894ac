#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "platform/shell/gtk/gtk_app.h"
#include "platform/shell/main_thread.h"
#include "platform/shell/save_folders.h"

namespace tolvenmark::shell::gtk {

namespace {

GtkMessageType message_type(DialogKind kind) {
  switch (kind) {
    case DialogKind::warning: return GTK_MESSAGE_WARNING;
    case DialogKind::error: return GTK_MESSAGE_ERROR;
    case DialogKind::info: break;
  }
  return GTK_MESSAGE_INFO;
}

DialogAnswer answer_of(int response, bool custom_buttons) {
  if (!custom_buttons) return response == GTK_RESPONSE_OK ? DialogAnswer::first : DialogAnswer::closed;
  switch (response) {
    case 1: return DialogAnswer::first;
    case 2: return DialogAnswer::second;
    case 3: return DialogAnswer::third;
    default: return DialogAnswer::closed;
  }
}

// Lives as long as the box; the handler is taken by the first of a response and the box's end.
struct PendingMessage {
  DialogAnswerHandler on_answer;
  bool custom_buttons = false;

  void answer(DialogAnswer answer) {
    if (!on_answer) return;
    // The answer goes to a thread of its own, never the main thread: a callback may wait on work
    // that needs the main loop.
    std::thread([handler = std::move(on_answer), answer]() mutable { handler(answer); }).detach();
    on_answer = nullptr;
  }
};

void on_message_response(GtkDialog* dialog, int response, gpointer data) {
  auto* pending = static_cast<PendingMessage*>(data);
  pending->answer(answer_of(response, pending->custom_buttons));
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// A box destroyed without a response (its parent window went, taking it along) counts as closed.
void on_message_destroyed(GtkWidget*, gpointer data) {
  static_cast<PendingMessage*>(data)->answer(DialogAnswer::closed);
}

struct PendingSave {
  std::promise<Result<SaveChoice>> promise;
  SaveFolders* folders = nullptr;
  std::string title{};
};

void on_save_response(GtkNativeDialog* dialog, int response, gpointer data) {
  std::unique_ptr<PendingSave> pending(static_cast<PendingSave*>(data));
  SaveChoice choice = SaveCancelled{};
  if (response == GTK_RESPONSE_ACCEPT) {
    if (GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog))) {
      if (char* path = g_file_get_path(file)) {
        choice = std::filesystem::path(path);
        g_free(path);
      } else if (char* uri = g_file_get_uri(file)) {
        choice = SaveUrl{uri};
        g_free(uri);
      }
      g_object_unref(file);
    }
  }
  g_object_unref(dialog);
  pending->folders->chosen(pending->title, choice);
  pending->promise.set_value(std::move(choice));
}

// The documents folder as the user's desktop names it (GLib reads the XDG user directories), none
// where it names none.
std::optional<std::filesystem::path> documents_folder() {
  const char* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
  return documents ? std::optional<std::filesystem::path>(documents) : std::nullopt;
}

}  // namespace

class GtkDialogService final : public DialogService {
 public:
  // Without a folder of its own the chooser would open in the folder the program was started from.
  explicit GtkDialogService(GtkApp& app) : app_(app), folders_(documents_folder(), g_get_home_dir()) {}

  void show_message(MessageDialog dialog, DialogAnswerHandler on_answer) override {
    // Dropped silently when the loop no longer takes work: the handler is destroyed with the job.
    (void)post_to_main(app_, [this, dialog = std::move(dialog), on_answer = std::move(on_answer)]() mutable
                       -> Result<void> {
      GtkWindow* parent = dialog.parent ? app_.native_window(dialog.parent->label) : nullptr;
      const bool custom = !dialog.buttons.empty();
      GtkWidget* box = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, message_type(dialog.kind),
                                              custom ? GTK_BUTTONS_NONE : GTK_BUTTONS_OK, "%s",
                                              dialog.message.c_str());
      gtk_window_set_title(GTK_WINDOW(box), dialog.title.c_str());
      int response = 1;
      for (std::size_t i = 0; i < dialog.buttons.size() && i < 3; ++i) {
        gtk_dialog_add_button(GTK_DIALOG(box), dialog.buttons[i].c_str(), response++);
      }
      if (custom) gtk_dialog_set_default_response(GTK_DIALOG(box), 1);
      auto* pending = new PendingMessage{std::move(on_answer), custom};
      g_signal_connect(box, "response", G_CALLBACK(on_message_response), pending);
      // The box's handlers go with it; the last of them frees the request.
      g_signal_connect_data(box, "destroy", G_CALLBACK(on_message_destroyed), pending,
                            [](gpointer data, GClosure*) { delete static_cast<PendingMessage*>(data); },
                            GConnectFlags(0));
      // Assistive technology reads the box by its title, not by its kind ("Information").
      if (AtkObject* accessible = gtk_widget_get_accessible(box)) atk_object_set_name(accessible, dialog.title.c_str());
      // Not gtk_dialog_run: the main loop keeps running while the box is open.
      gtk_widget_show(box);
      return {};
    });
  }

  Result<SaveChoice> choose_save_path(SaveDialog dialog) override {
    if (app_.is_main_thread()) return fail("the save dialog waits for the user: ask from another thread");
    auto pending = std::make_unique<PendingSave>();
    pending->folders = &folders_;
    pending->title = dialog.title;
    auto future = pending->promise.get_future();
    auto posted = app_.post([this, dialog = std::move(dialog), pending = std::move(pending)]() mutable {
      GtkWindow* owner = dialog.owner ? app_.native_window(dialog.owner->label) : nullptr;
      GtkFileChooserNative* chooser = gtk_file_chooser_native_new(dialog.title.c_str(), owner,
                                                                  GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
      gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
      if (auto folder = folders_.start(dialog.title); !folder.empty()) {
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), folder.c_str());
      }
      gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), dialog.default_name.c_str());
      for (const auto& filter : dialog.filters) {
        GtkFileFilter* native = gtk_file_filter_new();
        gtk_file_filter_set_name(native, filter.name.c_str());
        for (const auto& extension : filter.extensions) {
          gtk_file_filter_add_pattern(native, ("*." + extension).c_str());
        }
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), native);
      }
      gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), owner != nullptr);
      g_signal_connect(chooser, "response", G_CALLBACK(on_save_response), pending.release());
      gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    });
    if (!posted) return fail(posted.error());
    return wait_for_main(future);
  }

 private:
  GtkApp& app_;
  SaveFolders folders_;
};

std::unique_ptr<DialogService> make_dialog_service(GtkApp& app) { return std::make_unique<GtkDialogService>(app); }

}  // namespace tolvenmark::shell::gtk
