#include "LarkspireServer/Update/UpdateArchive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "LarkspireServer/Update/UpdateError.hpp"

namespace lark::UpdateArchive {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void refuse(const std::string& reason) {
  throw UpdateError::installFailed("The download is not a valid zip archive: " + reason);
}

// A relative path with no "..", no empty start: it stays inside the folder it is joined to.
bool staysInside(const fs::path& relative) {
  if (relative.empty() || relative.is_absolute()) return false;
  for (const auto& part : relative)
    if (part == "..") return false;
  return true;
}

// A link's target, seen from the folder that holds the link (both relative to the unpack folder),
// must not climb above the unpack folder.
bool linkStaysInside(const fs::path& entryPath, const fs::path& target) {
  if (target.empty() || target.is_absolute()) return false;
  auto resolved = (entryPath.parent_path() / target).lexically_normal();
  if (resolved.empty() || resolved == ".") return true;
  return *resolved.begin() != "..";
}

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriterDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

std::string libraryError(archive* a, const char* fallback) {
  const char* text = archive_error_string(a);
  return text && *text ? text : fallback;
}

}  // namespace

void extract(const fs::path& zip, const fs::path& destination) {
  // Every entry is written under the folder's real path, which holds no link the writer's link
  // check could stumble on; the entry names were checked above before they are joined to it.
  std::error_code ec;
  const fs::path folder = fs::canonical(destination, ec);
  if (ec) refuse(destination.string() + ": " + ec.message());
  std::unique_ptr<archive, ArchiveDeleter> reader(archive_read_new());
  archive_read_support_format_zip(reader.get());
  if (archive_read_open_filename(reader.get(), zip.c_str(), 1 << 16) != ARCHIVE_OK)
    refuse(libraryError(reader.get(), "it cannot be opened."));

  std::unique_ptr<archive, WriterDeleter> writer(archive_write_disk_new());
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                   ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                   ARCHIVE_EXTRACT_NO_OVERWRITE);

  for (;;) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(reader.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) refuse(libraryError(reader.get(), "it is damaged."));

    const char* rawName = archive_entry_pathname(entry);
    std::string name = rawName ? rawName : "";
    fs::path relative(name);
    if (!staysInside(relative)) refuse(name + " would be written outside its folder.");

    auto type = archive_entry_filetype(entry);
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) refuse(name + " is a device or special file.");
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || !linkStaysInside(relative, target)) refuse(name + " links outside its folder.");
    }
    if (const char* hard = archive_entry_hardlink(entry)) {
      if (!staysInside(fs::path(hard))) refuse(name + " links outside its folder.");
      archive_entry_set_hardlink(entry, (folder / hard).c_str());
    }

    archive_entry_set_pathname(entry, (folder / relative).c_str());
    // Never set-id bits from a download; the owner is this user.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);

    if (archive_write_header(writer.get(), entry) != ARCHIVE_OK)
      refuse(name + ": " + libraryError(writer.get(), "cannot be written."));
    if (type == AE_IFREG && archive_entry_size(entry) != 0) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        int r = archive_read_data_block(reader.get(), &block, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) refuse(libraryError(reader.get(), "it is damaged."));
        if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK)
          refuse(name + ": " + libraryError(writer.get(), "cannot be written."));
      }
    }
    if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK)
      refuse(name + ": " + libraryError(writer.get(), "cannot be written."));
  }
  if (archive_write_close(writer.get()) != ARCHIVE_OK) refuse(libraryError(writer.get(), "it cannot be written."));
}

}  // namespace lark::UpdateArchive
