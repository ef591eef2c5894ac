#include "platform/fs/random_name.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <random>

namespace tolvenmark::fs {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr unsigned kAlphabetSize = sizeof(kAlphabet) - 1;
// The largest multiple of the alphabet size that fits a byte: bytes at or above it are skipped so
// that every character is equally likely.
constexpr unsigned kUnbiasedLimit = 256 / kAlphabetSize * kAlphabetSize;

void fill_random(std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::getrandom(data + done, size - done, 0);
    if (got > 0) {
      done += static_cast<std::size_t>(got);
    } else if (got < 0 && errno != EINTR) {
      // Only a kernel without getrandom gets here; std::random_device reads the same source
      // through /dev/urandom.
      std::random_device device;
      for (; done < size; ++done) data[done] = static_cast<std::uint8_t>(device());
    }
  }
}

}  // namespace

std::string random_alnum(std::size_t length) {
  std::string name;
  name.reserve(length);
  std::array<std::uint8_t, 32> pool{};
  while (name.size() < length) {
    fill_random(pool.data(), pool.size());
    for (const std::uint8_t byte : pool) {
      if (byte >= kUnbiasedLimit) continue;
      name.push_back(kAlphabet[byte % kAlphabetSize]);
      if (name.size() == length) break;
    }
  }
  return name;
}

}  // namespace tolvenmark::fs
