/*
 * Decides whether the running build may use its CloudKit container. The container identifier comes
 * from the bundle's information dictionary, the permitted ones from the entitlements built into
 * the program, which are parsed anew when asked for. configurationProblem compares the two and
 * returns a sentence for the user or nothing. Entitlements that cannot be read count as an empty
 * list, so they too end in that sentence.
 */
#include "LarkspireServer/Cloud/CloudKitConfig.hpp"

#include <plist/plist.h>

#include <algorithm>
#include <memory>

#include "BuildConfig.hpp"
#include "TidewellKit/Support/Types.hpp"

namespace lark {

namespace {

constexpr const char* containerKey = "TWCloudKitContainerID";
constexpr const char* servicesEntitlement = "com.apple.developer.icloud-services";
constexpr const char* containersEntitlement = "com.apple.developer.icloud-container-identifiers";

// Freeing the root frees its whole tree, so the root alone gets a handle; the nodes stringList
// looks up are borrowed from it.
struct PlistFree {
  void operator()(plist_t node) const { plist_free(node); }
};
using PlistHandle = std::unique_ptr<std::remove_pointer_t<plist_t>, PlistFree>;

// The entitlement's value when it is an array of strings only; else nothing.
std::optional<std::vector<std::string>> stringList(plist_t entitlements, const char* key) {
  plist_t node = plist_dict_get_item(entitlements, key);
  if (!node || plist_get_node_type(node) != PLIST_ARRAY) return std::nullopt;
  std::vector<std::string> values;
  for (uint32_t i = 0, n = plist_array_get_size(node); i < n; ++i) {
    plist_t item = plist_array_get_item(node, i);
    // One element of another type rejects the whole list, so a malformed entitlement grants
    // nothing rather than a part.
    if (!item || plist_get_node_type(item) != PLIST_STRING) return std::nullopt;
    uint64_t length = 0;
    // The text belongs to the node; copying it into values lets the result outlive the tree.
    const char* text = plist_get_string_ptr(item, &length);
    values.emplace_back(text ? text : "", text ? length : 0);
  }
  return values;
}

}  // namespace

CloudKitConfig::CloudKitConfig(const InfoDictionary& bundle) {
  auto it = bundle.find(containerKey);
  if (it != bundle.end()) containerID = std::string(tw::trimSpacesAndTabs(it->second));
}

std::optional<std::string> CloudKitConfig::configurationProblem() const {
  return configurationProblem(entitledContainers());
}

// A value that still starts with "$(", such as "$(CLOUDKIT_CONTAINER_ID)", is a build setting that
// was not substituted and counts as unset. The comparison with the entitled names is exact,
// including case.
std::optional<std::string> CloudKitConfig::configurationProblem(const std::vector<std::string>& entitled) const {
  if (containerID.empty() || containerID.starts_with("$("))
    return std::string("No CloudKit container is configured (CLOUDKIT_CONTAINER_ID in Config/Tidewell.xcconfig).");
  if (std::find(entitled.begin(), entitled.end(), containerID) != entitled.end()) return std::nullopt;
  return "This build is not signed with the iCloud (CloudKit) entitlement for " + containerID +
         ". Enable the iCloud capability and sign with your team.";
}

std::vector<std::string> CloudKitConfig::entitledContainers() { return entitledContainers(build_config::entitlements); }

std::vector<std::string> CloudKitConfig::entitledContainers(std::string_view plist) {
  plist_t root = nullptr;
  // The parser takes a 32-bit length; without this check the cast below would cut a larger size
  // short.
  if (plist.empty() || plist.size() > UINT32_MAX) return {};
  plist_from_memory(plist.data(), static_cast<uint32_t>(plist.size()), &root);
  // Owned right after parsing, so that the early returns below free the tree; unique_ptr does not
  // call the deleter for a null root.
  PlistHandle owner(root);
  if (!root || plist_get_node_type(root) != PLIST_DICT) return {};
  const auto services = stringList(root, servicesEntitlement).value_or(std::vector<std::string>{});
  const bool cloudKit = std::find(services.begin(), services.end(), "CloudKit") != services.end() ||
                        std::find(services.begin(), services.end(), "CloudKit-Anonymous") != services.end();
  if (!cloudKit) return {};
  return stringList(root, containersEntitlement).value_or(std::vector<std::string>{});
}

}  // namespace lark
