#pragma once
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "LarkspireServer/Builds/RemoteDeploying.hpp"

namespace larktest {

// An over-the-air deployer for tests. Each upload runs on a thread of its own, as the cloud's
// callbacks do: it records the artifact before the transfer, can hold until release(), reports
// the scripted fractions from that thread, then fails with `failure` or records the end of the
// upload. Awaiting it ignores the caller's cancellation, like a running upload operation.
class FakeRemoteDeployer : public lark::RemoteDeploying {
 public:
  struct Upload {
    Artifact artifact;
    std::string recordName;  // artifact-<id>-<kind>
    std::optional<std::uintmax_t> fileSize;
    std::thread::id thread;  // where the progress was reported
  };

  FakeRemoteDeployer() = default;
  ~FakeRemoteDeployer() override;

  // Set before an upload starts.
  std::string host = "HOST-ID";
  std::optional<std::string> reason;
  std::vector<double> fractions{0.1, 0.5, 1.0};
  std::exception_ptr failure;
  bool hold = false;

  const std::string& hostID() const override { return host; }
  tw::Task<std::optional<std::string>> unavailableReason() override;
  tw::Task<void> upload(Artifact artifact, std::function<void(double)> progress) override;

  // How often unavailableReason() was asked.
  int checks() const;
  // Lets held uploads go on.
  void release();
  int waiting() const;
  std::vector<Upload> uploads() const;
  // "recorded <name>" before and "uploaded <name>" after a successful transfer, in order.
  std::vector<std::string> bookkeeping() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  int waiting_ = 0;
  int checks_ = 0;
  std::vector<Upload> uploads_;
  std::vector<std::string> bookkeeping_;
  std::vector<std::thread> threads_;
};

}  // namespace larktest
