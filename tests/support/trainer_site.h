// The trainer's fixture site for end-to-end runs of the real program, on the loopback origin the
// program is built to open (its port is fixed by the build). A test adds its own routes, and the
// fixture files when it wants them, before `listen`; the site stops when the value goes.
#pragma once

#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>

#include "config/build_config.h"
#include "tests/support/server_thread.h"

namespace tolvenmark::test {

inline int port_of(std::string_view origin) { return std::stoi(std::string(origin.substr(origin.rfind(':') + 1))); }

class TrainerSite : public httplib::Server {
 public:
  TrainerSite() = default;
  TrainerSite(const TrainerSite&) = delete;
  TrainerSite& operator=(const TrainerSite&) = delete;
  ~TrainerSite() override { stop_listening(); }

  // tests/fixtures/trainer-site at the site's root; files without an extension are JSON answers.
  bool serve_fixture_files() {
    set_file_extension_and_mimetype_mapping("", "application/json");
    return set_mount_point("/", std::string(TOLVENMARK_SOURCE_DIR) + "/tests/fixtures/trainer-site");
  }

  // The fixture's trainer page at /trainer/ with what `script` gives at each request run at its end,
  // and the page's script, style sheet and the region answer beside it (a page with a map to load).
  void serve_trainer_page(std::function<std::string()> script) {
    const auto fixture = std::filesystem::path(TOLVENMARK_SOURCE_DIR) / "tests/fixtures/trainer-site";
    auto read = [](const std::filesystem::path& path) {
      std::ifstream in(path, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), {});
    };
    Get("/trainer/", [page = read(fixture / "trainer" / "index.html"), script = std::move(script)](
                         const httplib::Request&, httplib::Response& res) {
      std::string text = page;
      text.insert(text.rfind("</body>"), "<script>" + script() + "</script>\n");
      res.set_content(text, "text/html");
    });
    for (const auto& [path, type] : {std::pair{"trainer/fixture.js", "text/javascript"},
                                      std::pair{"trainer/fixture.css", "text/css"},
                                      std::pair{"api/map-region", "application/json"}}) {
      Get(std::string("/") + path,
          [body = read(fixture / path), type](const httplib::Request&, httplib::Response& res) {
            res.set_content(body, type);
          });
    }
  }

  // Binds the site's port and serves on a thread of its own; false when the port cannot be had.
  // Returns once the site serves: a stop before that would leave the thread listening for ever.
  bool listen() {
    if (!bind_to_port("127.0.0.1", port_of(config::kBuildConfig.site_origin))) return false;
    thread_ = serve_after_bind(*this);
    return is_running();
  }

  void stop_listening() {
    stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

}  // namespace tolvenmark::test
