#include "LarkspireServer/Builds/BuildJob.hpp"

#include <boost/asio/post.hpp>

namespace lark {

namespace {

tw::BuildStatus queuedStatus(const tw::Uuid& id, tw::Date now) {
  tw::BuildStatus s;
  s.buildID = id;
  s.phase = tw::BuildPhase::queued;
  s.progress = std::nullopt;
  s.detail = "Waiting\u2026";
  s.queuePosition = std::nullopt;
  s.deployMode = std::nullopt;
  s.updatedAt = now;
  return s;
}

}  // namespace

BuildJob::BuildJob(BuildRequest r, std::string name, tw::Date now)
    : id(r.id), request(std::move(r)), projectName(std::move(name)), status(queuedStatus(id, now)) {}

std::shared_ptr<BuildJob> BuildJob::create(boost::asio::io_context::executor_type mainLoop, BuildRequest request,
                                           std::string projectName) {
  return std::shared_ptr<BuildJob>(new BuildJob(std::move(request), std::move(projectName)), [mainLoop](BuildJob* job) {
    if (mainLoop.running_in_this_thread())
      delete job;
    else
      // Owned by the handler, so the job is freed even when the loop is destroyed before it runs.
      boost::asio::post(mainLoop, [owned = std::unique_ptr<BuildJob>(job)] {});
  });
}

}  // namespace lark
