#include "LarkspireServer/Update/UpdateArchive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "LarkspireServer/Update/RemoveTree.hpp"
#include "LarkspireServer/Update/UpdateError.hpp"
#include "TidewellKit/Support/ByteCountFormatter.hpp"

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

using Parts = std::vector<std::string>;

void appendParts(Parts& parts, const fs::path& path) {
  for (const auto& part : path)
    if (!part.empty() && part != ".") parts.push_back(part.string());
}

std::string keyOf(const Parts& parts) {
  std::string key;
  for (const auto& part : parts) {
    if (!key.empty()) key += '/';
    key += part;
  }
  return key;
}

// The symbolic links unpacked so far, and where a path leads through them, as the system would
// follow it once they all exist.
class Links {
 public:
  void add(const Parts& path, std::string target) { links_[keyOf(path)] = std::move(target); }
  const std::map<std::string, std::string>& all() const { return links_; }
  bool isLink(const Parts& path) const { return links_.count(keyOf(path)) != 0; }

  // `path` (relative to the folder) resolved through the links: its parts inside the folder, or
  // nothing when it leads out. The last part is followed only when `followLast` is set (a hard
  // link is made to the link itself). Past the system's 40 links in a row a path resolves to
  // nothing at all, so a circle leads nowhere, not out.
  std::optional<Parts> resolve(const fs::path& path, bool followLast) const {
    std::deque<std::string> pending;
    for (const auto& part : path) pending.push_back(part.string());
    Parts at;
    int followed = 0;
    std::size_t steps = 0;
    while (!pending.empty()) {
      if (++steps > stepLimit) return std::nullopt;  // a maze no honest bundle holds
      auto part = std::move(pending.front());
      pending.pop_front();
      if (part.empty() || part == ".") continue;
      if (part == "..") {
        if (at.empty()) return std::nullopt;
        at.pop_back();
        continue;
      }
      at.push_back(std::move(part));
      if (!followLast && pending.empty()) break;
      auto link = links_.find(keyOf(at));
      if (link == links_.end()) continue;
      if (++followed > 40) return at;
      const fs::path target(link->second);
      if (target.empty() || target.is_absolute()) return std::nullopt;
      at.pop_back();
      std::vector<std::string> targetParts;
      for (const auto& p : target) targetParts.push_back(p.string());
      pending.insert(pending.begin(), targetParts.begin(), targetParts.end());
    }
    return at;
  }

  // A link's target, read from the folder that holds the link, stays inside.
  bool leadsInside(const Parts& linkPath, const std::string& target) const {
    if (target.empty() || fs::path(target).is_absolute()) return false;
    fs::path from;
    for (std::size_t i = 0; i + 1 < linkPath.size(); ++i) from /= linkPath[i];
    return resolve(from / target, true).has_value();
  }

 private:
  static constexpr std::size_t stepLimit = 1 << 16;
  std::map<std::string, std::string> links_;
};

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

// One archive into `folder` (its real path), within the limits.
class Unpacker {
 public:
  Unpacker(const fs::path& folder, const Limits& limits)
      : folder_(folder), limits_(limits), deadline_(std::chrono::steady_clock::now() + limits.time) {}

  void run(archive* reader, archive* writer) {
    for (;;) {
      archive_entry* entry = nullptr;
      int rc = archive_read_next_header(reader, &entry);
      checkTime();
      if (rc == ARCHIVE_EOF) break;
      if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) refuse(libraryError(reader, "it is damaged."));
      if (++entries_ > limits_.entries) refuse("it holds more than " + std::to_string(limits_.entries) + " entries.");
      writeEntry(reader, writer, entry);
    }
    // A link made later may have changed where an earlier one leads.
    for (const auto& [path, target] : links_.all()) {
      Parts parts;
      appendParts(parts, path);
      if (!links_.leadsInside(parts, target)) refuse(path + " links outside its folder.");
    }
  }

 private:
  void writeEntry(archive* reader, archive* writer, archive_entry* entry) {
    const char* rawName = archive_entry_pathname(entry);
    std::string name = rawName ? rawName : "";
    fs::path relative(name);
    if (!staysInside(relative)) refuse(name + " would be written outside its folder.");
    Parts parts;
    appendParts(parts, relative);
    if (parts.empty()) refuse(name + " would be written outside its folder.");

    auto type = archive_entry_filetype(entry);
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) refuse(name + " is a device or special file.");
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || !links_.leadsInside(parts, target)) refuse(name + " links outside its folder.");
      links_.add(parts, target);
    }
    if (const char* hard = archive_entry_hardlink(entry)) {
      const fs::path hardPath(hard);
      auto resolved = staysInside(hardPath) ? links_.resolve(hardPath, false) : std::nullopt;
      if (!resolved) refuse(name + " links outside its folder.");
      // A hard link to a symbolic link is that link again, read from its new place.
      if (links_.isLink(*resolved)) {
        auto target = links_.all().at(keyOf(*resolved));
        if (!links_.leadsInside(parts, target)) refuse(name + " links outside its folder.");
        links_.add(parts, target);
      }
      archive_entry_set_hardlink(entry, (folder_ / hard).c_str());
    }

    archive_entry_set_pathname(entry, (folder_ / relative).c_str());
    // Never set-id bits from a download; the owner is this user.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);

    // A size the entry declares beyond what is left is refused before a byte of it is written.
    if (type == AE_IFREG && archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0 &&
        static_cast<std::uint64_t>(archive_entry_size(entry)) > limits_.bytes - bytes_)
      tooLarge();

    if (archive_write_header(writer, entry) != ARCHIVE_OK)
      refuse(name + ": " + libraryError(writer, "cannot be written."));
    if (type == AE_IFREG && archive_entry_size(entry) != 0) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      std::uint64_t fileEnd = 0;
      for (;;) {
        int r = archive_read_data_block(reader, &block, &size, &offset);
        checkTime();
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) refuse(libraryError(reader, "it is damaged."));
        // The file's length, holes included: what reading it back costs, whatever it takes on disk.
        const std::uint64_t end = static_cast<std::uint64_t>(offset) + size;
        if (end > fileEnd) {
          if (end - fileEnd > limits_.bytes - bytes_) tooLarge();
          bytes_ += end - fileEnd;
          fileEnd = end;
        }
        if (archive_write_data_block(writer, block, size, offset) != ARCHIVE_OK)
          refuse(name + ": " + libraryError(writer, "cannot be written."));
      }
    }
    if (archive_write_finish_entry(writer) != ARCHIVE_OK)
      refuse(name + ": " + libraryError(writer, "cannot be written."));
  }

  [[noreturn]] void tooLarge() const {
    refuse("it unpacks to more than " + tw::ByteCountFormatter::fileSize(static_cast<std::int64_t>(limits_.bytes)) +
           ".");
  }

  void checkTime() const {
    if (std::chrono::steady_clock::now() <= deadline_) return;
    refuse("unpacking did not finish within " +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limits_.time).count()) + " seconds.");
  }

  const fs::path& folder_;
  const Limits& limits_;
  const std::chrono::steady_clock::time_point deadline_;
  std::size_t entries_ = 0;
  std::uint64_t bytes_ = 0;
  Links links_;
};

}  // namespace

void extract(const fs::path& zip, const fs::path& destination, const Limits& limits) {
  // Every entry is written under the folder's real path, which holds no link the writer's link
  // check could stumble on; the entry names were checked above before they are joined to it.
  std::error_code ec;
  const fs::path folder = fs::canonical(destination, ec);
  if (ec) refuse(destination.string() + ": " + ec.message());
  // What the folder held before is not ours to remove after a failure.
  std::set<fs::path> before;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) before.insert(it->path());

  std::unique_ptr<archive, ArchiveDeleter> reader(archive_read_new());
  std::unique_ptr<archive, WriterDeleter> writer(archive_write_disk_new());
  try {
    archive_read_support_format_zip(reader.get());
    if (archive_read_open_filename(reader.get(), zip.c_str(), 1 << 16) != ARCHIVE_OK)
      refuse(libraryError(reader.get(), "it cannot be opened."));
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                     ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                     ARCHIVE_EXTRACT_NO_OVERWRITE);
    Unpacker(folder, limits).run(reader.get(), writer.get());
    if (archive_write_close(writer.get()) != ARCHIVE_OK) refuse(libraryError(writer.get(), "it cannot be written."));
  } catch (...) {
    // The writer lets go of its last file (and sets the folders' modes) before the removal.
    writer.reset();
    reader.reset();
    std::vector<fs::path> unpacked;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
      if (!before.count(it->path())) unpacked.push_back(it->path());
    for (const auto& path : unpacked) removeTree(path);
    throw;
  }
}

}  // namespace lark::UpdateArchive
