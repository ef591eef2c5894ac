// Raw answers in the page's process: each arrives as a sealed memory file and is held under its
// token until the bridge's isolated world takes it. Where the engine's memory can be had
// (engine_buffer.h) the world takes it whole, as an ArrayBuffer over a private mapping of the file
// in the engine's own region: no byte is copied and no fresh memory is faulted in. Elsewhere the
// world reads it into an ArrayBuffer of its own making, piece by piece through a buffer it lends
// (raw_answer_protocol.h): a buffer whose memory this code touched directly could never be
// transferred again (the page may want to hand its map to a worker), so there the bytes are
// copied once, into memory the engine made. Nobody can have changed the file's pages since the UI
// process wrote and checked them: either way the page holds checked bytes.
#include "platform/shell/gtk/web_process/raw_answers.h"

#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>

#include "platform/shell/gtk/bridge_scripts.h"
#include "platform/shell/gtk/web_process/engine_buffer.h"
#include "platform/shell/gtk/web_process/raw_answer_protocol.h"

namespace tolvenmark::shell::gtk::raw_answer {
namespace {

constexpr const char* kPageKey = "tolvenmark-raw-answers";
constexpr int kRequiredSeals = F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

struct Held {
  std::uint64_t token;
  int fd;  // owned until read to its end or dropped
  std::uint64_t size;
};

struct PageAnswers {
  std::deque<Held> held;
  void drop_front() {
    ::close(held.front().fd);
    held.pop_front();
  }
  void drop_all() {
    while (!held.empty()) drop_front();
  }
  ~PageAnswers() { drop_all(); }
};

WebKitScriptWorld* bridge_world = nullptr;

PageAnswers& answers_of(WebKitWebPage* page) {
  return *static_cast<PageAnswers*>(g_object_get_data(G_OBJECT(page), kPageKey));
}

// Only a memory file that nobody can change any more, of the size announced.
bool sealed_of_size(int fd, std::uint64_t size) {
  const int seals = ::fcntl(fd, F_GET_SEALS);
  struct stat status{};
  return seals >= 0 && (seals & kRequiredSeals) == kRequiredSeals && ::fstat(fd, &status) == 0 &&
         static_cast<std::uint64_t>(status.st_size) == size;
}

gboolean on_user_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (std::strcmp(webkit_user_message_get_name(message), kMessageName) != 0) return FALSE;
  GVariant* parameters = webkit_user_message_get_parameters(message);
  GUnixFDList* descriptors = webkit_user_message_get_fd_list(message);
  if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE(kParameterType)) || !descriptors ||
      g_unix_fd_list_get_length(descriptors) != 1) {
    return TRUE;
  }
  guint64 token = 0, size = 0;
  g_variant_get(parameters, kParameterType, &token, &size);
  const int fd = g_unix_fd_list_get(descriptors, 0, nullptr);
  if (fd < 0) return TRUE;
  // One that is not sealed is not held: the document then finds nothing and fails the call.
  if (!sealed_of_size(fd, size)) {
    ::close(fd);
    return TRUE;
  }
  auto& answers = answers_of(page);
  while (answers.held.size() >= kMaxHeld) answers.drop_front();
  answers.held.push_back({token, fd, size});
  return TRUE;
}

std::deque<Held>::iterator find(PageAnswers& answers, double token) {
  return std::find_if(answers.held.begin(), answers.held.end(),
                      [token](const Held& answer) { return static_cast<double>(answer.token) == token; });
}

// size(token): the held answer's size in bytes, or -1 when there is none.
double size_of(double token, gpointer page) {
  auto& answers = answers_of(WEBKIT_WEB_PAGE(page));
  auto found = find(answers, token);
  if (found == answers.held.end()) return -1;
  const auto size = static_cast<double>(found->size);
  // An empty answer has nothing to read: it is let go at once.
  if (found->size == 0) {
    ::close(found->fd);
    answers.held.erase(found);
  }
  return size;
}

// read(token, offset, piece): reads the answer's bytes from `offset` into the Uint8Array `piece`;
// the count read, or -1. The answer is let go once its last byte has been read.
double read_into(double token, double offset, JSCValue* piece, gpointer page) {
  auto& answers = answers_of(WEBKIT_WEB_PAGE(page));
  auto found = find(answers, token);
  if (found == answers.held.end() || !jsc_value_is_typed_array(piece) ||
      jsc_value_typed_array_get_type(piece) != JSC_TYPED_ARRAY_UINT8 || !(offset >= 0) ||
      offset > static_cast<double>(found->size)) {
    return -1;
  }
  gsize length = 0;
  auto* into = static_cast<std::uint8_t*>(jsc_value_typed_array_get_data(piece, &length));
  const auto from = static_cast<std::uint64_t>(offset);
  const std::uint64_t count = std::min<std::uint64_t>(length, found->size - from);
  std::uint64_t done = 0;
  while (done < count) {
    const ssize_t got = ::pread(found->fd, into + done, count - done, static_cast<off_t>(from + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return -1;
    done += static_cast<std::uint64_t>(got);
  }
  if (from + done == found->size) {
    ::close(found->fd);
    answers.held.erase(found);
  }
  return static_cast<double>(done);
}

// take(token): the whole answer as an ArrayBuffer over its file, then let go; or null when it is not
// held, or could not be mapped, in which case it stays held to be read through size and read.
JSCValue* take(double token, gpointer page) {
  JSCContext* context = jsc_context_get_current();
  auto& answers = answers_of(WEBKIT_WEB_PAGE(page));
  auto found = find(answers, token);
  if (found == answers.held.end()) return jsc_value_new_null(context);
  JSCValue* buffer = found->size == 0 ? jsc_context_evaluate(context, "new ArrayBuffer(0)", -1)
                                      : engine_buffer_from(context, found->fd, found->size);
  if (!buffer) return jsc_value_new_null(context);
  ::close(found->fd);
  answers.held.erase(found);
  return buffer;
}

void offer(JSCContext* context, const char* name, JSCValue* function) {
  jsc_context_set_value(context, name, function);
  g_object_unref(function);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  // A new document: what was sent for the one before is never taken.
  answers_of(page).drop_all();
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  offer(context, kSizeFunction,
        jsc_value_new_function(context, kSizeFunction, G_CALLBACK(size_of), page, nullptr, G_TYPE_DOUBLE, 1,
                               G_TYPE_DOUBLE));
  if (engine_buffers_available()) {
    offer(context, kTakeFunction,
          jsc_value_new_function(context, kTakeFunction, G_CALLBACK(take), page, nullptr, JSC_TYPE_VALUE, 1,
                                 G_TYPE_DOUBLE));
  }
  offer(context, kReadFunction,
        jsc_value_new_function(context, kReadFunction, G_CALLBACK(read_into), page, nullptr, G_TYPE_DOUBLE, 3,
                               G_TYPE_DOUBLE, G_TYPE_DOUBLE, JSC_TYPE_VALUE));
  g_object_unref(context);
}

}  // namespace

void attach_to_extension(WebKitWebExtension*) {
  // Lives as long as the web process; the world of that name is the one the UI process's user
  // scripts and message handler run in.
  bridge_world = webkit_script_world_new_with_name(kBridgeWorld);
  g_signal_connect(bridge_world, "window-object-cleared", G_CALLBACK(on_window_object_cleared), nullptr);
}

void attach_to_page(WebKitWebPage* page) {
  g_object_set_data_full(G_OBJECT(page), kPageKey, new PageAnswers,
                         [](gpointer answers) { delete static_cast<PageAnswers*>(answers); });
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_user_message), nullptr);
}

}  // namespace tolvenmark::shell::gtk::raw_answer
