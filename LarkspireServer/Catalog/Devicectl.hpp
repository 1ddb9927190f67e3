#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "LarkspireServer/Catalog/DevicectlError.hpp"
#include "LarkspireServer/Host/ProcessRunner.hpp"
#include "LarkspireServer/Host/StoragePaths.hpp"
#include "LarkspireServer/Host/ToolPaths.hpp"
#include "TidewellKit/Models/DeviceInfo.hpp"
#include "TidewellKit/Support/Json.hpp"
#include "TidewellKit/Support/Runtime.hpp"

namespace lark {

// The one way the system talks to devices: `xcrun devicectl` with a JSON output file. The
// document's outcome alone decides success; the exit status is never looked at, and the captured
// output only serves when the tool left no usable document. Holds no state of its own beyond its
// settings; cheap to copy, and several runs may overlap (each has its own output file).
class Devicectl {
 public:
  struct Settings {
    std::filesystem::path xcrun = ToolPaths::process().xcrun;
    // Where the output files go; a private folder of the user's.
    std::filesystem::path workFolder = lark::workFolder();
  };

  // The tool-side time-outs, in whole seconds.
  static constexpr int listTimeout = 45;
  static constexpr int installTimeout = 600;
  static constexpr int launchTimeout = 120;

  explicit Devicectl(ProcessRunner runner);
  Devicectl(ProcessRunner runner, Settings settings);

  // Runs `xcrun devicectl <arguments> --timeout <timeout> --json-output <file>` and returns the
  // tool's document (a JSON object). Fails with DevicectlError when the tool reports failure or
  // leaves no usable document, with the runner's launch error when it cannot start, and with
  // tw::Cancelled when the calling task is cancelled. The output file is removed on every way out.
  tw::Task<tw::json::Json> run(std::vector<std::string> arguments, int timeout) const;

  // The real iOS and visionOS devices `devicectl list devices` reports, sorted by name.
  tw::Task<std::vector<tw::DeviceInfo>> listDevices() const;

  // The arguments of the install and the launch of a built app (run them with the time-outs above).
  static std::vector<std::string> installArguments(const std::string& udid, const std::filesystem::path& app);
  static std::vector<std::string> launchArguments(const std::string& udid, const std::string& bundleID);

  // The devices of a `list devices` document, in name order; a malformed "result" or "devices"
  // member gives none.
  static std::vector<tw::DeviceInfo> devices(const tw::json::Json& document);
  // One device entry, in either of the tool's two shapes; nothing for a simulator, another
  // platform or an entry without a UDID.
  static std::optional<tw::DeviceInfo> deviceInfo(const tw::json::Json& entry);
  // Stable sort by name in the file browser's order: case-insensitive, digit runs by value.
  static void sortByName(std::vector<tw::DeviceInfo>& devices);

  // Builds the failure of a run that left no usable document from the captured output lines.
  static DevicectlError failureFromOutput(const std::vector<std::string>& stdErr,
                                          const std::vector<std::string>& stdOut);

  const Settings& settings() const { return settings_; }

 private:
  ProcessRunner runner_;
  Settings settings_;
};

}  // namespace lark
