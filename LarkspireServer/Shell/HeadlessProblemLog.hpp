#pragma once
#include "LarkspireServer/Shell/AppModel.hpp"
#include "LarkspireServer/Shell/MenuBarBridge.hpp"
#include "LarkspireServer/Shell/ProblemLog.hpp"

namespace lark {

// The headless program's stand-in for the window: it watches what the window would watch (the
// same bridge, with nobody to show a snapshot to) and hands the inputs to a ProblemLog at each
// change.
//
// Threads: construct, attach and destroy on the main loop. The model must outlive it.
class HeadlessProblemLog {
 public:
  explicit HeadlessProblemLog(AppModel& model, ProblemLog::Write write = {});

  // Main loop: starts watching and logs the problems there are now.
  void attach();

 private:
  ProblemLog log_;
  MenuBarBridge bridge_;
};

}  // namespace lark
