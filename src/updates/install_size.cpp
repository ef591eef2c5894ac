#include "src/updates/install_size.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/fs/installation.h"
#include "src/updates/file_digest.h"
#include "src/updates/replaceable.h"

namespace tolvenmark::updates {

namespace {

namespace stdfs = std::filesystem;

// Where the installer finds the maps it links: the running release's, or an installation in place's.
constexpr std::string_view kMaps = "share/tolvenmark/map-assets/objects";
constexpr std::string_view kMapSuffix = ".glb";
// What a file takes on the disk beyond its bytes is counted in blocks of this size, and each entry
// adds a line of the installer's member list.
constexpr std::uint64_t kBlock = 4096;
constexpr std::uint64_t kPerEntry = 256;
constexpr std::size_t kTarBlock = 512;

std::uint64_t round_up(std::uint64_t size, std::uint64_t unit) { return (size + unit - 1) / unit * unit; }

// One member of the package's tar stream.
struct Member {
  std::string name;
  char type = '0';
  std::uint64_t size = 0;
};

// A tar field of digits in octal, or (GNU's form for large sizes) a big-endian number after a set high bit.
std::optional<std::uint64_t> tar_number(std::string_view field) {
  if (!field.empty() && (static_cast<unsigned char>(field[0]) & 0x80) != 0) {
    std::uint64_t value = 0;
    for (std::size_t i = 1; i < field.size(); ++i) value = value << 8 | static_cast<unsigned char>(field[i]);
    return value;
  }
  std::uint64_t value = 0;
  bool any = false;
  for (char c : field) {
    if (c == '\0' || c == ' ') {
      if (any) break;
      continue;
    }
    if (c < '0' || c > '7') return std::nullopt;
    value = value * 8 + static_cast<std::uint64_t>(c - '0');
    any = true;
  }
  return value;
}

std::string c_string(std::string_view field) { return std::string(field.substr(0, field.find('\0'))); }

// The "path" record of a pax extended header ("<length> path=<name>\n" among others).
std::optional<std::string> pax_path(std::string_view records) {
  while (!records.empty()) {
    const auto space = records.find(' ');
    if (space == std::string_view::npos) break;
    std::size_t length = 0;
    for (char c : records.substr(0, space)) {
      if (c < '0' || c > '9') return std::nullopt;
      length = length * 10 + static_cast<std::size_t>(c - '0');
    }
    if (length <= space + 1 || length > records.size()) return std::nullopt;
    const auto record = records.substr(space + 1, length - space - 2);  // without the line end
    if (record.starts_with("path=")) return std::string(record.substr(5));
    records.remove_prefix(length);
  }
  return std::nullopt;
}

// Reads a tar stream as it arrives, handing each member to `take`; long names (GNU and pax) are
// joined to the member they name.
class TarReader {
 public:
  explicit TarReader(std::function<void(const Member&)> take) : take_(std::move(take)) {}

  bool feed(std::string_view data) {
    while (!data.empty() && !ended_) {
      if (skip_ > 0) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, data.size()));
        if (capture_) captured_.append(data.substr(0, std::min<std::size_t>(n, capture_left_)));
        capture_left_ -= std::min<std::size_t>(n, capture_left_);
        skip_ -= n;
        data.remove_prefix(n);
        if (skip_ == 0 && capture_) finish_capture();
        continue;
      }
      const auto n = std::min(kTarBlock - filled_, data.size());
      std::copy_n(data.data(), n, header_.begin() + static_cast<std::ptrdiff_t>(filled_));
      filled_ += n;
      data.remove_prefix(n);
      if (filled_ == kTarBlock && !take_header()) return false;
    }
    return true;
  }

  bool ended() const { return ended_; }

 private:
  bool take_header() {
    filled_ = 0;
    const std::string_view header(header_.data(), header_.size());
    if (header.find_first_not_of('\0') == std::string_view::npos) {
      ended_ = true;  // the end of the archive
      return true;
    }
    const auto size = tar_number(header.substr(124, 12));
    if (!size) return false;
    Member member{.name = c_string(header.substr(0, 100)), .type = header[156], .size = *size};
    if (header.substr(257, 5) == "ustar") {
      const auto prefix = c_string(header.substr(345, 155));
      if (!prefix.empty()) member.name = prefix + "/" + member.name;
    }
    skip_ = round_up(member.size, kTarBlock);
    if (member.type == 'L' || member.type == 'x') {
      constexpr std::uint64_t kLongestHeader = 1 << 20;
      if (member.size > kLongestHeader) return false;
      capture_ = member.type;
      capture_left_ = static_cast<std::size_t>(member.size);
      captured_.clear();
      if (skip_ == 0) finish_capture();
      return true;
    }
    if (member.type == 'g') return true;
    if (long_name_) member.name = *std::exchange(long_name_, std::nullopt);
    take_(member);
    return true;
  }

  void finish_capture() {
    if (capture_ == 'L') long_name_ = c_string(captured_);
    if (capture_ == 'x') {
      if (auto path = pax_path(captured_)) long_name_ = std::move(path);
    }
    capture_ = 0;
  }

  std::function<void(const Member&)> take_;
  std::array<char, kTarBlock> header_{};
  std::size_t filled_ = 0;
  std::uint64_t skip_ = 0;
  char capture_ = 0;
  std::size_t capture_left_ = 0;
  std::string captured_;
  std::optional<std::string> long_name_;
  bool ended_ = false;
};

// The package's gzip stream, inflated piece by piece into `reader`; false when it is no whole stream.
bool read_tree(std::span<const std::uint8_t> stream, TarReader& reader) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return false;
  z.next_in = const_cast<Bytef*>(stream.data());
  z.avail_in = static_cast<uInt>(std::min<std::size_t>(stream.size(), UINT32_MAX));
  std::array<char, 1 << 16> out;
  int status = Z_OK;
  bool read = true;
  while (status == Z_OK && read && !reader.ended()) {
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    status = inflate(&z, Z_NO_FLUSH);
    if (status != Z_OK && status != Z_STREAM_END) break;
    read = reader.feed(std::string_view(out.data(), out.size() - z.avail_out));
  }
  inflateEnd(&z);
  return read && reader.ended();
}

// Where the installer takes the maps it links from.
stdfs::path linked_maps(const stdfs::path& prefix) {
  std::error_code error;
  const auto running = prefix / fs::kInstallationDir / fs::kCurrentLink / kMaps;
  return stdfs::is_directory(running, error) ? running : prefix / kMaps;
}

// Whether the installer links this member from `maps` instead of writing it.
bool is_linked_map(const Member& member, const stdfs::path& maps) {
  auto name = std::string_view(member.name);
  if (name.starts_with("./")) name.remove_prefix(2);
  if (!name.starts_with(kMaps) || name.size() <= kMaps.size() || name[kMaps.size()] != '/') return false;
  const auto file = name.substr(kMaps.size() + 1);
  if (!file.ends_with(kMapSuffix) || !is_digest_name(file.substr(0, file.size() - kMapSuffix.size()))) return false;
  const auto path = maps / file;
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::getuid() ||
      (info.st_mode & 022) != 0 || static_cast<std::uint64_t>(info.st_size) != member.size) {
    return false;
  }
  return file_digest(path) == file.substr(0, file.size() - kMapSuffix.size());
}

}  // namespace

std::uint64_t bytes_to_write(std::span<const std::uint8_t> package, const stdfs::path& prefix) {
  constexpr std::array<std::uint8_t, 4> kStreamStart = {'\n', 0x1f, 0x8b, 0x08};
  const auto start = std::search(package.begin(), package.end(), kStreamStart.begin(), kStreamStart.end());
  if (start == package.end()) return unpacked_size(package);
  const auto maps = linked_maps(prefix);
  std::uint64_t written = 0;
  TarReader reader([&](const Member& member) {
    written += kPerEntry;
    if (member.type == '5') written += kBlock;
    const bool file = member.type == '0' || member.type == '\0' || member.type == '7';
    if (file && !is_linked_map(member, maps)) written += round_up(member.size, kBlock);
  });
  const auto stream = package.subspan(static_cast<std::size_t>(start - package.begin()) + 1);
  if (!read_tree(stream, reader)) return unpacked_size(package);
  return written;
}

}  // namespace tolvenmark::updates
