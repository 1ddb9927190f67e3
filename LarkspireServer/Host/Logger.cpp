/*
 * Hands out one logger per category, each built on the first call for it and then reused.
 */
#include "LarkspireServer/Host/Logger.hpp"

#include "BuildConfig.hpp"
#include "TidewellKit/Support/Log.hpp"

namespace lark {

namespace {
std::shared_ptr<spdlog::logger> makeLogger(std::string_view category) {
  return tw::log::makeLogger(std::string(build_config::vendorPrefix) + ".LarkspireServer", category);
}
}  // namespace

spdlog::logger& Logger::app() {
  // A local static is initialised once even if several threads call first, and its shared pointer
  // keeps the returned reference valid.
  static auto l = makeLogger("app");
  return *l;
}
spdlog::logger& Logger::build() {
  static auto l = makeLogger("build");
  return *l;
}
spdlog::logger& Logger::relay() {
  static auto l = makeLogger("relay");
  return *l;
}
spdlog::logger& Logger::cloudkit() {
  static auto l = makeLogger("cloudkit");
  return *l;
}
spdlog::logger& Logger::update() {
  static auto l = makeLogger("update");
  return *l;
}

}  // namespace lark
