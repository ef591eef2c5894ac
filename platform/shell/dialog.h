// The message and file dialog service. Message dialogs never block the caller: the request goes
// through the main thread, and the answer is handed to its callback on a dialog thread (not the main
// thread). The save dialog is asked from a blocking thread and waits there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/base/result.h"

namespace tolvenmark::shell {

enum class DialogKind { info, warning, error };

// The owner of a dialog: a window and its native handle (0 where the backend has none).
struct DialogParent {
  std::string label{};
  std::uintptr_t native = 0;
};

// Buttons: the service's own OK, or one to three labels of our own. The first label is the
// confirming (yes / OK) position, the second the cancelling (no) position, the third the cancel
// position of a three-way question.
struct MessageDialog {
  std::string title{};
  std::string message{};
  DialogKind kind = DialogKind::info;
  std::vector<std::string> buttons{};  // empty: the single default OK button; at most three
  std::optional<DialogParent> parent{};
};

// Which button ended the dialog, by position; closed when it was dismissed without a button.
enum class DialogAnswer { first, second, third, closed };

using DialogAnswerHandler = std::move_only_function<void(DialogAnswer)>;

struct FileFilter {
  std::string name{};                     // e.g. "JSON"
  std::vector<std::string> extensions{};  // without the dot, e.g. {"json"}
};

struct SaveDialog {
  std::string title{};
  std::string default_name{};
  std::vector<FileFilter> filters{};
  std::optional<DialogParent> owner{};
};

// The user's choice: cancelled, a local path, or a URL (some desktops answer with a URL).
struct SaveCancelled {
  friend bool operator==(const SaveCancelled&, const SaveCancelled&) = default;
};
struct SaveUrl {
  std::string url{};
  friend bool operator==(const SaveUrl&, const SaveUrl&) = default;
};
using SaveChoice = std::variant<SaveCancelled, std::filesystem::path, SaveUrl>;

class DialogService {
 public:
  virtual ~DialogService() = default;

  // Shows a message dialog and returns at once; on_answer runs on a dialog thread when the user
  // answers. Callable from any thread. When the event loop no longer takes work the request is
  // dropped silently (on_answer is destroyed without being called).
  virtual void show_message(MessageDialog dialog, DialogAnswerHandler on_answer) = 0;

  // Shows a save dialog and waits for the choice. Must not be called on the main thread. Fails when
  // the dialog cannot be shown. It opens where the last dialog of the same title was answered with a
  // path in this run, else in the user's documents folder, else in the home folder (SaveFolders).
  virtual Result<SaveChoice> choose_save_path(SaveDialog dialog) = 0;
};

}  // namespace tolvenmark::shell
