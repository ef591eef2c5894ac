// The simulated shell's dialogs from the test's side: what is shown, and the answers.
#include <atomic>
#include <thread>

#include "platform/shell/sim/sim_app.h"
#include "platform/shell/sim/sim_dialogs.h"

namespace tolvenmark::shell::sim {

DialogService* SimApp::dialogs() { return dialogs_.get(); }

void SimApp::show_system_message_box(std::string title, std::string text, DialogKind kind) {
  std::lock_guard lock(mutex_);
  message_boxes_.push_back({std::move(title), std::move(text), kind});
}

std::vector<ShownMessageDialog> SimApp::open_dialogs() const {
  return dialogs_ ? dialogs_->open_messages() : std::vector<ShownMessageDialog>{};
}

// The dialog leaves the open list before its answer runs, so later dialogs' indexes drop by one.
// An index past the end answers false.
bool SimApp::answer_dialog(std::size_t index, DialogAnswer answer) {
  if (!dialogs_) return false;
  auto handler = dialogs_->take_message(index);
  if (!handler) return false;
  run_answer(*handler, answer);
  return true;
}

// The dialog thread refers to this frame's locals, so it is joined before returning. `done` is set
// before the notify, so pump_until sees it once woken. The final pump runs whatever the answer
// posted just before it finished.
void SimApp::run_answer(DialogAnswerHandler& handler, DialogAnswer answer) {
  // The main loop keeps turning meanwhile, since the answer may wait for work of the main thread.
  std::atomic<bool> done{false};
  std::thread dialog_thread([&] {
    if (handler) handler(answer);
    done = true;
    std::lock_guard lock(mutex_);
    queue_changed_.notify_all();
  });
  pump_until([&] { return done.load(); }, std::chrono::hours(1));
  dialog_thread.join();
  pump();
}

std::vector<ShownSaveDialog> SimApp::open_save_dialogs() const {
  return dialogs_ ? dialogs_->open_saves() : std::vector<ShownSaveDialog>{};
}

// False with no dialog service or with an index past the end.
bool SimApp::answer_save_dialog(std::size_t index, SaveChoice choice) {
  return dialogs_ && dialogs_->answer_save(index, std::move(choice));
}

void SimApp::queue_save_choice(SaveChoice choice) {
  if (dialogs_) dialogs_->queue_choice(std::move(choice));
}

std::vector<SystemMessageBox> SimApp::system_message_boxes() const {
  std::lock_guard lock(mutex_);
  return message_boxes_;
}

}  // namespace tolvenmark::shell::sim
