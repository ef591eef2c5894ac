// The embedded browser's controller, reached directly for what the window shell's own requests do not
// cover: the browser process id, navigation and process-failure events, accelerator keys and two
// settings. The members and numbers follow the browser control the client was designed around, so
// that each backend maps its own engine onto them (the GTK backend from WebKit's signals, the
// simulated shell from the test's script). Failures are HRESULT numbers, not texts.
//
// Every member is called on the main thread, inside a job handed over with
// WebviewWindow::with_controller; handlers are called there too and must not block.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace tolvenmark::shell {

using HResult = std::int32_t;

// A read or call of the browser control that can fail with an HRESULT.
template <typename T = void>
using Fallible = std::expected<T, HResult>;

inline constexpr HResult kS_OK = 0;
inline constexpr HResult kE_FAIL = static_cast<HResult>(0x80004005u);
inline constexpr HResult kE_NOINTERFACE = static_cast<HResult>(0x80004002u);
inline constexpr HResult kE_INVALIDARG = static_cast<HResult>(0x80070057u);
inline constexpr HResult kE_ABORT = static_cast<HResult>(0x80004004u);
// The control is gone (its webview was closed).
inline constexpr HResult kE_INVALID_STATE = static_cast<HResult>(0x8007139Fu);

// A display text for an HRESULT, e.g. "HRESULT 0x80004005".
std::string describe_hresult(HResult result);

// Why a navigation did not succeed (web error status numbers).
namespace web_error {
inline constexpr std::int32_t kUnknown = 0;
inline constexpr std::int32_t kCertificateCommonNameIsIncorrect = 1;
inline constexpr std::int32_t kCertificateExpired = 2;
inline constexpr std::int32_t kClientCertificateContainsErrors = 3;
inline constexpr std::int32_t kCertificateRevoked = 4;
inline constexpr std::int32_t kCertificateIsInvalid = 5;
inline constexpr std::int32_t kServerUnreachable = 6;
inline constexpr std::int32_t kTimeout = 7;
inline constexpr std::int32_t kErrorHttpInvalidServerResponse = 8;
inline constexpr std::int32_t kConnectionAborted = 9;
inline constexpr std::int32_t kConnectionReset = 10;
inline constexpr std::int32_t kDisconnected = 11;
inline constexpr std::int32_t kCannotConnect = 12;
inline constexpr std::int32_t kHostNameNotResolved = 13;
inline constexpr std::int32_t kOperationCanceled = 14;
inline constexpr std::int32_t kRedirectFailed = 15;
inline constexpr std::int32_t kUnexpectedError = 16;
}  // namespace web_error

// Which browser process failed.
namespace process_failed_kind {
inline constexpr std::int32_t kBrowserProcessExited = 0;
inline constexpr std::int32_t kRenderProcessExited = 1;
inline constexpr std::int32_t kRenderProcessUnresponsive = 2;
inline constexpr std::int32_t kFrameRenderProcessExited = 3;
inline constexpr std::int32_t kUtilityProcessExited = 4;
inline constexpr std::int32_t kSandboxHelperProcessExited = 5;
inline constexpr std::int32_t kGpuProcessExited = 6;
}  // namespace process_failed_kind

namespace process_failed_reason {
inline constexpr std::int32_t kUnexpected = 0;
inline constexpr std::int32_t kUnresponsive = 1;
inline constexpr std::int32_t kTerminated = 2;
inline constexpr std::int32_t kCrashed = 3;
inline constexpr std::int32_t kLaunchFailed = 4;
inline constexpr std::int32_t kOutOfMemory = 5;
}  // namespace process_failed_reason

// Event arguments. Each read can fail on its own, as the control's reads can; a member that an older
// control lacks (the HTTP status, the failure reason and exit code) reads as kE_NOINTERFACE.
struct NavigationStarting {
  Fallible<std::uint64_t> navigation_id;
  Fallible<bool> is_redirected;
};

struct NavigationCompleted {
  Fallible<std::uint64_t> navigation_id;
  Fallible<bool> is_success;
  Fallible<std::int32_t> web_error_status;
  Fallible<std::int32_t> http_status_code;
};

struct ProcessFailed {
  Fallible<std::int32_t> kind;
  Fallible<std::int32_t> reason;
  Fallible<std::int32_t> exit_code;
};

enum class KeyEventKind : std::int32_t { key_down = 0, key_up = 1, system_key_down = 2, system_key_up = 3 };

inline constexpr std::uint32_t kVirtualKeyF11 = 0x7A;

// Modifier keys held while the key event happened.
struct KeyModifiers {
  bool control = false;
  bool shift = false;
  bool alt = false;
  bool left_super = false;
  bool right_super = false;
};

// One accelerator key event. A handler that marks it handled keeps the page from seeing the key.
struct AcceleratorKeyPressed {
  Fallible<std::uint32_t> virtual_key;
  KeyModifiers modifiers;
  Fallible<KeyEventKind> kind;
  Fallible<bool> was_key_down;  // auto-repeat: the key was already down before this event

  // Marks the event handled; fails with handled_failure when that is set (a test's arrangement).
  Fallible<> put_handled(bool value) {
    if (handled_failure != kS_OK) return std::unexpected(handled_failure);
    handled = value;
    return {};
  }
  bool handled = false;
  HResult handled_failure = kS_OK;
};

// Handlers answer kS_OK, or the HRESULT of the read that failed.
using NavigationStartingHandler = std::function<HResult(const NavigationStarting&)>;
using NavigationCompletedHandler = std::function<HResult(const NavigationCompleted&)>;
using ProcessFailedHandler = std::function<HResult(const ProcessFailed&)>;
using AcceleratorKeyHandler = std::function<HResult(AcceleratorKeyPressed&)>;

class BrowserController {
 public:
  virtual ~BrowserController() = default;

  virtual Fallible<std::uint32_t> browser_process_id() = 0;

  // Handlers stay registered for the life of the webview; each call adds one more handler.
  virtual Fallible<> add_navigation_starting(NavigationStartingHandler handler) = 0;
  virtual Fallible<> add_navigation_completed(NavigationCompletedHandler handler) = 0;
  virtual Fallible<> add_process_failed(ProcessFailedHandler handler) = 0;
  virtual Fallible<> add_accelerator_key_pressed(AcceleratorKeyHandler handler) = 0;

  // The browser's own shortcut keys (find, print, reload, zoom, developer tools) in every page.
  virtual Fallible<> set_browser_accelerator_keys_enabled(bool enabled) = 0;
  // Zooming with Ctrl+wheel and Ctrl+plus/minus.
  virtual Fallible<> set_zoom_control_enabled(bool enabled) = 0;
};

}  // namespace tolvenmark::shell
