// Writes the trainer-page script exactly as the main window injects it (behind its origin guard),
// with the trainer site's origin, as one JSON object for the page-script tests:
//   trainer_script_dump OUT_FILE
//   {"site":"https://…","localPage":"…/startup.html","script":"if(window.location.origin === …"}
#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/shell/origins.h"
#include "src/context/app_context.h"
#include "src/url_policy/url_policy.h"
#include "src/windows/main_window.h"

int main(int argc, char** argv) {
  using namespace tolvenmark;
  if (argc != 2) return 2;
  auto site = url_policy::site_base_url();
  if (!site) return 1;
  nlohmann::json out{{"site", site->origin().serialize()},
                     {"localPage", std::string(shell::kLocalPageRoot) + "startup.html"},
                     {"script", windows::guarded_trainer_script(*site, context::injected_script())}};
  std::ofstream(argv[1], std::ios::binary) << out.dump();
  return 0;
}
