/*
 * Holds the last device list and publishes it with the refresh state through observables. A
 * refresh awaits the listing function, then stores either the new list or the error text.
 */
#include "LarkspireServer/Catalog/DeviceStore.hpp"

#include "TidewellKit/Support/Error.hpp"

namespace lark {

DeviceStore::DeviceStore(Devicectl devicectl, Now now)
    : DeviceStore(ListDevices([devicectl = std::move(devicectl)] { return devicectl.listDevices(); }), std::move(now)) {
}

// An empty clock falls back to the system's, as calling an empty std::function throws.
DeviceStore::DeviceStore(ListDevices listDevices, Now now)
    : listDevices_(std::move(listDevices)), now_(now ? std::move(now) : Now(systemNow)) {}

tw::Task<std::vector<tw::DeviceInfo>> DeviceStore::refresh() {
  isRefreshing.set(true);
  std::optional<std::vector<tw::DeviceInfo>> listed;
  std::exception_ptr failure;
  try {
    listed = co_await listDevices_();
  } catch (...) {
    failure = std::current_exception();
  }
  if (listed) {
    devices.set(std::move(*listed));
    lastError.set(std::nullopt);
  } else {
    // A DevicectlError's text is its errorDescription.
    lastError.set(tw::describe(failure));
  }
  lastRefreshed.set(now_());
  // Cleared last, so observers of this flag find the outcome already stored.
  isRefreshing.set(false);
  co_return devices.get();
}

std::optional<tw::DeviceInfo> DeviceStore::device(const std::string& udid) const {
  for (const auto& d : devices.get())
    if (d.udid == udid) return d;
  return std::nullopt;
}

}  // namespace lark
