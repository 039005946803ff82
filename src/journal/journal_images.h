// The journal's images/ folder: which files are the journal's own, the mark
// that says the folder is the journal's, and how the folder is made and
// cleaned. The journal deletes only files it can prove are its own (see
// journal.h, Ownership). Private to src/journal.
#pragma once

#include <filesystem>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace kx71::journal_images {

// A file name the journal itself made: letters, digits, '-', '_' and '.',
// not starting with '.'. Names read back from the database are checked again
// before they become paths.
bool is_plain_name(const std::string& name);

// A name the journal gives an image, or its temporary: "<microseconds>-<16
// hex digits>-photo.jpg" and the like. Only such names are ever removed.
bool is_journal_file_name(const std::string& name);

// The extension an image's name gets from its first bytes (".jpg", ...,
// ".bin" for anything else).
const char* image_extension(std::span<const unsigned char> bytes);

enum class ImagesFolder { absent, marked, unmarked };

// What is at `images`: nothing, a marked folder, or an unmarked one holding
// only journal-named files. Throws JournalError for something that is not a
// folder, or a folder holding anything the journal did not write (naming a
// few of them); nothing is touched then.
ImagesFolder inspect_images_folder(const std::filesystem::path& images);

// Puts the mark into `where`, durably. Throws JournalError.
void mark_images_folder(const std::filesystem::path& where);

// Makes `folder`/images with its mark in one rename (see the .cpp). Throws
// JournalError.
void create_images_folder(const std::filesystem::path& folder, const std::filesystem::path& images);

// Removes the journal-named files in `images` that `named` does not hold:
// temporaries of an interrupted write, files whose row was never committed
// or was deleted just before a crash. Any other file is left alone.
void remove_files_not_named(const std::filesystem::path& images, const std::set<std::string>& named);

// Removes the files of a record that did not make it into the database.
class FilesGuard {
 public:
  FilesGuard() = default;
  ~FilesGuard();
  FilesGuard(const FilesGuard&) = delete;
  FilesGuard& operator=(const FilesGuard&) = delete;
  void add(std::filesystem::path p) { paths_.push_back(std::move(p)); }
  void release() { paths_.clear(); }

 private:
  std::vector<std::filesystem::path> paths_;
};

}  // namespace kx71::journal_images
