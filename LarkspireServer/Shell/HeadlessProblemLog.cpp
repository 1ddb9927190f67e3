#include "LarkspireServer/Shell/HeadlessProblemLog.hpp"

namespace lark {

HeadlessProblemLog::HeadlessProblemLog(AppModel& model, ProblemLog::Write write)
    : log_(std::move(write)),
      bridge_(
          model, [this](const MenuBarSnapshot&) { log_.update(bridge_.inputs()); }, nullptr) {}

void HeadlessProblemLog::attach() { bridge_.attach(); }

}  // namespace lark
