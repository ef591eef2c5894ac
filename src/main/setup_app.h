// The setup hook: runs once on the main thread when the event loop is ready, creates the shared
// state in a fixed order, writes the first runtime-log events, begins the supervised connection to
// the trainer site and opens the main window on the start page.
#pragma once

#include <filesystem>
#include <string>

#include "platform/base/result.h"
#include "src/runtime_log/runtime_log.h"

namespace tolvenmark::shell {
class App;
}

namespace tolvenmark::main {

inline constexpr std::string_view kWindowCreateFailedCaption = "Tolvenmark · 启动失败";
inline constexpr std::string_view kWindowCreateFailedText =
    "客户端页面初始化失败。请检查 WebKitGTK 是否正常安装，以及安全软件的拦截记录。启动日志已尝试保存到应用日志目录。";

// The environment variables that change how WebKitGTK and GTK draw the pages here, and the member of
// the "startup" event that tells whether each is present (its value is not recorded): a start that
// paints nothing or crashes in the graphics stack is told apart by them.
struct EngineVariable {
  std::string_view variable;
  std::string_view member;
};
inline constexpr EngineVariable kEngineVariables[] = {
    {"WEBKIT_DISABLE_DMABUF_RENDERER", "dmabufRendererOverride"},
    {"WEBKIT_DISABLE_COMPOSITING_MODE", "compositingModeOverride"},
    {"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "cpuRenderingOverride"},
    {"GDK_BACKEND", "displayBackendOverride"},
    {"LIBGL_ALWAYS_SOFTWARE", "softwareGlOverride"},
};

// Creates the directory with its parents and a temporary file in it, which is deleted at once.
bool probe_data_directory(const Result<std::filesystem::path>& directory);

// The system the client runs on, as the "startup" event reports it: "linux", and the machine's
// architecture as the kernel names it ("x86_64", "aarch64", ...).
std::string operating_system();
std::string machine_architecture();

// The details of the "startup" event.
runtime_log::Details startup_details(shell::App& app, bool data_directory_writable);

Result<void> setup_app(shell::App& app);

}  // namespace tolvenmark::main
