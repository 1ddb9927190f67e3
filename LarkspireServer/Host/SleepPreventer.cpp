/*
 * Keeps an idle-sleep lock in step with a saved on/off setting. The constructor and setEnabled
 * both end in apply(), which compares the setting with assertionID_ and acquires or releases only
 * where they differ, so at most one lock is held.
 */
#include "LarkspireServer/Host/SleepPreventer.hpp"

#include "LarkspireServer/Host/Logger.hpp"

namespace lark {

SleepPreventer::SleepPreventer(UserDefaults& defaults, std::shared_ptr<platform::IdleSleepInhibitor> inhibitor)
    : defaults_(defaults), inhibitor_(std::move(inhibitor)), isEnabled_(defaults.boolean(defaults_key::keepMacAwake)) {
  apply();
}

SleepPreventer::~SleepPreventer() {
  if (assertionID_) inhibitor_->release(*assertionID_);
}

void SleepPreventer::setEnabled(bool enabled) {
  if (enabled == isEnabled_.get()) return;
  isEnabled_.set(enabled);
  defaults_.set(defaults_key::keepMacAwake, enabled);
  apply();
}

void SleepPreventer::apply() {
  if (isEnabled_.get() && !assertionID_) {
    platform::IdleSleepInhibitor::Request request;
    request.who = applicationName;
    request.why = assertionName;
    platform::IdleSleepInhibitor::LockID lock = -1;
    int code = inhibitor_->acquire(request, lock);
    // assertionID_ is filled only on code 0, so after a failure the destructor has nothing to
    // release.
    if (code == 0)
      assertionID_ = lock;
    else
      Logger::app().error("Prevent sleep: assertion failed ({})", code);
  } else if (!isEnabled_.get() && assertionID_) {
    inhibitor_->release(*assertionID_);
    assertionID_.reset();
  }
}

}  // namespace lark
