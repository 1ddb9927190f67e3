#pragma once
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace lark {

// The text values of an Info.plist, by key.
using InfoDictionary = std::map<std::string, std::string>;

// An application folder laid out as Larkspire.app: Contents/Info.plist, Contents/bin/ (the
// programs), Contents/Resources/. Holds the text values of its Info.plist; immutable, safe to
// share between threads.
//
// Bundle::main() is the one reader of the running application's information (versions, TWRelayURL,
// TWCloudKitContainerID, TWTeamID, TWUpdateURL): the composition root hands it to the services.
class Bundle {
 public:
  Bundle(std::optional<std::filesystem::path> url, InfoDictionary info);

  // Reads <url>/Contents/Info.plist (XML or binary). Nothing when it cannot be read or holds no
  // dictionary.
  static std::optional<Bundle> open(const std::filesystem::path& url);

  // The bundle that holds the running program, found from its executable's path
  // (<bundle>/Contents/bin/<program>), read once. A program run outside a bundle (from the build
  // tree) gets one without a URL whose information comes from the build settings
  // (Config/Tidewell.xcconfig), as an installed bundle's Info.plist does.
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

// "<short version> (<build>)", "?" for what the dictionary lacks: the server version of a hello
// answer.
std::string appVersionString(const std::optional<InfoDictionary>& info);
// Of the running application's bundle.
std::string appVersionString();

}  // namespace lark
