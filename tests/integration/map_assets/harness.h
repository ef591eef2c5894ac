// A map library on temporary directories, talking to a loopback fixture server that plays the
// trainer site, the asset host and the regional host at once (they differ by path).
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/crypto/sha256.h"
#include "platform/fs/io_hook.h"
#include "platform/runtime/runtime.h"
#include "src/map_assets/load_map_asset.h"
#include "src/map_assets/map_assets.h"
#include "tests/support/eventually.h"
#include "tests/support/fixture_server.h"
#include "tests/support/temp_dir.h"

namespace tolvenmark::map_assets::testing {

inline constexpr std::string_view kRegionalPrefix = "/brassel/tolvenmark-maps";

// Progress messages as the page would receive them.
class Messages {
 public:
  ProgressSender sender() {
    return [this](std::string json) {
      std::lock_guard guard(lock_);
      messages_.push_back(std::move(json));
    };
  }
  std::vector<std::string> all() const {
    std::lock_guard guard(lock_);
    return messages_;
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::string> messages_;
};

using test::eventually;

inline Bytes pattern_content(std::uint64_t size) {
  const std::string text = test::pattern_bytes(0, size);
  return Bytes(text.begin(), text.end());
}

// Holds every file write of the process where it starts, as a disk that has stopped would, until
// released (at the latest when this goes); counts the writes that wait.
class HeldWrites {
 public:
  HeldWrites() {
    fs::set_io_hook([gate = gate_](fs::IoStep step, const std::filesystem::path&) {
      if (step != fs::IoStep::write) return 0;
      std::unique_lock lock(gate->mutex);
      ++gate->held;
      gate->changed.notify_all();
      gate->changed.wait(lock, [&] { return gate->released; });
      return 0;
    });
  }
  ~HeldWrites() {
    release();
    fs::set_io_hook({});
  }
  HeldWrites(const HeldWrites&) = delete;
  HeldWrites& operator=(const HeldWrites&) = delete;

  std::size_t held() const {
    std::lock_guard lock(gate_->mutex);
    return gate_->held;
  }
  void release() {
    {
      std::lock_guard lock(gate_->mutex);
      gate_->released = true;
    }
    gate_->changed.notify_all();
  }

 private:
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t held = 0;
    bool released = false;
  };
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

// A request id in the usual UUID form, distinct per number.
inline std::string request_id(int n) {
  char text[37];
  std::snprintf(text, sizeof text, "%08x-0000-4000-8000-000000000000", static_cast<unsigned>(n));
  return text;
}

class MapHarness : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = test::FixtureServer::start();
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    runtime = std::make_shared<rt::Runtime>();
    rebuild();
  }

  // A fresh MapAssets over the same directories, as at the next start of the program.
  void rebuild() {
    MapAssetsOptions options;
    options.resource_dir = root / "resources";
    options.local_data_dir = root / "data";
    const std::string origin = server->url("");
    options.origins = {origin, origin, origin};
    options.clock = &runtime->clock();
    options.read_timeout = std::chrono::seconds(2);
    auto built = create_map_assets(options);
    ASSERT_TRUE(built) << built.error();
    assets = std::move(*built);
  }

  // An asset whose content is the fixture's pattern of `size` bytes.
  Asset asset_of(std::uint64_t size, std::string slug = "ascent", std::string file = "ascent-test.glb") {
    const std::string digest = crypto::sha256_hex(test::pattern_bytes(0, size));
    return {"/maps/" + slug + "/" + digest + "/" + file, digest, size};
  }

  // The asset host answers the asset's path with these replies.
  void serve(const Asset& asset, std::vector<test::Reply> replies) { server->script(asset.path, std::move(replies)); }
  void serve_ok(const Asset& asset) { serve(asset, {test::Reply::ok(test::Body::pattern(asset.byteLength))}); }

  void store(const std::filesystem::path& directory, const Asset& asset, const Bytes& content) {
    test::write_bytes(object_path(directory, asset), content);
  }

  std::size_t requests_for(std::string_view path) const {
    std::size_t n = 0;
    for (const auto& request : server->requests()) n += request.target == path;
    return n;
  }

  LoadResult load(const Asset& asset, const std::string& id = request_id(1)) {
    auto result = runtime->run_sync(load_map_asset(assets, asset, id, messages.sender()));
    EXPECT_TRUE(result.has_value()) << "the load task was lost";
    return result ? std::move(*result) : LoadResult(std::unexpect, LoadOutcome::of(LoadCode::network));
  }

  rt::JoinHandle<LoadResult> start_load(const Asset& asset, const std::string& id) {
    return runtime->spawn(load_map_asset(assets, asset, id, messages.sender()));
  }

  // The temporary download files in the cache.
  std::size_t part_files() const {
    std::size_t n = 0;
    for (const auto& name : test::names_in(assets->dirs.cache)) n += name.ends_with(".part");
    return n;
  }
  bool part_files_left() const { return part_files() > 0; }

  test::TempDir root;
  std::unique_ptr<test::FixtureServer> server;
  std::shared_ptr<rt::Runtime> runtime;
  std::shared_ptr<MapAssets> assets;
  Messages messages;
};

}  // namespace tolvenmark::map_assets::testing
