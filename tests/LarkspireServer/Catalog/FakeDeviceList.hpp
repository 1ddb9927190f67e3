/*
 * Replays planned results for a device listing: next() either returns a device vector or throws
 * the planned error. The function built by lister() shares ownership of the fake, so a test can
 * add outcomes and read the call count while a store holds it.
 */
#pragma once
#include <deque>
#include <memory>
#include <variant>
#include <vector>

#include "LarkspireServer/Catalog/DeviceStore.hpp"
#include "LarkspireServer/Catalog/DevicectlError.hpp"

namespace larktest {

// Stands in for `devicectl list devices`: each call takes the next planned outcome (the last one
// repeats) and counts itself.
struct FakeDeviceList {
  using Outcome = std::variant<std::vector<tw::DeviceInfo>, lark::DevicectlError>;
  // Starts with one empty list, so front() in next() has an entry even when nothing was planned.
  // plan() appends behind it, so the first call still gets that empty list; always() replaces it.
  std::deque<Outcome> planned{std::vector<tw::DeviceInfo>{}};
  int calls = 0;

  void plan(Outcome outcome) { planned.push_back(std::move(outcome)); }
  void always(Outcome outcome) { planned = {std::move(outcome)}; }

  static tw::Task<std::vector<tw::DeviceInfo>> next(std::shared_ptr<FakeDeviceList> self) {
    ++self->calls;
    Outcome outcome = self->planned.front();
    if (self->planned.size() > 1) self->planned.pop_front();
    if (auto* error = std::get_if<lark::DevicectlError>(&outcome)) throw *error;
    co_return std::get<std::vector<tw::DeviceInfo>>(outcome);
  }

  static lark::DeviceStore::ListDevices lister(const std::shared_ptr<FakeDeviceList>& self) {
    return [self] { return next(self); };
  }
};

inline tw::DeviceInfo device(std::string udid, std::string name, std::string model,
                             std::optional<std::string> osVersion = std::nullopt) {
  return tw::DeviceInfo{.udid = std::move(udid),
                        .name = std::move(name),
                        .model = std::move(model),
                        .osVersion = std::move(osVersion),
                        .isReachable = true,
                        .isWired = true,
                        .isPaired = true};
}

}  // namespace larktest
