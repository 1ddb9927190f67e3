/*
 * Does the untyped half of JSONFile: file access, logging and the shared coder settings. A load
 * reads the text here and, if decoding throws, has the file set aside. A save encodes first and
 * writes only afterwards, so a failed encode leaves the existing file untouched. Failures to
 * decode, encode or write are logged under the app category.
 */
#include "LarkspireServer/Host/JSONFile.hpp"

#include "LarkspireServer/Host/Logger.hpp"
#include "Platform/FileSystem.hpp"

namespace lark {

tw::json::JSONEncoder makeStorageEncoder() {
  return tw::json::JSONEncoder{.pretty = true, .escapeSlashes = true, .dates = tw::json::DateStyle::iso8601Seconds};
}

// The date style has to match the encoder's, or saved dates would not load again.
tw::json::JSONDecoder makeStorageDecoder() {
  return tw::json::JSONDecoder{.dates = tw::json::DateStyle::iso8601Seconds};
}

namespace detail {

std::optional<std::string> readStateFile(const std::filesystem::path& url) {
  // A save killed before its rename leaves its temporary behind; the owner's load clears them.
  if (auto removed = platform::removeLeftoverTemporaries(url))
    Logger::app().info("Removed {} unfinished save(s) of {}", removed, url.filename().string());
  return platform::readFile(url);
}

void rejectStateFile(const std::filesystem::path& url, const std::exception& error) {
  auto name = url.filename().string();
  Logger::app().error("Could not decode {}: {}", name, error.what());
  if (auto aside = platform::setAside(url))
    Logger::app().warn("Kept the damaged {} as {}", name, aside->filename().string());
  else
    Logger::app().error("Could not set the damaged {} aside", name);
}

bool writeStateFile(const std::filesystem::path& url, const std::string& text) {
  try {
    // An exception from the write ends here, so callers learn of it only through the false result.
    platform::writeFileAtomically(url, text);
    return true;
  } catch (const std::exception& e) {
    Logger::app().error("Could not write {}: {}", url.filename().string(), e.what());
    return false;
  }
}

void reportEncodeFailure(const std::filesystem::path& url, const std::exception& error) {
  Logger::app().error("Could not write {}: {}", url.filename().string(), error.what());
}

}  // namespace detail
}  // namespace lark
