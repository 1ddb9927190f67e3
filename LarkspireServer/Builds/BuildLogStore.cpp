#include "LarkspireServer/Builds/BuildLogStore.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "LarkspireServer/Host/StoragePaths.hpp"
#include "TidewellKit/Support/UnicodeText.hpp"

namespace lark {

namespace {

tw::Date toDate(fs::file_time_type t) {
  return std::chrono::time_point_cast<tw::Date::duration>(std::chrono::file_clock::to_sys(t));
}

// The log an entry of a listing is, or nothing.
std::optional<BuildLogFile> logOf(const fs::directory_entry& entry) {
  if (entry.path().extension() != ".log") return std::nullopt;
  // A folder that happens to end in ".log" is no log, and pruning must never delete one.
  std::error_code typeError;
  if (entry.is_directory(typeError)) return std::nullopt;
  BuildLogFile file{.url = entry.path()};
  std::error_code dateError;
  auto t = entry.last_write_time(dateError);
  if (!dateError) file.date = toDate(t);
  std::error_code sizeError;
  auto size = entry.file_size(sizeError);
  if (!sizeError) file.size = static_cast<std::int64_t>(size);
  return file;
}

// The folder a log lies in, as the text of its path.
std::string_view folderOf(const BuildLogFile& file) {
  std::string_view url = file.url.native();
  auto slash = url.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : url.substr(0, slash);
}

bool newerFirst(const BuildLogFile& a, const BuildLogFile& b) { return a.date > b.date; }

// Whether a path names an entry directly inside a folder. Sibling folders share all but the end of
// their paths, so the folder's text is compared from its end.
bool isDirectlyIn(std::string_view path, std::string_view folder) {
  if (path.size() <= folder.size() + 1 || path[folder.size()] != '/') return false;
  for (std::size_t i = folder.size(); i-- > 0;)
    if (path[i] != folder[i]) return false;
  return path.find('/', folder.size() + 1) == std::string_view::npos;
}

}  // namespace

BuildLogStore::BuildLogStore(fs::path folder, std::function<tw::Date()> now, bool watchFolders)
    : folder_(folder.empty() ? logsFolder() : std::move(folder)), now_(std::move(now)), watchFolders_(watchFolders) {
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
  // Without a trailing "/": the folder's text is what its logs' paths begin with.
  while (!folder_.has_filename() && folder_.has_relative_path()) folder_ = folder_.parent_path();
}

std::string BuildLogStore::stamp(tw::Date date) {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(date));
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string BuildLogStore::sanitized(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  tw::unicode::forEachCharacter(text, [&](std::string_view ch) {
    if (ch == "-") {
      out += '-';
      return;
    }
    // A character counts as a letter or number by its first code point; its marks go with it.
    std::size_t len = 1;
    char32_t first = tw::unicode::decodeAt(ch, 0, &len);
    // A prefix mark can pull a following "/" or "." into the same character; such a character
    // never stays, so no kept character adds a separator.
    bool asciiInside = false;
    for (std::size_t i = len; i < ch.size(); ++i)
      if (static_cast<unsigned char>(ch[i]) < 0x80) asciiInside = true;
    if (first != 0xFFFD && !asciiInside && tw::unicode::isLetterOrNumber(first))
      out += ch;
    else
      out += '_';
  });
  return out;
}

std::string BuildLogStore::fileName(tw::Date date, const tw::Uuid& buildID, std::string_view projectName,
                                    std::string_view scheme) {
  std::string namePart = sanitized(std::string(projectName) + "-" + std::string(scheme));
  return stamp(date) + "_" + namePart + "_" + buildID.string().substr(0, 8) + ".log";
}

std::shared_ptr<BuildLogWriter> BuildLogStore::makeWriter(const tw::Uuid& buildID, const tw::Uuid& projectID,
                                                          std::string_view projectName, std::string_view scheme,
                                                          const std::vector<std::string>& header) {
  auto name = fileName(now_(), buildID, projectName, scheme);
  fs::path projectFolder = folder_ / projectID.string();
  std::error_code ec;
  fs::create_directories(projectFolder, ec);
  auto writer = std::make_shared<BuildLogWriter>(projectFolder / name, header);
  prune(projectFolder, logsKeptPerProject);
  rescan(&projectFolder, false);
  return writer;
}

std::vector<BuildLogFile> BuildLogStore::logFiles(const fs::path& folder) {
  std::vector<BuildLogFile> result;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return result;
  for (auto end = fs::directory_iterator(); it != end; it.increment(ec)) {
    if (ec) break;
    if (auto log = logOf(*it)) result.push_back(std::move(*log));
  }
  return result;
}

void BuildLogStore::prune(const fs::path& folder, std::size_t keep) {
  auto logs = logFiles(folder);
  std::stable_sort(logs.begin(), logs.end(), newerFirst);
  for (std::size_t i = keep; i < logs.size(); ++i) {
    std::error_code ec;
    fs::remove(logs[i].url, ec);
  }
}

void BuildLogStore::reload() { rescan(nullptr, true); }

void BuildLogStore::reloadProject(const tw::Uuid& projectID) {
  const auto projectFolder = folder_ / projectID.string();
  rescan(&projectFolder, false);
}

std::size_t BuildLogStore::rankOf(const BuildLogFile& file) const {
  auto it = rank_.find(folderOf(file));
  return it == rank_.end() ? scans_.size() : it->second;
}

std::vector<BuildLogStore::FolderScan> BuildLogStore::listLogsFolder() {
  std::vector<FolderScan> scans(1);
  scans[0].path = folder_.native();
  std::error_code ec;
  fs::directory_iterator it(folder_, ec);
  if (ec) return scans;
  for (auto end = fs::directory_iterator(); it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code typeError;
    if (it->is_directory(typeError) && !typeError)
      scans.push_back(FolderScan{.path = it->path().native()});
    else if (auto log = logOf(*it))
      scans[0].logs.push_back(std::move(*log));
  }
  return scans;
}

void BuildLogStore::watch(const std::string& path) {
  if (watchFolders_ && watcher_.watch(path))
    unwatched_.erase(path);
  else
    unwatched_.insert(path);
}

void BuildLogStore::rescan(const fs::path* forced, bool everything) {
  const auto changes = watcher_.take();
  everything = everything || changes.lost || !scannedAll_;
  // A folder is watched before it is listed, so that a change after the listing shows next time.
  const auto mayHaveChanged = [&](const std::string& path) {
    if (!everything && !changes.folders.contains(path) && watcher_.isWatched(path)) return false;
    watch(path);
    return true;
  };
  const auto isForced = [&](const std::string& path) { return forced && forced->native() == path; };

  if (!mayHaveChanged(folder_.native())) {
    // Nothing came or went in the Logs folder: its folders stand as they stood, and only the
    // given one, those the watcher names and those it cannot watch are listed again.
    std::vector<std::size_t> candidates;
    const auto add = [&](std::string_view path) {
      if (auto it = rank_.find(path); it != rank_.end() && it->second > 0) candidates.push_back(it->second);
    };
    for (const auto& path : changes.folders) add(path);
    for (const auto& path : unwatched_) add(path);
    if (forced) add(forced->native());
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    std::vector<std::size_t> changed;  // folders whose logs are not those in the list
    for (auto i : candidates) {
      auto& scan = scans_[i];
      // Every other candidate was named by the watcher or is not watched: watched before it is listed.
      if (!isForced(scan.path)) watch(scan.path);
      auto fresh = logFiles(scan.path);
      if (fresh == scan.logs) continue;
      scan.logs = std::move(fresh);
      changed.push_back(i);
    }
    if (!changed.empty()) merge(changed);
    return;
  }

  auto next = listLogsFolder();
  bool sameFolders = !everything && next.size() == scans_.size();
  std::vector<std::size_t> changed;
  if (sameFolders && next[0].logs != scans_[0].logs) changed.push_back(0);
  for (std::size_t i = 1; i < next.size(); ++i) {
    auto& scan = next[i];
    // Mostly every folder stands where it stood; otherwise it is looked up.
    FolderScan* old = nullptr;
    if (i < scans_.size() && scans_[i].path == scan.path) {
      old = &scans_[i];
    } else {
      sameFolders = false;
      if (auto it = rank_.find(scan.path); it != rank_.end()) old = &scans_[it->second];
    }
    if (old && !isForced(scan.path) && !mayHaveChanged(scan.path)) {
      scan.logs = std::move(old->logs);
      continue;
    }
    if (!old) watch(scan.path);
    auto fresh = logFiles(scan.path);
    if (!old || fresh != old->logs) changed.push_back(i);
    scan.logs = std::move(fresh);
  }

  if (sameFolders) {
    scans_ = std::move(next);
    if (!changed.empty()) merge(changed);
    return;
  }
  // Folders came, went or moved in the listing: those gone are no longer watched, and the list is
  // built again from what is known.
  std::unordered_map<std::string, std::size_t, TextHash, std::equal_to<>> rank;
  for (std::size_t i = 0; i < next.size(); ++i) rank.emplace(next[i].path, i);
  for (const auto& [path, index] : rank_) {
    if (rank.contains(path)) continue;
    watcher_.unwatch(path);
    unwatched_.erase(path);
  }
  rank_ = std::move(rank);
  scans_ = std::move(next);
  std::vector<BuildLogFile> all;
  for (const auto& scan : scans_) all.insert(all.end(), scan.logs.begin(), scan.logs.end());
  std::stable_sort(all.begin(), all.end(), newerFirst);
  scannedAll_ = true;
  files.set(std::move(all));
}

void BuildLogStore::merge(const std::vector<std::size_t>& changed) {
  // A rescan sorts newest first and keeps the scan order (folder by folder, each in listing order)
  // among logs of the same date. The other folders' logs keep their places; the changed folders'
  // logs are taken out and merged back in where that order puts them, in one pass over the list.
  std::vector<std::pair<std::size_t, BuildLogFile>> fresh;
  for (auto index : changed)
    for (const auto& log : scans_[index].logs) fresh.emplace_back(index, log);
  std::stable_sort(fresh.begin(), fresh.end(),
                   [](const auto& a, const auto& b) { return newerFirst(a.second, b.second); });
  const auto inChanged = [&](const BuildLogFile& file) {
    const std::string_view url = file.url.native();
    return std::any_of(changed.begin(), changed.end(),
                       [&](std::size_t index) { return isDirectlyIn(url, scans_[index].path); });
  };
  files.modify([&](std::vector<BuildLogFile>& list) {
    std::vector<BuildLogFile> merged;
    merged.reserve(list.size() + fresh.size());
    auto next = fresh.begin();
    for (auto& item : list) {
      if (inChanged(item)) continue;
      // A fresh log goes before every item it sorts before: newer, or as new and from an earlier folder.
      while (next != fresh.end() &&
             (next->second.date > item.date || (next->second.date == item.date && next->first < rankOf(item))))
        merged.push_back(std::move(next++->second));
      merged.push_back(std::move(item));
    }
    for (; next != fresh.end(); ++next) merged.push_back(std::move(next->second));
    list = std::move(merged);
  });
}

}  // namespace lark
