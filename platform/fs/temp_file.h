// A temporary file beside its target, for writes that must never leave a half-written target:
// write the whole content, flush it to disk, then persist it by renaming it onto the target.
// Dropping it without persisting removes it, so every failure path cleans up by itself.
//
//   auto temp = TM_TRY(tolvenmark::fs::TempFile::create(dir, ".tmp"));
//   TM_TRY_VOID(temp.write(content));
//   TM_TRY_VOID(temp.sync());
//   TM_TRY_VOID(temp.persist(dir / "catalog.json"));
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace tolvenmark::fs {

class TempFile {
 public:
  // Creates `directory`/`prefix` + 6 random letters and digits + `suffix`, exclusively (an existing
  // file or link of that name is never opened; another name is drawn instead), mode 0644 before
  // the umask, open for reading and writing. The directory must exist.
  static std::expected<TempFile, std::string> create(const std::filesystem::path& directory,
                                                     std::string_view prefix, std::string_view suffix = {});

  ~TempFile();
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // The file's current name: the temporary name, or the target once persisted.
  const std::filesystem::path& path() const { return path_; }
  bool persisted() const { return persisted_; }

  // Writes all of `bytes` at the current position.
  std::expected<void, std::string> write(std::span<const std::uint8_t> bytes);
  std::expected<void, std::string> write(std::span<const std::byte> bytes);
  std::expected<void, std::string> write(std::string_view bytes);

  // Forces the content written so far to the disk (fsync).
  std::expected<void, std::string> sync();

  // Starts the disk's writing of what was written so far, without waiting for it: a file written
  // piece by piece and synced at the end then has little left for the sync to wait for. Nothing is
  // promised by it; sync() still says whether the content reached the disk.
  void start_write_back();

  // Renames the file onto `target`, replacing a file that is there. `target` must be on the same
  // file system, which a target in the same directory always is. On failure the file stays
  // temporary and is still removed when dropped.
  std::expected<void, std::string> persist(const std::filesystem::path& target);

 private:
  TempFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  std::expected<void, std::string> write_raw(const void* data, std::size_t size);
  void release() noexcept;

  int fd_ = -1;
  std::filesystem::path path_;
  bool persisted_ = false;
};

}  // namespace tolvenmark::fs
