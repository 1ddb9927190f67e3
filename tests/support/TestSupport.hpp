#pragma once
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "TidewellKit/Support/Runtime.hpp"

namespace larktest {

namespace fs = std::filesystem;

// How long a test waits for something that is bound to happen. Only a safety net against a hang:
// every wait ends as soon as what it waits for is there, and a sanitizer build on a loaded machine
// runs many times slower than a plain one.
inline constexpr std::chrono::milliseconds kWaitLimit = std::chrono::seconds(30);

// A fresh folder under the system's temporary folder.
fs::path makeTempDir(const std::string& prefix = "larkspire");

// Points HOME and the XDG folders at a fresh temporary folder (and keeps the keychain in files),
// so a test process never touches the real ones. Returns the folder, for removing at the end.
fs::path useTemporaryHome(const std::string& prefix);

// A temporary folder removed when the fixture ends.
class TempDir {
 public:
  TempDir() : path_(makeTempDir()) {}
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

void writeText(const fs::path& path, const std::string& text);
std::string readText(const fs::path& path);

// The processes whose command line holds every one of `texts` (in any of its arguments).
std::vector<int> processesMentioning(const std::vector<std::string>& texts);

// Runs a coroutine on an io_context until it completes, at most `limit`; returns its value or
// rethrows its error. Fails the test when the limit passes.
template <class T>
T runAsync(boost::asio::io_context& io, tw::Task<T> task, std::chrono::milliseconds limit = kWaitLimit) {
  std::optional<std::conditional_t<std::is_void_v<T>, int, T>> result;
  std::exception_ptr error;
  bool done = false;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, auto... value) {
    error = e;
    if constexpr (!std::is_void_v<T>) {
      if (!e) result.emplace(std::move(value)...);
    }
    done = true;
  });
  io.restart();
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    io.run_for(std::chrono::milliseconds(10));
    if (io.stopped()) io.restart();
  }
  if (!done) {
    ADD_FAILURE() << "asynchronous test task did not finish in time";
    throw std::runtime_error("timed out");
  }
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// Runs the io_context in short slices until `condition` holds or `limit` passes; returns whether
// it holds.
inline bool runUntil(boost::asio::io_context& io, const std::function<bool()>& condition,
                     std::chrono::milliseconds limit = kWaitLimit,
                     std::chrono::milliseconds slice = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  io.restart();
  while (!condition() && std::chrono::steady_clock::now() < deadline) {
    io.run_for(slice);
    // Out of work for a moment; what another thread posts next must still run.
    if (io.stopped()) io.restart();
  }
  return condition();
}

// Runs the loop until nothing is outstanding on it any more, at most `limit`. Work that another
// thread holds for the loop (a database request on its own queue) ends by posting to it: a fixture
// drains its loop before the loop goes, so that nothing posts into a loop that is gone.
inline void drain(boost::asio::io_context& io, std::chrono::milliseconds limit = kWaitLimit) {
  io.restart();
  io.run_for(limit);
}

// Collects every log line written while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines() const;
  bool contains(const std::string& text) const;
  std::size_t count(const std::string& text) const;

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace larktest
