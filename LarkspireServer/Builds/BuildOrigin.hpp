#pragma once
#include <functional>
#include <string>
#include <optional>

namespace lark {

// Who asked for a build: the Mac itself (a test build) or a paired device, by its name.
class BuildOrigin {
 public:
  static BuildOrigin mac() { return BuildOrigin(); }
  static BuildOrigin device(std::string name) { return BuildOrigin(std::move(name)); }

  bool isMac() const { return !name_; }
  // The device's name; nothing for the Mac.
  const std::string* deviceName() const { return name_ ? &*name_ : nullptr; }
  // As the build log header shows it.
  std::string displayText() const { return name_ ? *name_ : "Mac (test build)"; }

  friend bool operator==(const BuildOrigin&, const BuildOrigin&) = default;

 private:
  BuildOrigin() = default;
  explicit BuildOrigin(std::string name) : name_(std::move(name)) {}
  std::optional<std::string> name_;
};

}  // namespace lark

template <>
struct std::hash<lark::BuildOrigin> {
  std::size_t operator()(const lark::BuildOrigin& o) const noexcept {
    // The case number first (0 mac, 1 device), then the device's name.
    if (o.isMac()) return std::hash<int>{}(0);
    return std::hash<int>{}(1) * 31 + std::hash<std::string>{}(*o.deviceName());
  }
};
