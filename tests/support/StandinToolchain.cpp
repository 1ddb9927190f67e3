#include "tests/support/StandinToolchain.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tests/support/TestSupport.hpp"

namespace larktest {

std::string StandinToolchain::Invocation::commandLine() const {
  std::string s = tool;
  for (const auto& a : args) s += " " + a;
  return s;
}

StandinToolchain::StandinToolchain() : folder_(makeTempDir("larkspire-toolchain")) {
  // Put the file in place, holding an empty object, before its path is exported.
  write();
  ::setenv("LARKSPIRE_TOOLCHAIN_SCENARIO", scenarioFile().c_str(), 1);
  ::setenv("LARKSPIRE_TOOLCHAIN_LOG", logFile().c_str(), 1);
}

StandinToolchain::~StandinToolchain() {
  ::unsetenv("LARKSPIRE_TOOLCHAIN_SCENARIO");
  ::unsetenv("LARKSPIRE_TOOLCHAIN_LOG");
  // With an error code, a failed removal doesn't throw out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
}

std::filesystem::path StandinToolchain::binFolder() {
  return std::filesystem::path(LARKSPIRE_SOURCE_DIR) / "Standins" / "toolchain" / "bin";
}

lark::ToolPaths StandinToolchain::paths() const { return lark::ToolPaths::inFolder(binFolder()); }

void StandinToolchain::setScenario(nlohmann::json scenario) {
  scenario_ = std::move(scenario);
  write();
}

void StandinToolchain::set(const std::string& key, nlohmann::json value) {
  scenario_[key] = std::move(value);
  write();
}

void StandinToolchain::addResponse(nlohmann::json response) {
  // A missing "responses" key starts as null, which push_back turns into an array.
  scenario_["responses"].push_back(std::move(response));
  write();
}

void StandinToolchain::write() const { writeText(scenarioFile(), scenario_.dump(2)); }

std::vector<StandinToolchain::Invocation> StandinToolchain::invocations() const {
  std::vector<Invocation> out;
  // Before anything is logged there is no file, and the result is empty.
  std::ifstream in(logFile());
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto j = nlohmann::json::parse(line);
    out.push_back(Invocation{j.at("tool").get<std::string>(), j.at("executable").get<std::string>(),
                             j.at("args").get<std::vector<std::string>>(), j.at("cwd").get<std::string>()});
  }
  return out;
}

std::vector<std::string> StandinToolchain::commandLines() const {
  std::vector<std::string> out;
  for (const auto& i : invocations()) out.push_back(i.commandLine());
  return out;
}

void StandinToolchain::clearLog() const {
  std::error_code ec;
  std::filesystem::remove(logFile(), ec);
}

}  // namespace larktest
