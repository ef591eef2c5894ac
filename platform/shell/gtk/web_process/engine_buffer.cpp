#include "platform/shell/gtk/web_process/engine_buffer.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/shell/gtk/web_process/verified_engines.h"

namespace tolvenmark::shell::gtk::raw_answer {
namespace {

// The engine's region kinds: buffer contents are its first.
constexpr int kPrimitiveRegion = 0;
using Allocate = void* (*)(int kind, std::size_t size);
using Free = void (*)(int kind, void* memory, std::size_t size);

struct Entry {
  Allocate allocate = nullptr;
  Free free = nullptr;
};

const Entry& entry() {
  static const Entry found = [] {
    Entry e;
    // Whole pages in the engine's region for buffer contents, and their return to it.
    e.allocate =
        reinterpret_cast<Allocate>(dlsym(RTLD_DEFAULT, "_ZN8Gigacage29tryAllocateZeroedVirtualPagesENS_4KindEm"));
    e.free = reinterpret_cast<Free>(dlsym(RTLD_DEFAULT, "_ZN8Gigacage16freeVirtualPagesENS_4KindEPvm"));
    if (!e.allocate || !e.free) e = {};
    return e;
  }();
  return found;
}

// The version of the engine this process runs, checked once: the entry points' meaning is that
// version's.
bool engine_verified() {
  static const bool verified = [] {
    const std::string version = std::to_string(jsc_get_major_version()) + "." +
                                std::to_string(jsc_get_minor_version()) + "." +
                                std::to_string(jsc_get_micro_version());
    if constexpr (TOLVENMARK_WEB_PROCESS_TEST_BUILD) {
      if (const char* named = std::getenv(kVerifiedEnginesVariable)) return listed(named, version);
    }
    for (auto listed_version : kVerifiedEngines) {
      if (listed_version == version) return true;
    }
    return false;
  }();
  return verified;
}

bool mapping_fails_for_test() {
  if constexpr (TOLVENMARK_WEB_PROCESS_TEST_BUILD) {
    static const bool fails = [] {
      const char* set = std::getenv(kFailMappingVariable);
      return set && *set;
    }();
    return fails;
  }
  return false;
}

struct Pages {
  void* memory;
  std::size_t length;
};

std::size_t page_rounded(std::uint64_t size) {
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  return static_cast<std::size_t>((size + page - 1) / page * page);
}

// Puts fresh anonymous memory back where the file was mapped, as the engine's own pages there
// were, and returns the pages to the engine.
void give_back(void* memory, std::size_t length) {
  if (::mmap(memory, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0) ==
      MAP_FAILED) {
    return;  // never handed back: a range the engine cannot reuse, rather than one that maps the file
  }
  entry().free(kPrimitiveRegion, memory, length);
}

// Called by the engine when the buffer is collected, on whichever thread lets it go.
void release(gpointer data) {
  auto* pages = static_cast<Pages*>(data);
  give_back(pages->memory, pages->length);
  delete pages;
}

}  // namespace

bool engine_buffers_available() { return engine_verified() && entry().allocate != nullptr; }

JSCValue* engine_buffer_from(JSCContext* context, int fd, std::uint64_t size) {
  if (!engine_buffers_available() || size == 0) return nullptr;
  const std::size_t length = page_rounded(size);
  void* memory = entry().allocate(kPrimitiveRegion, length);
  if (!memory) return nullptr;
  // A private mapping of the sealed file: the page reads the very pages the UI process wrote and
  // checked, which nobody can change any more, and what the page writes into its buffer is copied
  // on write into memory of its own, never into the file.
  if (mapping_fails_for_test() ||
      ::mmap(memory, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, fd, 0) == MAP_FAILED) {
    give_back(memory, length);
    return nullptr;
  }
  // Maps every page now, in one call, rather than one fault per page on the page's first pass.
  ::madvise(memory, length, MADV_POPULATE_READ);
  return jsc_value_new_array_buffer(context, memory, static_cast<gsize>(size), release, new Pages{memory, length});
}

}  // namespace tolvenmark::shell::gtk::raw_answer
