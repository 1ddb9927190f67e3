#pragma once
#include <chrono>
#include <filesystem>

#include "LarkspireServer/Host/Command.hpp"
#include "LarkspireServer/Host/ProcessRunner.hpp"
#include "TidewellKit/Support/Runtime.hpp"

namespace lark {

// Packs a built app into an .ipa with ditto: a copy of the bundle under "Payload" in a staging
// folder of the work directory, then a zip of that folder (with "Payload" as its one top entry)
// named after the bundle's folder.
class IpaPackager {
 public:
  static constexpr std::chrono::seconds defaultCopyTimeout{300};
  static constexpr std::chrono::seconds defaultPackTimeout{600};

  struct Settings {
    std::filesystem::path ditto = "/usr/bin/ditto";
    std::chrono::nanoseconds copyTimeout = defaultCopyTimeout;
    std::chrono::nanoseconds packTimeout = defaultPackTimeout;
  };

  IpaPackager(ProcessRunner runner, Settings settings) : runner_(std::move(runner)), settings_(std::move(settings)) {}

  // The archive's location. Fails with a BuildError (phase packaging) when ditto exits non-zero,
  // with the runner's errors (launch, time-out, tw::Cancelled), or with the file system's error
  // when the staging folder cannot be made.
  tw::Task<std::filesystem::path> makeIPA(std::filesystem::path app, std::filesystem::path workDirectory) const;

  // The two command lines.
  Command copyCommand(const std::filesystem::path& app, const std::filesystem::path& payload) const;
  Command packCommand(const std::filesystem::path& payload, const std::filesystem::path& archive) const;

  static std::filesystem::path stagingFolder(const std::filesystem::path& workDirectory) {
    return workDirectory / "ipa-staging";
  }
  // MyApp.app gives <work directory>/MyApp.ipa.
  static std::filesystem::path archiveURL(const std::filesystem::path& app, const std::filesystem::path& workDirectory);

 private:
  ProcessRunner runner_;
  Settings settings_;
};

}  // namespace lark
