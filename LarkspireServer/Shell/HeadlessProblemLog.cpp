/*
 * Every inputs value the bridge publishes goes into log_.update(); the null quit callback leaves
 * quit() without effect.
 */
#include "LarkspireServer/Shell/HeadlessProblemLog.hpp"

namespace lark {

HeadlessProblemLog::HeadlessProblemLog(AppModel& model, ProblemLog::Write write)
    : log_(std::move(write)),
      bridge_(
          model, [this](const MenuBarInputs& in) { log_.update(in); }, nullptr) {}

void HeadlessProblemLog::attach() { bridge_.attach(); }

}  // namespace lark
