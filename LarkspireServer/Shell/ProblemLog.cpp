/*
 * Turns successive inputs into log lines by comparing them with what was last written. update()
 * works out a text or nothing for each title, and show() writes only the difference and keeps
 * shown_ in step.
 */
#include "LarkspireServer/Shell/ProblemLog.hpp"

#include "LarkspireServer/Host/Logger.hpp"
#include "LarkspireServer/MenuBar/Model/ProblemRows.hpp"
#include "LarkspireServer/MenuBar/Model/UpdateSectionState.hpp"

namespace lark {

ProblemLog::ProblemLog(Write write) : write_(std::move(write)) {
  if (!write_)
    write_ = [](Kind kind, const std::string& line) {
      if (kind == Kind::problem)
        Logger::app().warn("{}", line);
      else
        Logger::app().info("{}", line);
    };
}

void ProblemLog::update(const MenuBarInputs& in) {
  show("Toolchain", toolchainProblem(in.toolchainProblems));
  auto relay = relayProblem(in.relay);
  // Skipping show() keeps the stored text, so the same failure after another attempt compares
  // equal and writes nothing.
  if (relay || in.relay.kind != RelayStateKind::connecting) show(relayProblemTitle, relay);
  show(cloudProblemTitle, cloudProblem(in.cloud));
  auto update = updateSectionState(in.updater, in.running, in.builds.hasActiveBuilds());
  // Without an update section there is no problem text, which resolves a line written earlier.
  show("Update", update ? update->problem : std::nullopt);
}

void ProblemLog::show(const std::string& title, const std::optional<std::string>& text) {
  auto it = shown_.find(title);
  if (text) {
    if (it != shown_.end() && it->second == *text) return;
    shown_[title] = *text;
    write_(Kind::problem, title + ": " + *text);
  } else if (it != shown_.end()) {
    shown_.erase(it);
    write_(Kind::cleared, title + ": resolved");
  }
}

}  // namespace lark
