// The simulated shell's application as tests and benchmarks build it: a gate that admits every
// command and a local-page server with no pages, for runs that test what lies behind them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime/runtime.h"
#include "platform/shell/admission.h"
#include "platform/shell/app.h"

namespace tolvenmark::test {

struct AdmitAll final : shell::CommandGate {
  bool admits(std::string_view, const shell::CommandOrigin&) const override { return true; }
};

struct NoPages final : shell::LocalPageServer {
  shell::ServedPage serve(std::string_view) const override { return {"text/plain", std::nullopt, {}}; }
};

// The product's names, no local pages and every command admitted, on `runtime`.
inline shell::ShellContext sim_context(std::shared_ptr<rt::Runtime> runtime, std::string version = "0.0.3") {
  shell::ShellContext context;
  context.product_name = "Tolvenmark";
  context.version = std::move(version);
  context.identifier = "com.tolvenmark.desktop";
  context.pages = std::make_shared<NoPages>();
  context.gate = std::make_shared<AdmitAll>();
  context.runtime = std::move(runtime);
  return context;
}

}  // namespace tolvenmark::test
