#pragma once
#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <string_view>

namespace tw::log {

// A logger named "<subsystem>/<category>" writing to the journal when one runs, else to standard
// error. Every logger shares one set of sinks, so a test can add a sink that sees them all.
std::shared_ptr<spdlog::logger> makeLogger(std::string_view subsystem, std::string_view category);

// Adds a sink to every logger, made or still to be made.
void addSink(std::shared_ptr<spdlog::sinks::sink> sink);
// The same, ahead of the standard sink: it sees each message before it is written (a program that
// must end a line of its own first).
void addSinkFirst(std::shared_ptr<spdlog::sinks::sink> sink);
void removeSink(const std::shared_ptr<spdlog::sinks::sink>& sink);

// The kit's own relay traffic log: subsystem "<vendor>.TidewellKit", category "Relay".
spdlog::logger& kitRelay();

}  // namespace tw::log
