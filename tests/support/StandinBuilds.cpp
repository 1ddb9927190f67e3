#include "tests/support/StandinBuilds.hpp"

namespace larktest {

std::unique_ptr<lark::ProjectStore> makeStandinProjectStore(tw::Runtime& runtime, const std::filesystem::path& dir,
                                                            const StandinToolchain& toolchain) {
  return std::make_unique<lark::ProjectStore>(
      runtime.main(), runtime.background(),
      lark::ProjectStore::Options{.file = dir / "support/projects.json",
                                  .iconsFolder = dir / "support/Icons",
                                  .inspector = {.xcrun = toolchain.paths().xcrun}});
}

// The store and the logs stay the caller's; the service gets them by reference.
std::unique_ptr<lark::BuildService> makeStandinBuildService(tw::Runtime& runtime, const std::filesystem::path& dir,
                                                            const StandinToolchain& toolchain,
                                                            lark::ProjectStore& store, lark::BuildLogStore& logs) {
  lark::ProcessRunner::Timing timing;
  // Only the exit grace is shortened; the other timings keep their defaults.
  timing.exitGrace = std::chrono::milliseconds(300);
  return std::make_unique<lark::BuildService>(
      runtime.main(), runtime.background(), store, logs,
      lark::BuildService::Options{.tools = toolchain.paths(),
                                  .runnerTiming = timing,
                                  .flushInterval = std::chrono::milliseconds(20),
                                  .statsFile = dir / "support/build-stats.json",
                                  .workFolder = dir / "work"});
}

// The doubled braces matter: a list of pairs that start with a string becomes a JSON object, while
// a lone {"infoPlist", ...} would become an array of two. An empty `output` gives an empty array.
nlohmann::json demoAppBuild(std::vector<std::string> output) {
  return {{"output", std::move(output)},
          {"app",
           {{"infoPlist",
             {{"CFBundleDisplayName", "Demo"},
              {"CFBundleShortVersionString", "2.1"},
              {"CFBundleVersion", "7"},
              {"CFBundleIdentifier", "com.example.demo"}}}}}};
}

}  // namespace larktest
