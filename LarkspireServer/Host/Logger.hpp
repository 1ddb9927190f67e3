#pragma once
#include <spdlog/spdlog.h>

namespace lark {

// The application's five log categories, all under "<vendor prefix>.LarkspireServer".
struct Logger {
  static spdlog::logger& app();
  static spdlog::logger& build();
  static spdlog::logger& relay();
  static spdlog::logger& cloudkit();
  static spdlog::logger& update();
};

}  // namespace lark
