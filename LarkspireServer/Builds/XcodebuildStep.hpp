#pragma once
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "LarkspireServer/Builds/BuildPlan.hpp"
#include "LarkspireServer/Builds/BuildReporter.hpp"
#include "LarkspireServer/Builds/XcodebuildOutputParser.hpp"
#include "LarkspireServer/Host/ProcessRunner.hpp"
#include "LarkspireServer/Host/ToolPaths.hpp"
#include "TidewellKit/Models/BuildResult.hpp"
#include "TidewellKit/Support/Runtime.hpp"

namespace lark {

// The build step: xcodebuild as a streamed subprocess, every line of its output into the log, the
// parser and the progress estimate, and a failed build turned into one BuildError.
//
// Threads: on the build's strand. Holds the plan by reference (it outlives the step). Always held
// by a std::shared_ptr: the reader of xcodebuild's output keeps it alive.
class XcodebuildStep : public std::enable_shared_from_this<XcodebuildStep> {
 public:
  static constexpr std::size_t recentLinesLimit = 400;
  static constexpr std::size_t recentLinesTrim = 100;

  // The result bundle goes into `workDirectory`.
  XcodebuildStep(const BuildPlan& plan, std::shared_ptr<BuildReporter> reporter, ProcessRunner runner, ToolPaths tools,
                 std::filesystem::path workDirectory);
  XcodebuildStep(const XcodebuildStep&) = delete;
  XcodebuildStep& operator=(const XcodebuildStep&) = delete;

  // The task count the previous build of the same kind had; none: no progress estimate.
  void setExpectedTaskCount(std::optional<std::int64_t> count) { expectedTaskCount_ = count; }

  // Runs the build; fails with a BuildError for a failed build, tw::Cancelled, or the runner's
  // errors.
  tw::Task<void> run(std::string destination);
  // Runs the command streamed, every line through handleOutputLine; returns its exit status (-1
  // when none was reported). A cancellation of the caller stops the process but the remaining
  // output is still read.
  tw::Task<std::int32_t> stream(Command command);
  tw::Task<void> handleOutputLine(std::string line);
  // Lines as one read gave them, each ended by a line feed: one log write for all (behind the
  // parsing), then each line as handleOutputLine handles it; returns once the log holds them and
  // their updates are delivered.
  tw::Task<void> handleOutput(std::string text);
  std::optional<double> computeProgress();

  const XcodebuildOutputParser& parser() const { return parser_; }
  // The latest output lines, oldest first: when a line would make them more than
  // recentLinesLimit, the oldest recentLinesTrim go at once.
  std::vector<std::string> recentLines() const { return recentLines_.lines(); }

  static std::optional<double> progressEstimate(tw::BuildPhase parserPhase, std::int64_t taskCount,
                                                std::optional<std::int64_t> expectedTaskCount,
                                                std::optional<tw::DeployMode> deployMode);

 private:
  // The recent lines without a copy of their own: the texts of the latest batches of output, as
  // many as hold the window. The window follows from the number of lines seen alone.
  class RecentLines {
   public:
    // Keeps `text`, which holds `lineCount` lines, each ended by a line feed.
    void add(std::shared_ptr<const std::string> text, std::size_t lineCount);
    std::vector<std::string> lines() const;

   private:
    struct Batch {
      std::shared_ptr<const std::string> text;  // shared with the log's write
      std::size_t lineCount;
    };
    std::deque<Batch> batches_;  // oldest first
    std::size_t keptLines_ = 0;  // the lines of batches_
    std::uint64_t seenLines_ = 0;
  };

  tw::Task<std::int32_t> readOutput(tw::AsyncStream<ProcessOutput> stream);
  // handleOutput short of draining: back once the batches before this one are reported.
  tw::Task<void> takeOutput(std::string text);
  // What handleOutputLine does for a line the reporter has taken: parsing, phase, detail and
  // progress.
  void takeLine(std::string_view line);

  const BuildPlan& plan_;
  std::shared_ptr<BuildReporter> reporter_;
  ProcessRunner runner_;
  ToolPaths tools_;
  std::filesystem::path workDirectory_;

  XcodebuildOutputParser parser_;
  std::optional<std::int64_t> expectedTaskCount_;
  RecentLines recentLines_;
  // The inputs of the last progress estimate and its value: most lines change none of them.
  struct ProgressInputs {
    tw::BuildPhase phase;
    std::int64_t taskCount;
    std::optional<std::int64_t> expected;
    std::optional<tw::DeployMode> deployMode;
    friend bool operator==(const ProgressInputs&, const ProgressInputs&) = default;
  };
  std::optional<ProgressInputs> progressInputs_;
  std::optional<double> progress_;
};

}  // namespace lark
