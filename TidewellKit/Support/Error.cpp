/*
 * Sorts a std::exception_ptr by rethrowing it inside a try block and letting the catch clauses
 * pick out its type or its text.
 */
#include "TidewellKit/Support/Error.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace tw {

bool isCancellation(const std::exception_ptr& error) noexcept {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const Cancelled&) {
    return true;
  } catch (const boost::system::system_error& e) {
    return e.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

void rethrowNormalized(std::exception_ptr error) {
  // Null is no cancellation, so it would reach std::rethrow_exception, which requires a non-null
  // pointer: callers must pass a real exception.
  if (isCancellation(error)) throw Cancelled();
  std::rethrow_exception(error);
}

std::string describe(const std::exception_ptr& error) {
  if (!error) return "No error";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown error";
  }
}

}  // namespace tw
