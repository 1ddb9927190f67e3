#pragma once
#include <exception>
#include <string>

namespace tw {

// Base of every error the system reports. what() is the user-facing text.
class Error : public std::exception {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

// The one cancellation error: every "the task was cancelled" of the system surfaces as this.
class Cancelled : public Error {
 public:
  Cancelled() : Error("The operation was cancelled.") {}
};

// True for Cancelled and for Asio's operation_aborted, which cancelled asynchronous operations complete with.
bool isCancellation(const std::exception_ptr& error) noexcept;

// Rethrows Asio's operation_aborted as Cancelled; any other error unchanged.
[[noreturn]] void rethrowNormalized(std::exception_ptr error);

// The text of an exception_ptr's exception (what()), or "Unknown error".
std::string describe(const std::exception_ptr& error);

}  // namespace tw
