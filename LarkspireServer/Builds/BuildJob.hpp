#pragma once
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "LarkspireServer/Builds/BuildRequest.hpp"
#include "TidewellKit/Models/BuildResult.hpp"
#include "TidewellKit/Models/BuildStatus.hpp"
#include "TidewellKit/Support/Observable.hpp"

namespace lark {

// The Mac's live record of one build request, from the queue to its result. Lives on the main
// loop. The four observed fields notify their observers when a whole value that differs is
// assigned (set), and on every in-place change (modify); an equal value is stored silently.
class BuildJob {
 public:
  BuildJob(BuildRequest request, std::string projectName, tw::Date now = std::chrono::system_clock::now());
  BuildJob(const BuildJob&) = delete;
  BuildJob& operator=(const BuildJob&) = delete;

  // A shared job whose teardown runs on the main loop, wherever its last reference goes away.
  static std::shared_ptr<BuildJob> create(boost::asio::io_context::executor_type mainLoop, BuildRequest request,
                                          std::string projectName);

  const tw::Uuid id;
  const BuildRequest request;
  const std::string projectName;

  tw::Observable<tw::BuildStatus> status;
  tw::Observable<std::optional<tw::BuildResult>> result;
  tw::Observable<std::optional<std::filesystem::path>> logFile;
  tw::Observable<std::optional<tw::Date>> startedAt;

  bool isFinished() const { return result->has_value(); }
};

}  // namespace lark
