#pragma once
#include <functional>
#include <map>
#include <memory>
#include <utility>

namespace tw {

// Removes its observer when destroyed.
class ObserverToken {
 public:
  ObserverToken() = default;
  explicit ObserverToken(std::function<void()> remove) : remove_(std::move(remove)) {}
  ObserverToken(ObserverToken&& o) noexcept : remove_(std::exchange(o.remove_, nullptr)) {}
  ObserverToken& operator=(ObserverToken&& o) noexcept {
    if (this != &o) {
      reset();
      remove_ = std::exchange(o.remove_, nullptr);
    }
    return *this;
  }
  ObserverToken(const ObserverToken&) = delete;
  ObserverToken& operator=(const ObserverToken&) = delete;
  ~ObserverToken() { reset(); }
  void reset() {
    if (auto r = std::exchange(remove_, nullptr)) r();
  }

 private:
  std::function<void()> remove_;
};

// A value on the main loop that tells its observers when it changes.
// Assigning a whole value notifies only when it differs from the current one; an in-place change
// (modify) notifies every time.
template <class T>
class Observable {
 public:
  using Observer = std::function<void(const T&)>;

  Observable() = default;
  explicit Observable(T initial) : value_(std::move(initial)) {}
  Observable(const Observable&) = delete;
  Observable& operator=(const Observable&) = delete;

  const T& get() const { return value_; }
  const T& operator*() const { return value_; }
  const T* operator->() const { return &value_; }

  void set(T value) {
    if (value == value_) return;
    value_ = std::move(value);
    notify();
  }

  // A whole-value assignment that notifies without comparing.
  void assign(T value) {
    value_ = std::move(value);
    notify();
  }

  template <class F>
  void modify(F&& change) {
    std::forward<F>(change)(value_);
    notify();
  }

  // Observing does not change the value, so a read-only view can be observed too.
  [[nodiscard]] ObserverToken observe(Observer observer) const {
    auto id = observers_->nextID++;
    observers_->entries.emplace(id, std::move(observer));
    return ObserverToken([weak = std::weak_ptr<Observers>(observers_), id] {
      if (auto o = weak.lock()) o->entries.erase(id);
    });
  }

 private:
  struct Observers {
    std::map<int, Observer> entries;
    int nextID = 0;
  };

  void notify() {
    // Observers may add or remove observers while being told.
    auto snapshot = observers_->entries;
    for (auto& [id, observer] : snapshot)
      if (observers_->entries.count(id)) observer(value_);
  }

  T value_{};
  std::shared_ptr<Observers> observers_ = std::make_shared<Observers>();
};

}  // namespace tw
