#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "TidewellKit/Support/Hash.hpp"
#include "TidewellKit/Support/Json.hpp"

namespace tw {

// A device as the Mac sees it through devicectl. Identified by udid in lists; equality compares
// every field.
struct DeviceInfo {
  std::string udid;
  std::string name;
  std::string model;  // the product type, e.g. "iPhone16,1"
  std::optional<std::string> marketingName;
  std::optional<std::string> osVersion;
  std::optional<std::string> deviceType;
  bool isReachable = false;
  std::optional<bool> isWired;
  bool isPaired = false;
  std::optional<bool> developerModeEnabled;  // absent when the tool does not say

  bool operator==(const DeviceInfo&) const = default;
};

// The remembered link between a phone app installation and a device known to the Mac.
struct DeviceMapping {
  std::string installationID;
  std::string udid;
  std::string deviceName;
  std::string model;

  bool operator==(const DeviceMapping&) const = default;
};

struct VisionPro {
  static constexpr std::string_view modelPrefix = "RealityDevice";
  // True when the model begins with the prefix, letter case included; false without a model.
  static bool isModel(std::optional<std::string_view> model) { return model && model->starts_with(modelPrefix); }
};

}  // namespace tw

template <>
struct tw::json::Record<tw::DeviceInfo> {
  using T = tw::DeviceInfo;
  static constexpr auto fields = std::make_tuple(
      field("udid", &T::udid), field("name", &T::name), field("model", &T::model),
      field("marketingName", &T::marketingName), field("osVersion", &T::osVersion), field("deviceType", &T::deviceType),
      field("isReachable", &T::isReachable), field("isWired", &T::isWired), field("isPaired", &T::isPaired),
      field("developerModeEnabled", &T::developerModeEnabled));
};

template <>
struct tw::json::Record<tw::DeviceMapping> {
  using T = tw::DeviceMapping;
  static constexpr auto fields = std::make_tuple(field("installationID", &T::installationID), field("udid", &T::udid),
                                                 field("deviceName", &T::deviceName), field("model", &T::model));
};

TW_STD_HASH(tw::DeviceInfo)
TW_STD_HASH(tw::DeviceMapping)
