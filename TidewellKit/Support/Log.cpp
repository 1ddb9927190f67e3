/*
 * Builds named loggers that all write through one shared distributing sink. Its first use picks
 * the journal or standard error for the rest of the process. Sinks added or removed later change
 * that shared object, so loggers already handed out follow.
 */
#include "TidewellKit/Support/Log.hpp"

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/systemd_sink.h>
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>

#include "BuildConfig.hpp"

namespace tw::log {

namespace {

std::shared_ptr<spdlog::sinks::dist_sink_mt> sharedSink() {
  static auto sink = [] {
    auto dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
    struct stat st {};
    const char* forced = std::getenv("LARKSPIRE_LOG_STDERR");
    // The variable counts once set, even to an empty value.
    if (!forced && ::stat("/run/systemd/journal/socket", &st) == 0) {
      dist->add_sink(std::make_shared<spdlog::sinks::systemd_sink_mt>());
    } else {
      dist->add_sink(std::make_shared<spdlog::sinks::stderr_color_sink_mt>());
    }
    return dist;
  }();
  return sink;
}

}  // namespace

std::shared_ptr<spdlog::logger> makeLogger(std::string_view subsystem, std::string_view category) {
  std::string name = std::string(subsystem) + "/" + std::string(category);
  static std::mutex mutex;
  // Held across lookup and registration: two threads asking for the same new name could otherwise
  // both register it, and spdlog throws on a duplicate.
  std::lock_guard lock(mutex);
  if (auto existing = spdlog::get(name)) return existing;
  auto logger = std::make_shared<spdlog::logger>(name, sharedSink());
  logger->set_level(spdlog::level::debug);
  logger->flush_on(spdlog::level::warn);
  spdlog::register_logger(logger);
  return logger;
}

void addSink(std::shared_ptr<spdlog::sinks::sink> sink) { sharedSink()->add_sink(std::move(sink)); }
void addSinkFirst(std::shared_ptr<spdlog::sinks::sink> sink) {
  auto dist = sharedSink();
  // add_sink appends, so going first means rebuilding the list from a copy and replacing it whole.
  auto sinks = dist->sinks();
  sinks.insert(sinks.begin(), std::move(sink));
  dist->set_sinks(std::move(sinks));
}
void removeSink(const std::shared_ptr<spdlog::sinks::sink>& sink) { sharedSink()->remove_sink(sink); }

spdlog::logger& kitRelay() {
  static auto logger = makeLogger(std::string(build_config::vendorPrefix) + ".TidewellKit", "Relay");
  return *logger;
}

}  // namespace tw::log
