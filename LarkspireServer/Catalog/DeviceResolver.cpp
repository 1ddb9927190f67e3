/*
 * Turns a phone app's hello into a device of this Mac. The resolve path refreshes the device list,
 * reads the remembered mapping and lets a pure decision function pick one device or an ordered
 * candidate list with a reason. A device matched on the spot or picked by the user is written to
 * the mapping store, so the next hello from that installation takes the mapping branch without
 * matching again.
 */
#include "LarkspireServer/Catalog/DeviceResolver.hpp"

#include <algorithm>

namespace lark {

namespace {

bool contains(const std::vector<tw::DeviceInfo>& list, const tw::DeviceInfo& device) {
  return std::find(list.begin(), list.end(), device) != list.end();
}

tw::DeviceMapping mappingFor(const std::string& installationID, const tw::DeviceInfo& device) {
  return tw::DeviceMapping{
      .installationID = installationID, .udid = device.udid, .deviceName = device.name, .model = device.model};
}

}  // namespace

// Splits at the dots and joins the kept pieces again. An absent or empty version gives an empty
// string, so two absent versions compare equal.
std::string normalizedOSVersion(std::optional<std::string_view> version) {
  std::string_view text = version.value_or(std::string_view{});
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // The bound includes text.size(), so a trailing dot gets one last pass: for "18." start becomes
  // 3, the piece is empty and dropped, and the loop ends.
  while (start <= text.size()) {
    auto dot = text.find('.', start);
    auto end = dot == std::string_view::npos ? text.size() : dot;
    if (end > start) pieces.push_back(text.substr(start, end - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  while (pieces.size() > 1 && pieces.back() == "0") pieces.pop_back();
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i) out += '.';
    out += pieces[i];
  }
  return out;
}

DeviceResolver::DeviceResolver(DeviceStore& devices_, DeviceMappingStore& mappings_)
    : devices(devices_), mappings(mappings_) {}

// Reachability is false because the device is not in the list at hand; wiring and developer mode
// stay unset since a mapping does not record them.
tw::DeviceInfo DeviceResolver::deviceFromMapping(const tw::DeviceMapping& mapping) {
  return tw::DeviceInfo{.udid = mapping.udid,
                        .name = mapping.deviceName,
                        .model = mapping.model,
                        .isReachable = false,
                        .isWired = std::nullopt,
                        .isPaired = true,
                        .developerModeEnabled = std::nullopt};
}

DeviceResolver::Resolution DeviceResolver::decide(const std::vector<tw::DeviceInfo>& listed,
                                                  const std::optional<tw::DeviceMapping>& mapping,
                                                  const tw::Hello& hello) {
  // A mapping settles the matter even when its device is not listed. The listed entry is preferred
  // because it carries the current name and connection state.
  if (mapping) {
    auto it = std::find_if(listed.begin(), listed.end(), [&](const auto& d) { return d.udid == mapping->udid; });
    return Resolved{.device = it != listed.end() ? *it : deviceFromMapping(*mapping), .autoMatched = false};
  }

  std::vector<tw::DeviceInfo> sameModel;
  for (const auto& d : listed)
    if (d.model == hello.model) sameModel.push_back(d);

  const auto version = normalizedOSVersion(hello.osVersion);
  std::vector<tw::DeviceInfo> matches;
  for (const auto& d : sameModel)
    if (normalizedOSVersion(d.osVersion) == version) matches.push_back(d);

  // A Vision Pro's model identifier changes between generations; any Vision Pro will do.
  if (matches.empty() && tw::VisionPro::isModel(hello.model)) {
    // This pass ignores the OS version as well, and since matches is empty here no device can be
    // added twice.
    for (const auto& d : listed)
      if (tw::VisionPro::isModel(d.model)) matches.push_back(d);
  }

  // Exactly one match is taken; two equal phones are left to the user.
  if (matches.size() == 1) return Resolved{.device = matches.front(), .autoMatched = true};

  // Order: full matches, then the same model with another version, then the rest. For a hello of
  // model A on 18.1 with A/18.1.0, A/18.1, A/17 and B/18.1 listed, the first two lead, A/17
  // follows and B comes last. The contains checks keep Vision Pro matches from appearing twice.
  std::vector<tw::DeviceInfo> candidates = matches;
  for (const auto& d : sameModel)
    if (!contains(matches, d)) candidates.push_back(d);
  for (const auto& d : listed)
    if (d.model != hello.model && !contains(matches, d)) candidates.push_back(d);

  std::string reason;
  if (listed.empty())
    reason =
        "This Mac does not know any devices. Connect the device once with a cable and trust the Mac (a Vision Pro: "
        "pair it in Xcode's Devices window).";
  else if (matches.empty())
    reason = "No device with model " + hello.model + " and iOS " + hello.osVersion +
             " is known to this Mac. Pick yours, or connect it once with a cable.";
  else
    reason = std::to_string(matches.size()) + " devices with model " + hello.model + " and iOS " + hello.osVersion +
             " are known to this Mac. Pick yours.";
  return Candidates{.candidates = std::move(candidates), .reason = std::move(reason)};
}

tw::Task<DeviceResolver::Resolution> DeviceResolver::resolve(tw::Hello hello) {
  auto listed = co_await devices.refresh();
  // Read after the refresh, so a pick stored while this task was suspended is still honoured.
  auto mapping = mappings.mapping(hello.installationID);
  auto resolution = decide(listed, mapping, hello);
  // A result from a mapping is not stored again, so a remembered device keeps the name it was
  // saved with.
  if (auto* resolved = std::get_if<Resolved>(&resolution); resolved && resolved->autoMatched)
    remember(hello.installationID, resolved->device);
  co_return resolution;
}

tw::Task<std::optional<tw::DeviceInfo>> DeviceResolver::select(std::string udid, tw::Hello hello) {
  auto device = devices.device(udid);
  // The refresh runs the tool and takes time, so it is spent only on a UDID the current list
  // lacks.
  if (!device) {
    auto listed = co_await devices.refresh();
    auto it = std::find_if(listed.begin(), listed.end(), [&](const auto& d) { return d.udid == udid; });
    if (it != listed.end()) device = *it;
  }
  if (device) remember(hello.installationID, *device);
  co_return device;
}

std::optional<tw::DeviceInfo> DeviceResolver::deviceInfo(const std::string& installationID) const {
  auto mapping = mappings.mapping(installationID);
  if (!mapping) return std::nullopt;
  if (auto listed = devices.device(mapping->udid)) return listed;
  return deviceFromMapping(*mapping);
}

void DeviceResolver::remember(const std::string& installationID, const tw::DeviceInfo& device) {
  mappings.remember(mappingFor(installationID, device));
}

}  // namespace lark
