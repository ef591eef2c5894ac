#include "platform/fs/installation.h"

#include <system_error>

namespace tolvenmark::fs {

namespace {

namespace stdfs = std::filesystem;

// <prefix>/lib/tolvenmark/releases/<release>/bin/<program>: the prefix, when the path has that form.
std::optional<stdfs::path> release_prefix(const stdfs::path& program) {
  const auto bin = program.parent_path();
  const auto release = bin.parent_path();
  const auto releases = release.parent_path();
  const auto installation = releases.parent_path();
  const auto prefix = installation.parent_path().parent_path();
  if (bin.filename() != "bin" || release.filename().empty() || releases.filename() != kReleasesDir ||
      prefix / kInstallationDir != installation) {
    return std::nullopt;
  }
  return prefix;
}

}  // namespace

std::optional<stdfs::path> release_of_program(const stdfs::path& program) {
  if (!release_prefix(program)) return std::nullopt;
  return program.parent_path().parent_path();
}

stdfs::path prefix_of_program(const stdfs::path& program) {
  if (auto prefix = release_prefix(program)) return *prefix;
  return program.parent_path().parent_path();
}

stdfs::path launcher_of_program(const stdfs::path& program) {
  auto prefix = release_prefix(program);
  if (!prefix) return program;
  std::error_code error;
  const auto launcher = *prefix / kLauncher;
  return stdfs::exists(launcher, error) ? launcher : program;
}

}  // namespace tolvenmark::fs
