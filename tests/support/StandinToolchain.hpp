#pragma once
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "LarkspireServer/Host/ToolPaths.hpp"

namespace larktest {

// The stand-in toolchain (Standins/toolchain) for one test: a fresh scenario file and invocation
// log, named in this process's environment (LARKSPIRE_TOOLCHAIN_SCENARIO, LARKSPIRE_TOOLCHAIN_LOG)
// so every subprocess started meanwhile inherits them. One at a time per process.
class StandinToolchain {
 public:
  struct Invocation {
    std::string tool;        // the name it was started under: xcrun, xcode-select, xcodebuild, ditto
    std::string executable;  // the path it was started with
    std::vector<std::string> args;
    std::string cwd;
    std::string commandLine() const;  // tool and arguments separated by blanks
    friend bool operator==(const Invocation&, const Invocation&) = default;
  };

  StandinToolchain();
  ~StandinToolchain();
  StandinToolchain(const StandinToolchain&) = delete;
  StandinToolchain& operator=(const StandinToolchain&) = delete;

  // The folder of the stand-in executables, and ToolPaths pointing into it.
  static std::filesystem::path binFolder();
  lark::ToolPaths paths() const;

  // Replaces the whole scenario (see Standins/toolchain/README.md for its keys).
  void setScenario(nlohmann::json scenario);
  // Sets one top-level key, e.g. "developerDir" or "missingTools".
  void set(const std::string& key, nlohmann::json value);
  // Appends one entry to "responses" (earlier ones match first).
  void addResponse(nlohmann::json response);
  const nlohmann::json& scenario() const { return scenario_; }

  std::vector<Invocation> invocations() const;
  std::vector<std::string> commandLines() const;
  void clearLog() const;

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path scenarioFile() const { return folder_ / "scenario.json"; }
  std::filesystem::path logFile() const { return folder_ / "invocations.log"; }

 private:
  void write() const;

  std::filesystem::path folder_;
  nlohmann::json scenario_ = nlohmann::json::object();
};

}  // namespace larktest
