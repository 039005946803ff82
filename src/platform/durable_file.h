// What the journal needs from the file system to survive a crash at any
// moment: a file whose bytes are on disk before anyone can see its name, and
// a directory whose entries (the renames) are on disk too.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace kx71::platform {

// Writes `bytes` to a new file `temporary` (which must not exist), flushes it
// to the disk, renames it to `final_path` and flushes the directory. When
// anything fails the temporary file is removed and std::system_error is thrown
// with the operating system's message and the path. `final_path` is then left
// absent if it was absent before.
void write_file_durably(const std::filesystem::path& temporary, const std::filesystem::path& final_path,
                        std::span<const unsigned char> bytes);

// Flushes the entries of `folder` (creations, renames, removals) to the disk.
// Throws std::system_error.
void sync_directory(const std::filesystem::path& folder);

// The whole content of a regular file, at most `limit` bytes; throws
// std::system_error when it cannot be read, std::length_error when it is larger.
std::vector<unsigned char> read_whole_file(const std::filesystem::path& path, std::uint64_t limit);

}  // namespace kx71::platform
