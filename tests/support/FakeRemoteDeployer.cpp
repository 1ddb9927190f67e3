/*
 * Plays each upload on a thread and hands its end back to the awaiting coroutine through a
 * resumer. One mutex guards the counters, the lists and the release flag, which tests read from
 * other threads. The flag is never cleared, so after release() later uploads no longer hold.
 */
#include "tests/support/FakeRemoteDeployer.hpp"

#include "TidewellKit/Models/CKSchema.hpp"
#include "TidewellKit/Support/Async.hpp"

namespace larktest {

namespace asio = boost::asio;

FakeRemoteDeployer::~FakeRemoteDeployer() {
  // Must come before the joins: a held upload would otherwise wait forever, and its join with it.
  release();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

tw::Task<std::optional<std::string>> FakeRemoteDeployer::unavailableReason() {
  {
    std::lock_guard lock(mutex_);
    ++checks_;
  }
  co_return reason;
}

int FakeRemoteDeployer::checks() const {
  std::lock_guard lock(mutex_);
  return checks_;
}

void FakeRemoteDeployer::release() {
  std::lock_guard lock(mutex_);
  released_ = true;
  changed_.notify_all();
}

int FakeRemoteDeployer::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

std::vector<FakeRemoteDeployer::Upload> FakeRemoteDeployer::uploads() const {
  std::lock_guard lock(mutex_);
  return uploads_;
}

std::vector<std::string> FakeRemoteDeployer::bookkeeping() const {
  std::lock_guard lock(mutex_);
  return bookkeeping_;
}

tw::Task<void> FakeRemoteDeployer::upload(Artifact artifact, std::function<void(double)> progress) {
  const auto name = tw::CKSchema::artifactRecordID(artifact.requestID, tw::CKSchema::ArtifactKind::ipa).recordName;
  std::error_code ec;
  // With the error code a missing file doesn't throw; the upload goes on and records no size.
  const auto size = std::filesystem::file_size(artifact.fileURL, ec);
  {
    std::lock_guard lock(mutex_);
    bookkeeping_.push_back("recorded " + name);
  }
  // Lives in the coroutine's frame and is written by the thread, which works because the coroutine
  // stays suspended until done.resume().
  std::exception_ptr error;
  auto start = [&, name](tw::Resumer<> done) {
    std::lock_guard lock(mutex_);
    threads_.emplace_back([this, done, name, progress, artifact,
                           size = ec ? std::nullopt : std::optional<std::uintmax_t>(size), &error]() mutable {
      {
        std::unique_lock lock(mutex_);
        if (hold) {
          ++waiting_;
          changed_.wait(lock, [this] { return released_; });
          --waiting_;
        }
        uploads_.push_back(Upload{artifact, name, size, std::this_thread::get_id()});
      }
      // Called without the mutex, so a progress callback may itself call waiting() or uploads()
      // without a deadlock.
      for (double f : fractions) progress(f);
      if (failure) {
        error = failure;
      } else {
        std::lock_guard lock(mutex_);
        bookkeeping_.push_back("uploaded " + name);
      }
      // Has to be the last step, since the frame that holds `error` may be gone once the coroutine
      // goes on.
      done.resume();
    });
  };
  // The transfer runs to its end whatever the caller does.
  auto transfer = tw::bridge<void>(std::move(start), tw::WaitRule{.cancel = tw::OnCancel::ignored, .tracked = true});
  co_await std::move(transfer);
  if (error) std::rethrow_exception(error);
}

}  // namespace larktest
