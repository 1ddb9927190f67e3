#pragma once
// The kit's task group (see TidewellKit/Support/Async.hpp for the kit and its rules).
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

#include "TidewellKit/Support/Runtime.hpp"

namespace tw {

// The background tasks of one owner, which end with it.
//
// A task is spawned onto a serial executor (a strand, or a loop that one thread runs) and posted
// there: it begins after the step that spawned it, never inside it. Stopping cancels every task
// that has not ended: the cancellation is emitted on the task's own executor (at once when the
// caller is running there, else queued to it), and its signal lives until the task has ended, so a
// task that ends at that very moment is never reached through a freed signal. A task stopped before
// it began still begins, and is cancelled as it reaches its first wait.
//
// A task holds its owner weakly (a weak_ptr or a Lifetime token) and looks again after each wait:
// the owner's group stops its tasks as the owner goes, and a task whose wait ended just before
// finds the owner gone and ends.
//
// The group may be used, stopped and destroyed on any thread, in any context; destroying it stops
// its tasks. The executors must outlive the tasks' ends.
class TaskGroup {
  struct Entry;

 public:
  // What spawn tells of one task.
  class Handle {
   public:
    Handle() = default;
    // True once the task has ended (any thread).
    bool ended() const { return task_ && task_->ended.load(std::memory_order_acquire); }
    // Stops this one task, as stopAll does.
    void cancel() const {
      if (task_) stop(task_);
    }

   private:
    friend class TaskGroup;
    explicit Handle(std::shared_ptr<Entry> task) : task_(std::move(task)) {}
    std::shared_ptr<Entry> task_;
  };

  // Called on the task's executor once it has ended: with nothing, or with what it ended with (a
  // cancellation when it was stopped at one of its waits: tw::isCancellation tells).
  using Done = std::function<void(std::exception_ptr)>;

  TaskGroup() = default;
  ~TaskGroup() { stopAll(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // `work` is a Task<void>, or a callable that returns one (it is kept alive until the task ends,
  // with what it captured).
  template <class Work>
  Handle spawn(const Executor& executor, Work work, Done done = {}) {
    auto task = std::make_shared<Entry>(executor);
    {
      std::lock_guard lock(registry_->mutex);
      registry_->tasks.push_back(task);
    }
    auto begin = [task, registry = std::weak_ptr<Registry>(registry_), work = std::move(work),
                  done = std::move(done)]() mutable {
      auto ended = [task, registry, done = std::move(done)](std::exception_ptr error) {
        // Runs on the task's executor, so no stop can be emitted meanwhile.
        task->ended.store(true, std::memory_order_release);
        if (auto r = registry.lock()) {
          std::lock_guard lock(r->mutex);
          std::erase(r->tasks, task);
        }
        if (done) done(error);
      };
      asio::co_spawn(task->executor, std::move(work),
                     asio::bind_cancellation_slot(task->signal.slot(), std::move(ended)));
      begun(task);
    };
    asio::post(executor, std::move(begin));
    return Handle(task);
  }

  // Stops every task that has not ended. Tasks spawned afterwards are not affected.
  void stopAll() {
    std::vector<std::shared_ptr<Entry>> tasks;
    {
      std::lock_guard lock(registry_->mutex);
      tasks = std::exchange(registry_->tasks, {});
    }
    for (const auto& task : tasks) stop(task);
  }

  // The tasks spawned and neither ended nor stopped by stopAll.
  std::size_t size() const {
    std::lock_guard lock(registry_->mutex);
    return registry_->tasks.size();
  }

 private:
  struct Entry {
    explicit Entry(Executor ex) : executor(std::move(ex)) {}
    const Executor executor;
    // On `executor` only: the signal, whether the task has begun, and a stop that came before.
    asio::cancellation_signal signal;
    bool begun = false;
    bool stopRequested = false;
    std::atomic<bool> ended{false};
  };
  struct Registry {
    mutable std::mutex mutex;
    std::vector<std::shared_ptr<Entry>> tasks;
  };

  // Out of line: Qt's `emit` macro must not meet the signal's member of that name.
  static void stop(const std::shared_ptr<Entry>& task);
  // On the task's executor, right after its first steps.
  static void begun(const std::shared_ptr<Entry>& task);

  std::shared_ptr<Registry> registry_ = std::make_shared<Registry>();
};

}  // namespace tw
