#pragma once
#include <chrono>

#include "LarkspireServer/MenuBar/Model/MenuBarInputs.hpp"

namespace lark::menubartest {

// The fixed present of every case.
inline const tw::Date now = tw::Date{} + std::chrono::hours(24 * 365 * 50);

inline JobInput job(tw::BuildPhase phase, tw::Uuid project = tw::Uuid::random()) {
  JobInput j;
  j.id = tw::Uuid::random();
  j.request.projectID = project;
  j.request.scheme = "App";
  j.request.configuration = "Debug";
  j.status.buildID = j.id;
  j.status.phase = phase;
  return j;
}

// A build that ended `ago` before now, with its result.
inline JobInput finished(tw::BuildPhase phase, std::chrono::seconds ago) {
  JobInput j = job(phase);
  j.result = tw::BuildResult{
      .buildID = j.id, .success = phase == tw::BuildPhase::succeeded, .phase = phase, .finishedAt = now - ago};
  return j;
}

}  // namespace lark::menubartest
