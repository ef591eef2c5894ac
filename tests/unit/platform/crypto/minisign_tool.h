// A key pair made for this test run with the `minisign` tool, and real signatures made with it.
// The secret key lives only in a temporary directory that is removed with the object.
//
//   auto keys = MinisignKeys::generate();
//   std::string signature = keys->sign("package bytes");             // an "ED" signature file
//   std::string legacy = keys->sign("package bytes", "comment", MinisignKeys::Format::legacy);
//   std::string released = keys->sign_file("package bytes", "tolvenmark-0.0.4-linux-x86_64.sh");
//   keys->public_key_base64();                                       // the configuration's form
//   auto kept = MinisignKeys::from_files("key.pub", "key.sec");      // a pair kept as files
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/crypto/base64.h"
#include "platform/fs/random_name.h"

namespace tolvenmark::crypto::testing {

class MinisignKeys {
 public:
  enum class Format { prehashed, legacy };

  // Empty when the tool is missing or fails.
  static std::unique_ptr<MinisignKeys> generate() {
    auto keys = std::unique_ptr<MinisignKeys>(new MinisignKeys());
    if (!keys->run("minisign -G -W -p " + keys->file("key.pub") + " -s " + keys->file("key.sec"))) return nullptr;
    return keys;
  }

  // A key pair kept as files (a public key and an unencrypted secret key); empty when either
  // cannot be copied.
  static std::unique_ptr<MinisignKeys> from_files(const std::filesystem::path& public_key,
                                                  const std::filesystem::path& secret_key) {
    auto keys = std::unique_ptr<MinisignKeys>(new MinisignKeys());
    std::error_code error;
    std::filesystem::copy_file(public_key, keys->dir_ / "key.pub", error);
    if (!error) std::filesystem::copy_file(secret_key, keys->dir_ / "key.sec", error);
    if (error) return nullptr;
    return keys;
  }

  ~MinisignKeys() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  MinisignKeys(const MinisignKeys&) = delete;
  MinisignKeys& operator=(const MinisignKeys&) = delete;

  std::string public_key_file() const { return read(dir_ / "key.pub"); }
  std::string public_key_base64() const { return base64_encode(public_key_file()); }

  // The signature file's text for `data`; empty when the tool fails.
  std::string sign(std::string_view data, std::string_view trusted_comment = "test release",
                   Format format = Format::prehashed) {
    const auto name = "data-" + fs::random_alnum();
    std::ofstream(dir_ / name, std::ios::binary) << data;
    std::string command = "minisign -S -s " + file("key.sec") + " -m " + file(name) + " -x " +
                          file(name + ".minisig") + " -t '" + std::string(trusted_comment) + "'";
    if (format == Format::legacy) command += " -l";
    if (!run(command)) return {};
    return read(dir_ / (name + ".minisig"));
  }

  // The signature file's text for `data` signed as the file `file_name`, with the trusted comment
  // minisign writes itself ("timestamp:<seconds>\tfile:<file_name>\thashed"); empty when the tool fails.
  std::string sign_file(std::string_view data, std::string_view file_name) {
    const auto folder = dir_ / ("signed-" + fs::random_alnum());
    std::filesystem::create_directories(folder);
    const auto path = folder / file_name;
    std::ofstream(path, std::ios::binary) << data;
    if (!run("minisign -S -s " + file("key.sec") + " -m '" + path.string() + "'")) return {};
    return read(path.string() + ".minisig");
  }

 private:
  MinisignKeys() : dir_(std::filesystem::temp_directory_path() / ("minisign-keys-" + fs::random_alnum())) {
    std::filesystem::create_directories(dir_);
  }

  std::string file(std::string_view name) const { return (dir_ / name).string(); }

  static bool run(const std::string& command) {
    const int status = std::system((command + " </dev/null >/dev/null 2>&1").c_str());
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::filesystem::path dir_;
};

}  // namespace tolvenmark::crypto::testing
