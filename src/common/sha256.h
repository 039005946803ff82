// SHA-256 (FIPS 180-4) of a byte string, for the check record's note of
// which photograph a check read. Small and dependency-free; not constant-time (it
// fingerprints files, it does not guard secrets).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kx71 {

class Sha256 {
 public:
  Sha256();

  // Feeds more bytes; may be called any number of times.
  void update(std::span<const unsigned char> bytes);
  void update(std::string_view text);

  // The digest of everything fed so far. The object must not be used after.
  std::array<unsigned char, 32> finish();

 private:
  void compress(const unsigned char* block);

  std::array<std::uint32_t, 8> state_;
  std::array<unsigned char, 64> block_{};
  std::size_t block_used_ = 0;
  std::uint64_t total_bytes_ = 0;
};

// The digest as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::span<const unsigned char> bytes);
std::string sha256_hex(std::string_view text);
std::string to_hex(std::span<const unsigned char> bytes);

}  // namespace kx71
