// Internal to the simulated shell: its dialog service. Requests go through the main thread and wait
// for the test's answer (SimApp::answer_dialog, answer_save_dialog); a dialog owned by a window
// answers "closed" when the window goes. Save dialogs open where SaveFolders says.
#pragma once

#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/shell/save_folders.h"
#include "platform/shell/sim/sim_app.h"

namespace tolvenmark::shell::sim {

class SimDialogs final : public DialogService {
 public:
  // Save dialogs open in the folders SaveFolders picks from the options' documents and home
  // folders.
  SimDialogs(SimApp& app, const SimOptions& options) : app_(app), folders_(options.documents_dir, options.home_dir) {}

  // The dialog is recorded only when the posted job runs, so it appears in open_dialogs() after a
  // pump, not at once. Ids start at 1, and the counter is shared with save dialogs.
  void show_message(MessageDialog dialog, DialogAnswerHandler on_answer) override {
    auto job = [this, dialog = std::move(dialog), on_answer = std::move(on_answer)]() mutable {
      std::lock_guard lock(mutex_);
      messages_.emplace_back(ShownMessageDialog{++next_id_, std::move(dialog)}, std::move(on_answer));
    };
    (void)app_.post(std::move(job));  // a loop that has ended drops the request
  }

  // Blocks the caller until an answer comes, so it refuses the main thread: waiting there would
  // stop the very loop that must record the dialog. If the promise is destroyed without a value,
  // get() throws broken_promise, and that becomes the closed-loop error. This happens when the job
  // is dropped or close_all discards the dialog.
  Result<SaveChoice> choose_save_path(SaveDialog dialog) override {
    if (app_.is_main_thread()) return fail("the save dialog cannot wait on the main thread");
    auto promise = std::make_shared<std::promise<SaveChoice>>();
    auto future = promise->get_future();
    auto posted = app_.post([this, promise, dialog = std::move(dialog)]() mutable {
      auto folder = folders_.start(dialog.title);
      std::lock_guard lock(mutex_);
      // A queued choice answers inside the job itself, so the dialog never shows in
      // open_save_dialogs().
      if (!queued_choices_.empty()) {
        // Each choice, queued or answered by the test, is reported to folders_ under the dialog's
        // title.
        folders_.chosen(dialog.title, queued_choices_.front());
        promise->set_value(std::move(queued_choices_.front()));
        queued_choices_.pop_front();
        return;
      }
      saves_.emplace_back(ShownSaveDialog{++next_id_, std::move(dialog), std::move(folder)}, promise);
    });
    if (!posted) return fail(posted.error());
    future.wait();
    try {
      return future.get();
    } catch (...) {
      return fail("the save dialog was closed with the event loop");
    }
  }

  std::vector<ShownMessageDialog> open_messages() const {
    std::lock_guard lock(mutex_);
    std::vector<ShownMessageDialog> out;
    for (const auto& entry : messages_) out.push_back(entry.first);
    return out;
  }

  std::vector<ShownSaveDialog> open_saves() const {
    std::lock_guard lock(mutex_);
    std::vector<ShownSaveDialog> out;
    for (const auto& entry : saves_) out.push_back(entry.first);
    return out;
  }

  // The handler is moved out, so each message dialog can be answered only once; later indexes
  // shift down by one.
  std::optional<DialogAnswerHandler> take_message(std::size_t index) {
    std::lock_guard lock(mutex_);
    if (index >= messages_.size()) return std::nullopt;
    auto handler = std::move(messages_[index].second);
    messages_.erase(messages_.begin() + static_cast<std::ptrdiff_t>(index));
    return handler;
  }

  // The dialogs owned by the window: they go with it.
  std::vector<DialogAnswerHandler> take_owned_by(std::string_view label) {
    // Matches on the parent window's label; a dialog with no parent is never taken. The handlers
    // are handed back for the caller to run after this lock is released.
    std::lock_guard lock(mutex_);
    std::vector<DialogAnswerHandler> owned;
    for (auto it = messages_.begin(); it != messages_.end();) {
      if (it->first.dialog.parent && it->first.dialog.parent->label == label) {
        owned.push_back(std::move(it->second));
        it = messages_.erase(it);
      } else {
        ++it;
      }
    }
    return owned;
  }

  // The promise is set after the lock is released; it wakes the thread waiting in
  // choose_save_path.
  bool answer_save(std::size_t index, SaveChoice choice) {
    std::shared_ptr<std::promise<SaveChoice>> promise;
    {
      std::lock_guard lock(mutex_);
      if (index >= saves_.size()) return false;
      promise = saves_[index].second;
      folders_.chosen(saves_[index].first.dialog.title, choice);
      saves_.erase(saves_.begin() + static_cast<std::ptrdiff_t>(index));
    }
    promise->set_value(std::move(choice));
    return true;
  }

  void queue_choice(SaveChoice choice) {
    std::lock_guard lock(mutex_);
    queued_choices_.push_back(std::move(choice));
  }

  // When the loop ends: open save dialogs give up, open message dialogs are dropped.
  void close_all() {
    // The queues are swapped out under the lock, and the locals are destroyed after it, so
    // handlers and promises die without the mutex held. Each dropped promise makes its waiting
    // choose_save_path fail.
    decltype(messages_) messages;
    decltype(saves_) saves;
    {
      std::lock_guard lock(mutex_);
      messages.swap(messages_);
      saves.swap(saves_);
    }
  }

 private:
  SimApp& app_;
  SaveFolders folders_;
  mutable std::mutex mutex_;
  std::uint64_t next_id_ = 0;
  std::vector<std::pair<ShownMessageDialog, DialogAnswerHandler>> messages_;
  std::vector<std::pair<ShownSaveDialog, std::shared_ptr<std::promise<SaveChoice>>>> saves_;
  std::deque<SaveChoice> queued_choices_;
};

}  // namespace tolvenmark::shell::sim
