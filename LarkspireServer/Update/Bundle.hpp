#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "LarkspireServer/Host/HostIdentifier.hpp"

namespace lark {

// An application folder laid out as Larkspire.app: Contents/Info.plist, Contents/bin/ (the
// programs), Contents/Resources/. Holds the text values of its Info.plist; immutable, safe to
// share between threads.
class Bundle {
 public:
  Bundle(std::optional<std::filesystem::path> url, InfoDictionary info);

  // Reads <url>/Contents/Info.plist (XML or binary). Nothing when it cannot be read or holds no
  // dictionary.
  static std::optional<Bundle> open(const std::filesystem::path& url);

  // The bundle that holds the running program, found from its executable's path
  // (<bundle>/Contents/bin/<program>). A program run outside a bundle (from the build tree) gets
  // one without a URL whose information comes from the build settings.
  static const Bundle& main();
  // The bundle folder of an executable at <bundle>/Contents/bin/<program> with an Info.plist beside bin.
  static std::optional<std::filesystem::path> bundleContaining(const std::filesystem::path& executable);

  const std::optional<std::filesystem::path>& url() const { return url_; }
  const InfoDictionary& info() const { return info_; }
  // The value of a key when it is a text.
  std::optional<std::string> string(const std::string& key) const;

  std::optional<std::string> bundleIdentifier() const { return string("CFBundleIdentifier"); }
  // CFBundleShortVersionString, "0" when it is missing.
  std::string shortVersion() const;
  // CFBundleVersion, absent when missing.
  std::optional<std::string> buildVersion() const { return string("CFBundleVersion"); }
  // <bundle>/Contents/bin/<CFBundleExecutable>; nothing without a URL or that key.
  std::optional<std::filesystem::path> executableURL() const;

 private:
  std::optional<std::filesystem::path> url_;
  InfoDictionary info_;
};

}  // namespace lark
