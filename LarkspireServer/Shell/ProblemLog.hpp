#pragma once
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "LarkspireServer/MenuBar/Model/MenuBarInputs.hpp"

namespace lark {

// The problems the tray window would show, written to the log where there is no window: each one
// when it appears, when its text changes and when it clears, one line each, never again while it
// stays the same. The texts are the window's own (ProblemRows, UpdateSectionState), after the
// row's title: "Remote access: The relay server cannot be reached: …".
//
// The relay's `connecting` between two attempts neither clears nor changes the "Remote access"
// line: the window hides the row for that moment, a log would only repeat the failure.
//
// Threads: one caller at a time (the main loop). Failures: none.
class ProblemLog {
 public:
  enum class Kind { problem, cleared };
  using Write = std::function<void(Kind, const std::string& line)>;

  // Empty `write`: the "app" log, a problem as a warning, its end as information.
  explicit ProblemLog(Write write = {});

  // The window's inputs as they are now.
  void update(const MenuBarInputs& inputs);

 private:
  void show(const std::string& title, const std::optional<std::string>& text);

  Write write_;
  std::map<std::string, std::string> shown_;  // title → the text last written
};

}  // namespace lark
