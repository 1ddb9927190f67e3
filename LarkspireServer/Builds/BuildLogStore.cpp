#include "LarkspireServer/Builds/BuildLogStore.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "TidewellKit/Support/UnicodeText.hpp"
#include "LarkspireServer/Host/StoragePaths.hpp"

namespace lark {

namespace {

tw::Date toDate(fs::file_time_type t) {
  return std::chrono::time_point_cast<tw::Date::duration>(std::chrono::file_clock::to_sys(t));
}

}  // namespace

BuildLogStore::BuildLogStore(fs::path folder, std::function<tw::Date()> now)
    : folder_(folder.empty() ? logsFolder() : std::move(folder)), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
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
  reloadFolder(projectFolder);
  return writer;
}

std::vector<BuildLogFile> BuildLogStore::logFiles(const fs::path& folder) {
  std::vector<BuildLogFile> result;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return result;
  for (auto end = fs::directory_iterator(); it != end; it.increment(ec)) {
    if (ec) break;
    const auto& entry = *it;
    if (entry.path().extension() != ".log") continue;
    // A folder that happens to end in ".log" is no log, and pruning must never delete one.
    std::error_code typeError;
    if (entry.is_directory(typeError)) continue;
    BuildLogFile file{.url = entry.path()};
    std::error_code dateError;
    auto t = entry.last_write_time(dateError);
    if (!dateError) file.date = toDate(t);
    std::error_code sizeError;
    auto size = entry.file_size(sizeError);
    if (!sizeError) file.size = static_cast<std::int64_t>(size);
    result.push_back(std::move(file));
  }
  return result;
}

void BuildLogStore::prune(const fs::path& folder, std::size_t keep) {
  auto logs = logFiles(folder);
  std::stable_sort(logs.begin(), logs.end(), [](const auto& a, const auto& b) { return a.date > b.date; });
  for (std::size_t i = keep; i < logs.size(); ++i) {
    std::error_code ec;
    fs::remove(logs[i].url, ec);
  }
}

std::vector<fs::path> BuildLogStore::folders() const {
  // The Logs folder itself, then its subfolders in listing order: the order a scan goes through.
  std::vector<fs::path> folders{folder_};
  std::error_code ec;
  fs::directory_iterator it(folder_, ec);
  if (!ec) {
    for (auto end = fs::directory_iterator(); it != end; it.increment(ec)) {
      if (ec) break;
      std::error_code typeError;
      bool isDirectory = it->is_directory(typeError);
      if (!typeError && isDirectory) folders.push_back(it->path());
    }
  }
  return folders;
}

void BuildLogStore::setOrder(std::vector<fs::path> order) {
  order_ = std::move(order);
  rank_.clear();
  for (std::size_t i = 0; i < order_.size(); ++i) rank_.emplace(order_[i].native(), i);
}

void BuildLogStore::reload() {
  setOrder(folders());
  scanned_.clear();
  for (const auto& f : order_) scanned_[f] = logFiles(f);
  scannedAll_ = true;
  std::vector<BuildLogFile> all;
  for (const auto& f : order_) {
    const auto& logs = scanned_[f];
    all.insert(all.end(), logs.begin(), logs.end());
  }
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.date > b.date; });
  files.set(std::move(all));
}

void BuildLogStore::reloadProject(const tw::Uuid& projectID) { reloadFolder(folder_ / projectID.string()); }

void BuildLogStore::reloadFolder(const fs::path& changed) {
  if (!scannedAll_) return reload();
  auto fresh = logFiles(changed);
  auto known = scanned_.find(changed);
  if (known == scanned_.end()) {
    // A folder made since the last scan: where a scan meets it is the Logs folder's listing order.
    setOrder(folders());
    if (!rank_.contains(changed.native())) {
      order_.push_back(changed);
      rank_.emplace(changed.native(), order_.size() - 1);
    }
    known = scanned_.emplace(changed, std::vector<BuildLogFile>{}).first;
  } else if (known->second == fresh) {
    return;  // nothing changed: no notification, as a rescan would give none
  }
  // A scan sorts newest first and keeps the scan order (folder by folder, each in listing order)
  // among logs of the same date. The other folders' logs keep their places; this folder's logs are
  // taken out and merged back in where that order puts them, in one pass over the list.
  const auto rankOf = [&](const BuildLogFile& f) {
    auto it = rank_.find(f.url.parent_path().native());
    return it == rank_.end() ? order_.size() : it->second;
  };
  const auto& prefix = changed.native();
  const auto inChanged = [&](const BuildLogFile& f) {
    const auto& url = f.url.native();
    return url.size() > prefix.size() + 1 && url.compare(0, prefix.size(), prefix) == 0 && url[prefix.size()] == '/' &&
           url.find('/', prefix.size() + 1) == std::string::npos;
  };
  const auto changedRank = rank_.at(changed.native());
  auto sortedFresh = fresh;
  std::stable_sort(sortedFresh.begin(), sortedFresh.end(),
                   [](const auto& a, const auto& b) { return a.date > b.date; });
  files.modify([&](std::vector<BuildLogFile>& list) {
    std::erase_if(list, inChanged);
    std::vector<BuildLogFile> merged;
    merged.reserve(list.size() + sortedFresh.size());
    auto next = sortedFresh.begin();
    for (auto& item : list) {
      // A fresh log goes before every item it sorts before: newer, or as new and from an earlier folder.
      while (next != sortedFresh.end() &&
             (next->date > item.date || (next->date == item.date && changedRank < rankOf(item))))
        merged.push_back(*next++);
      merged.push_back(std::move(item));
    }
    merged.insert(merged.end(), next, sortedFresh.end());
    list = std::move(merged);
  });
  known->second = std::move(fresh);
}

}  // namespace lark
