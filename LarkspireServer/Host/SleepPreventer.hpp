#pragma once
#include <functional>
#include <memory>
#include <optional>

#include "LarkspireServer/Host/UserDefaults.hpp"
#include "Platform/IdleSleepInhibitor.hpp"
#include "TidewellKit/Support/Observable.hpp"

namespace lark {

// The "Prevent sleep" setting: persisted under "KeepMacAwake" and, while on, one idle-sleep lock
// held. Main loop only.
class SleepPreventer {
 public:
  static constexpr const char* assertionName = "Larkspire is waiting for build requests";
  static constexpr const char* applicationName = "Larkspire";

  // Reads the setting (off when absent) without writing it back, then applies it once.
  SleepPreventer(UserDefaults& defaults, std::shared_ptr<platform::IdleSleepInhibitor> inhibitor);
  // Releases a held lock.
  ~SleepPreventer();
  SleepPreventer(const SleepPreventer&) = delete;
  SleepPreventer& operator=(const SleepPreventer&) = delete;

  bool isEnabled() const { return isEnabled_.get(); }
  // An equal value changes nothing and notifies nobody; a different one notifies, is saved and
  // applied.
  void setEnabled(bool enabled);
  [[nodiscard]] tw::ObserverToken observeEnabled(std::function<void(const bool&)> observer) {
    return isEnabled_.observe(std::move(observer));
  }

  // Brings the lock in line with the setting. A failed attempt is logged and not retried until
  // the setting is turned off and on again, or the next start.
  void apply();

  bool holdsAssertion() const { return assertionID_.has_value(); }

 private:
  UserDefaults& defaults_;
  std::shared_ptr<platform::IdleSleepInhibitor> inhibitor_;
  tw::Observable<bool> isEnabled_;
  std::optional<platform::IdleSleepInhibitor::LockID> assertionID_;
};

}  // namespace lark
