/*
 * Hashes a file with SHA-256 by reading 64 KiB pieces from a descriptor opened read-only and
 * close-on-exec. It also checks whether a name has the form of such a lower-case hex digest.
 */
#include "src/updates/file_digest.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <string_view>

#include "platform/crypto/sha256.h"

namespace tolvenmark::updates {

std::optional<std::string> file_digest(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  // With O_NOFOLLOW, a symbolic link as the final component makes open fail, so a link yields no
  // digest.
  if (fd < 0) return std::nullopt;
  crypto::Sha256 hash;
  std::array<char, 1 << 16> buffer;
  for (;;) {
    const auto got = ::read(fd, buffer.data(), buffer.size());
    // A read error closes the descriptor and discards the partial hash.
    if (got < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
  ::close(fd);
  return hash.finish_hex();
}

bool is_digest_name(std::string_view name) {
  return name.size() == 64 && name.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace tolvenmark::updates
