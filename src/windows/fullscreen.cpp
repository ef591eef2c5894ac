#include "src/windows/fullscreen.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/base/process_output.h"
#include "platform/fs/stale_files.h"
#include "platform/fs/temp_file.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/runtime/blocking.h"
#include "platform/runtime/runtime.h"
#include "platform/shell/app.h"
#include "platform/shell/main_thread.h"
#include "platform/shell/window.h"
#include "src/windows/window_labels.h"
#include "src/windows/placement.h"

namespace tolvenmark::windows {

namespace {

const json::Record<WindowedState>& windowed_state_record() {
  static const auto record = json::Record<WindowedState>("WindowedState")
                                 .field("width", &WindowedState::width)
                                 .field("height", &WindowedState::height)
                                 .field("x", &WindowedState::x)
                                 .field("y", &WindowedState::y)
                                 .field("maximized", &WindowedState::maximized);
  return record;
}

constexpr std::string_view kPlacementTempSuffix = ".tmp";

void report(std::string_view prefix, const std::string& error) { stderr_line(std::string(prefix) + error); }

}  // namespace

std::string windowed_state_json(const WindowedState& state) {
  json::Writer out;
  out.begin_object().key("width").unsigned_number(state.width).key("height").unsigned_number(state.height);
  // No made-up position for a window whose position is unknown.
  if (state.x && state.y) out.key("x").signed_number(*state.x).key("y").signed_number(*state.y);
  return out.key("maximized").boolean(state.maximized).end_object().take();
}

Result<WindowedState> read_windowed_state(std::string_view text) {
  auto state = TM_TRY(json::read(text, windowed_state_record()));
  if (state.x.has_value() != state.y.has_value()) {
    return fail(std::string(state.x ? "missing field `y`" : "missing field `x`") + ": x and y go together");
  }
  return state;
}

void remove_interrupted_placement_saves(const Result<std::filesystem::path>& config_dir) {
  if (!config_dir) return;
  fs::remove_stale_files(*config_dir, [](std::string_view name) {
    return fs::is_temp_file_name(name, kFullscreenStateFile, kPlacementTempSuffix);
  });
}

Result<void> save_windowed_state(const Result<std::filesystem::path>& config_dir, shell::WebviewWindow& window) {
  const auto size = TM_TRY(window.inner_size());
  std::optional<shell::PhysicalPosition> position;
  if (TM_TRY(window.knows_position())) position = TM_TRY(window.outer_position());
  const bool maximized = TM_TRY(window.is_maximized());
  if (!config_dir) return fail(config_dir.error());
  std::error_code error;
  std::filesystem::create_directories(*config_dir, error);
  if (error) return fail(config_dir->string() + ": " + error.message());

  // A whole new file renamed over the old one, so that a kill never leaves it empty or cut.
  const auto file = *config_dir / kFullscreenStateFile;
  auto temp = fs::TempFile::create(*config_dir, kFullscreenStateFile, kPlacementTempSuffix);
  if (!temp) return fail(temp.error());
  WindowedState state{size.width, size.height, std::nullopt, std::nullopt, maximized};
  if (position) {
    state.x = position->x;
    state.y = position->y;
  }
  if (auto written = temp->write(windowed_state_json(state)); !written) {
    return fail(written.error());
  }
  if (auto flushed = temp->sync(); !flushed) return fail(flushed.error());
  if (auto moved = temp->persist(file); !moved) return fail(moved.error());
  return {};
}

Result<void> restore_windowed_state(const Result<std::filesystem::path>& config_dir, shell::WebviewWindow& window) {
  if (!config_dir) return fail(config_dir.error());
  const auto file = *config_dir / kFullscreenStateFile;
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail(file.string() + ": the file cannot be read");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail(file.string() + ": the file cannot be read");
  const auto state = TM_TRY(read_windowed_state(text));
  if (state.maximized) return window.maximize();
  // A zero dimension is no placement at all; the on-monitor check that follows takes over.
  if (state.width == 0 || state.height == 0) return {};
  TM_TRY_VOID(window.set_inner_size({state.width, state.height}));
  if (!state.x || !state.y || !TM_TRY(window.knows_position())) return {};
  return window.set_outer_position({*state.x, *state.y});
}

namespace {

// Whether the window manager's next confirmation of a windowed state ends a switch of ours, which
// then puts the saved placement back. Set by the thread that asked, read on the main thread.
struct FullscreenSwitch {
  std::atomic<bool> leaving{false};
};

std::shared_ptr<FullscreenSwitch> fullscreen_switch(shell::App& app) {
  app.manage(std::make_shared<FullscreenSwitch>());  // the first one stays
  return app.state<FullscreenSwitch>();
}

// The end of a switch, once the window shows the new state: the menu bar follows it, and a switch
// of ours out of fullscreen puts the saved placement back and the window on a monitor. Whichever
// sees the confirmation first (the request's caller or the confirmation hook) does it, once.
// It reads the state and acts on it in one job on the main thread, where confirmations arrive: a
// caller on another thread that read "fullscreen" before the next switch was confirmed would
// otherwise hide the menu bar of a window that has left fullscreen since.
Result<void> finish_switch(shell::App& app, shell::WebviewWindow& window) {
  return shell::call_on_main<void>(app, [&app, &window]() -> Result<void> {
    const bool fullscreen = TM_TRY(window.is_fullscreen());
    TM_TRY_VOID(sync_menu_bar(window));
    if (fullscreen || !fullscreen_switch(app)->leaving.exchange(false)) return {};
    if (auto restored = restore_windowed_state(app.config_dir(), window); !restored) {
      report(kRestorePlacementFailed, restored.error());
    }
    return keep_window_on_monitor(window);
  });
}

}  // namespace

Result<void> toggle_fullscreen(shell::App& app, shell::WebviewWindow& window) {
  const bool was_fullscreen = TM_TRY(window.is_fullscreen());
  if (!was_fullscreen) {
    if (auto saved = save_windowed_state(app.config_dir(), window); !saved) report(kSavePlacementFailed, saved.error());
  }
  fullscreen_switch(app)->leaving = was_fullscreen;
  TM_TRY_VOID(window.set_fullscreen(!was_fullscreen));
  // A shell may answer only once the window manager has confirmed the switch; otherwise the
  // confirmation comes later, to on_fullscreen_changed. A placement or menu bar changed before it
  // would be changed on the old state.
  if (TM_TRY(window.is_fullscreen()) != !was_fullscreen) return {};
  return finish_switch(app, window);
}

void on_fullscreen_changed(shell::App& app, shell::WebviewWindow& window, bool /*fullscreen*/) {
  // The hook runs on the main thread, where the window reads the confirmed state.
  if (auto finished = finish_switch(app, window); !finished) {
    report(kToggleFullscreenFailed, finished.error());
  }
}

rt::Task<void> toggle_fullscreen_task(shell::App& app) {
  // The window requests wait for the main thread; they wait on the blocking pool, not on a worker.
  auto toggle = [&app]() -> Result<void> {
    auto main = app.get_webview_window(kMainWindow);
    if (!main) return {};
    return toggle_fullscreen(app, *main);
  };
  auto toggled = co_await rt::run_blocking(std::move(toggle));
  if (!toggled) {
    report(kToggleFullscreenFailed, toggled.error().description);
  } else if (!*toggled) {
    report(kToggleFullscreenFailed, toggled->error());
  }
}

shell::HResult on_accelerator_key(shell::App& app, shell::AcceleratorKeyPressed& event) {
  if (!event.virtual_key) return event.virtual_key.error();
  if (*event.virtual_key != shell::kVirtualKeyF11) return shell::kS_OK;
  const auto& held = event.modifiers;
  if (held.control || held.shift || held.alt || held.left_super || held.right_super) return shell::kS_OK;
  // Every bare F11 event is kept from the page: key down, auto-repeat and key up alike.
  if (auto handled = event.put_handled(true); !handled) return handled.error();
  if (!event.kind) return event.kind.error();
  if (!event.was_key_down) return event.was_key_down.error();
  if (*event.kind == shell::KeyEventKind::key_down && !*event.was_key_down) {
    app.runtime().spawn_detached(toggle_fullscreen_task(app));
  }
  return shell::kS_OK;
}

}  // namespace tolvenmark::windows
