/*
 * Decides which files in the journal's images folder are its own, and creates, marks and cleans
 * that folder. inspect_images_folder classifies the folder before use and refuses one holding
 * anything foreign. create_images_folder fills a staging folder with the mark through
 * mark_images_folder and then renames it into place. remove_files_not_named deletes only
 * journal-named regular files absent from the given set, and FilesGuard removes its listed paths
 * on destruction unless release() cleared them.
 */
#include "journal/journal_images.h"

#include <algorithm>
#include <regex>
#include <system_error>

#include "platform/durable_file.h"
#include "journal/journal.h"

namespace kx71::journal_images {
namespace fs = std::filesystem;
namespace {

// The mark of an images/ folder the journal made, and the name that folder
// has while it is being made. Names starting with '.' are never image names.
constexpr const char* kMark = ".kx71-journal";
constexpr const char* kStagingFolder = ".kx71-journal-images.new";
constexpr const char* kMarkText =
    "This folder holds the images of a KX71 check journal (journal.sqlite3 is beside it).\n"
    "The journal removes the files it wrote here; it refuses to open while any other file is here.\n";

std::string short_list(const std::vector<std::string>& names) {
  std::string out;
  // Names at most the first three, so {a, b, c, d} gives "a, b, c, ..." and the error message
  // stays short.
  for (std::size_t i = 0; i < names.size() && i < 3; ++i) out += (i ? ", " : "") + names[i];
  if (names.size() > 3) out += ", ...";
  return out;
}

}  // namespace

bool is_plain_name(const std::string& name) {
  // Rejecting a leading '.' keeps any accepted name from colliding with the mark, its temporary or
  // the staging folder.
  if (name.empty() || name.size() > 128 || name[0] == '.') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool is_journal_file_name(const std::string& name) {
  // An optional '-', 1 to 20 digits, '-', 16 lowercase hex digits, a role and an extension, with
  // an optional ".tmp"; for example "1700000000000000-00ff00ff00ff00ff-photo.jpg.tmp" matches.
  static const std::regex pattern("-?[0-9]{1,20}-[0-9a-f]{16}-(photo|result)\\.(jpg|png|bmp|tif|webp|bin)(\\.tmp)?");
  return name.size() <= 128 && std::regex_match(name, pattern);
}

const char* image_extension(std::span<const unsigned char> bytes) {
  const std::string type = image_media_type(bytes);
  if (type == "image/jpeg") return ".jpg";
  if (type == "image/png") return ".png";
  if (type == "image/bmp") return ".bmp";
  if (type == "image/tiff") return ".tif";
  if (type == "image/webp") return ".webp";
  return ".bin";
}

ImagesFolder inspect_images_folder(const fs::path& images) {
  std::error_code ec;
  const fs::file_status status = fs::status(images, ec);
  // A status that could not be read carries no existing type, so it is also reported as absent.
  if (!fs::exists(status)) return ImagesFolder::absent;
  if (!fs::is_directory(status)) throw JournalError(images.string() + " is not a folder");
  bool marked = false;
  std::vector<std::string> foreign;
  fs::directory_iterator it(images, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code type_ec;
    if (name == kMark) {
      marked = true;
    } else if (name != std::string(kMark) + ".tmp" &&
               !(it->is_regular_file(type_ec) && is_journal_file_name(name))) {
      foreign.push_back(name);
    }
  }
  if (ec) throw JournalError("cannot read journal folder " + images.string() + ": " + ec.message());
  if (!foreign.empty()) {
    std::sort(foreign.begin(), foreign.end());
    throw JournalError(images.string() + " holds " + std::to_string(foreign.size()) +
                       (foreign.size() == 1 ? " file" : " files") + " the journal did not write (" +
                       short_list(foreign) + "): nothing in it was touched; give the journal a folder of its own");
  }
  return marked ? ImagesFolder::marked : ImagesFolder::unmarked;
}

void mark_images_folder(const fs::path& where) {
  const fs::path temporary = where / (std::string(kMark) + ".tmp");
  std::error_code ec;
  // Errors are ignored because normally no leftover exists to remove.
  fs::remove(temporary, ec);  // of an interrupted marking
  const std::string_view text = kMarkText;
  try {
    platform::write_file_durably(temporary, where / kMark,
                       std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
  } catch (const std::exception& e) {
    throw JournalError(std::string("cannot mark the journal's images folder: ") + e.what());
  }
}

// images/ appears with its mark in one rename. A crash before it leaves the
// staging folder, taken up again here when it holds nothing but the mark.
void create_images_folder(const fs::path& folder, const fs::path& images) {
  const fs::path staging = folder / kStagingFolder;
  std::error_code ec;
  fs::create_directory(staging, ec);
  if (ec) throw JournalError("cannot create journal folder " + staging.string() + ": " + ec.message());
  for (const auto& entry : fs::directory_iterator(staging, ec)) {
    const std::string name = entry.path().filename().string();
    if (name != kMark && name != std::string(kMark) + ".tmp") {
      throw JournalError(staging.string() + " holds " + name + ", which the journal did not write: nothing "
                         "in it was touched");
    }
  }
  mark_images_folder(staging);
  fs::rename(staging, images, ec);
  if (ec) throw JournalError("cannot create journal folder " + images.string() + ": " + ec.message());
  try {
    // Syncing the parent makes the rename itself survive a crash.
    platform::sync_directory(folder);
  } catch (const std::exception& e) {
    throw JournalError(e.what());
  }
}

void remove_files_not_named(const fs::path& images, const std::set<std::string>& named) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(images, ec)) {
    std::error_code type_ec;
    if (!entry.is_regular_file(type_ec)) continue;
    const std::string name = entry.path().filename().string();
    // Names outside the journal pattern are skipped, so foreign files survive even in a marked
    // folder.
    if (is_journal_file_name(name) && named.count(name) == 0) fs::remove(entry.path(), type_ec);
  }
}

FilesGuard::~FilesGuard() {
  for (const fs::path& p : paths_) {
    std::error_code ec;
    // Each removal's error is swallowed, so the destructor never throws and one failure does not
    // stop the remaining removals.
    fs::remove(p, ec);
  }
}

}  // namespace kx71::journal_images
