#include "tests/support/FakeRemoteDeployer.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

#include "TidewellKit/Models/CKSchema.hpp"

namespace larktest {

namespace asio = boost::asio;

FakeRemoteDeployer::~FakeRemoteDeployer() {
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
  const auto size = std::filesystem::file_size(artifact.fileURL, ec);
  {
    std::lock_guard lock(mutex_);
    bookkeeping_.push_back("recorded " + name);
  }
  std::exception_ptr error;
  // No cancellation slot is installed: the transfer runs to its end whatever the caller does.
  auto start = [&, name](auto handler) {
    auto ex = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    std::lock_guard lock(mutex_);
    threads_.emplace_back([this, handler = std::move(handler), ex, name, progress, artifact,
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
      for (double f : fractions) progress(f);
      if (failure) {
        error = failure;
      } else {
        std::lock_guard lock(mutex_);
        bookkeeping_.push_back("uploaded " + name);
      }
      asio::post(ex, std::move(handler));
    });
  };
  // Named locals: see TidewellKit/Support/Async.hpp (g++ 12).
  auto transfer = asio::async_initiate<const asio::use_awaitable_t<>, void()>(std::move(start), asio::use_awaitable);
  co_await std::move(transfer);
  if (error) std::rethrow_exception(error);
}

}  // namespace larktest
