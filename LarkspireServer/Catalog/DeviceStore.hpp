#pragma once
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "LarkspireServer/Catalog/Devicectl.hpp"
#include "TidewellKit/Models/DeviceInfo.hpp"
#include "TidewellKit/Support/Observable.hpp"
#include "TidewellKit/Support/Runtime.hpp"
#include "TidewellKit/Support/Types.hpp"

namespace lark {

// The devices devicectl last reported, for the menu-bar window and the resolver. Lives on the main
// loop: every call is made there, and its observers are told there. Nothing of it is saved.
class DeviceStore {
 public:
  using ListDevices = std::function<tw::Task<std::vector<tw::DeviceInfo>>()>;
  using Now = std::function<tw::Date()>;

  // Lists through `devicectl` (Devicectl::listDevices).
  explicit DeviceStore(Devicectl devicectl, Now now = systemNow);
  // Lists through any function (tests).
  explicit DeviceStore(ListDevices listDevices, Now now = systemNow);
  DeviceStore(const DeviceStore&) = delete;
  DeviceStore& operator=(const DeviceStore&) = delete;

  // Observers are told only of real changes.
  tw::Observable<std::vector<tw::DeviceInfo>> devices;  // of the last successful refresh, by name
  tw::Observable<bool> isRefreshing{false};
  tw::Observable<std::optional<std::string>> lastError;   // absent after a successful refresh
  tw::Observable<std::optional<tw::Date>> lastRefreshed;  // the end of the last refresh

  // Lists the devices again. Never fails: a failure becomes lastError and the old list stays.
  // Returns the devices as they stand when it ends. Overlapping refreshes each run the tool and
  // each store their own result.
  tw::Task<std::vector<tw::DeviceInfo>> refresh();

  // The first listed device with exactly this UDID (letter case counts). Does not refresh.
  std::optional<tw::DeviceInfo> device(const std::string& udid) const;

  static tw::Date systemNow() { return std::chrono::system_clock::now(); }

 private:
  ListDevices listDevices_;
  Now now_;
};

}  // namespace lark
