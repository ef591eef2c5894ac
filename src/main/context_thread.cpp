/*
 * Runs build_app_context on a newly created pthread with an 8 MiB stack and blocks until it ends.
 * The thread writes its result into a Job on the caller's stack. pthread_join makes that write
 * visible before the context is moved out, so the Job must stay alive until the join.
 */
#include "src/main/context_thread.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>

#include "platform/base/process_output.h"
#include "src/main/dispatch_command.h"

namespace tolvenmark::main {

namespace {

struct Job {
  std::shared_ptr<const context::AppContext> context;
};

void* build(void* argument) {
  auto* job = static_cast<Job*>(argument);
  job->context = context::build_app_context(local_pages::make_embedded_pages(), command_rules());
  return nullptr;
}

[[noreturn]] void no_thread() {
  stderr_line("unable to create thread with 8MiB stack");
  std::abort();
}

}  // namespace

std::shared_ptr<const context::AppContext> build_context_on_own_thread() {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) no_thread();
  if (pthread_attr_setstacksize(&attributes, kContextThreadStack) != 0) no_thread();
  Job job;
  pthread_t thread;
  int created = pthread_create(&thread, &attributes, build, &job);
  pthread_attr_destroy(&attributes);
  if (created != 0) no_thread();
  pthread_join(thread, nullptr);
  return std::move(job.context);
}

}  // namespace tolvenmark::main
