#include "LarkspireServer/Builds/IpaPackager.hpp"

#include "TidewellKit/Models/BuildError.hpp"

namespace lark {

namespace fs = std::filesystem;
using tw::BuildError;
using tw::BuildErrorCode;
using tw::BuildPhase;

namespace {

// The bundle's own folder name, also for a path given with a trailing separator.
fs::path bundleName(const fs::path& app) {
  auto name = app.filename();
  return name.empty() ? app.parent_path().filename() : name;
}

}  // namespace

fs::path IpaPackager::archiveURL(const fs::path& app, const fs::path& workDirectory) {
  return workDirectory / (bundleName(app).stem().string() + ".ipa");
}

// Paths go to ditto as plain arguments, one each: blanks need no quoting and nothing is expanded.
Command IpaPackager::copyCommand(const fs::path& app, const fs::path& payload) const {
  return Command{settings_.ditto, {app.string(), (payload / bundleName(app)).string()}, std::nullopt, {}};
}

Command IpaPackager::packCommand(const fs::path& payload, const fs::path& archive) const {
  return Command{
      settings_.ditto, {"-c", "-k", "--norsrc", "--keepParent", payload.string(), archive.string()}, std::nullopt, {}};
}

tw::Task<fs::path> IpaPackager::makeIPA(fs::path app, fs::path workDirectory) const {
  const auto staging = stagingFolder(workDirectory);
  const auto payload = staging / "Payload";
  std::error_code ignored;
  fs::remove_all(staging, ignored);
  fs::create_directories(payload);  // its error is the caller's

  const auto archive = archiveURL(app, workDirectory);
  fs::remove(archive, ignored);

  // Named locals: see TidewellKit/Support/Async.hpp (g++ 12).
  auto copy = copyCommand(app, payload);
  auto copied = co_await runner_.run(std::move(copy), settings_.copyTimeout);
  if (copied.exitCode != 0)
    throw BuildError(BuildPhase::packaging, BuildErrorCode::internalError, "Copying the app failed: " + copied.stdErr);

  auto pack = packCommand(payload, archive);
  auto packed = co_await runner_.run(std::move(pack), settings_.packTimeout);
  if (packed.exitCode != 0)
    throw BuildError(BuildPhase::packaging, BuildErrorCode::internalError,
                     "Creating the .ipa failed: " + packed.stdErr);

  fs::remove_all(staging, ignored);
  co_return archive;
}

}  // namespace lark
