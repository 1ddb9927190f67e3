#include "TidewellKit/Support/TaskGroup.hpp"
#include <boost/asio/dispatch.hpp>

namespace tw {

namespace {

void emitStop(asio::cancellation_signal& signal) { signal.emit(asio::cancellation_type::all); }

}  // namespace

void TaskGroup::stop(const std::shared_ptr<Entry>& task) {
  // At once only when the caller already runs on the task's executor, so the task is suspended.
  asio::dispatch(task->executor, [task] {
    if (task->ended.load(std::memory_order_acquire)) return;
    if (!task->begun) {
      task->stopRequested = true;  // its beginning emits it
      return;
    }
    emitStop(task->signal);
  });
}

void TaskGroup::begun(const std::shared_ptr<Entry>& task) {
  task->begun = true;
  if (task->stopRequested && !task->ended.load(std::memory_order_acquire)) emitStop(task->signal);
}

}  // namespace tw
