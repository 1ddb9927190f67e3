#pragma once
// The project store and the build service with the real pipeline over the stand-in toolchain, as
// the integration tests make them; their files lie in `dir`.
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "LarkspireServer/Builds/BuildService.hpp"
#include "LarkspireServer/Catalog/ProjectStore.hpp"
#include "TidewellKit/Support/Runtime.hpp"
#include "tests/support/StandinToolchain.hpp"

namespace larktest {

// A project store whose inspections run the stand-in xcodebuild -list.
std::unique_ptr<lark::ProjectStore> makeStandinProjectStore(tw::Runtime& runtime, const std::filesystem::path& dir,
                                                            const StandinToolchain& toolchain);
// A build service whose pipelines run the stand-in tools, with short flush and exit-grace times.
std::unique_ptr<lark::BuildService> makeStandinBuildService(tw::Runtime& runtime, const std::filesystem::path& dir,
                                                            const StandinToolchain& toolchain,
                                                            lark::ProjectStore& store, lark::BuildLogStore& logs);

// The "build" entry of a scheme that prints the lines of `output` and leaves the app "Demo" 2.1 (7),
// com.example.demo.
nlohmann::json demoAppBuild(std::vector<std::string> output);

}  // namespace larktest
