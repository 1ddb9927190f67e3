/*
 * Turns the JSON error object that devicectl reports into an exception, tolerating absent or oddly
 * shaped fields at each step. Decoding walks from the outermost error down through its underlying
 * ones and gathers texts and short names on the way, while code and domain come from the outermost
 * object alone. One helper words both the exception's what() and the later description, so the two
 * agree as long as the public fields are not changed.
 */
#include "LarkspireServer/Catalog/DevicectlError.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace lark {

using tw::json::Json;

namespace {

std::string describeError(const std::optional<std::int64_t>& code, const std::optional<std::string>& domain,
                          const std::vector<std::string>& messages) {
  if (!messages.empty()) return messages.front();
  return "devicectl failed (" + domain.value_or("unknown") + " " + (code ? std::to_string(*code) : "?") + ")";
}

// The text a user-information value wraps under "string"; other shapes carry none.
const std::string* wrappedString(const Json& userInfo, const char* key) {
  auto it = userInfo.find(key);
  if (it == userInfo.end() || !it->is_object()) return nullptr;
  auto s = it->find("string");
  if (s == it->end() || !s->is_string()) return nullptr;
  return &s->get_ref<const std::string&>();
}

std::optional<std::int64_t> integralCode(const Json& object) {
  auto it = object.find("code");
  if (it == object.end()) return std::nullopt;
  // This test has to come before the signed one, because is_number_integer() is also true for
  // unsigned numbers. Values above 2^63 - 1 would turn negative in the cast, so they count as no
  // code.
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_float()) {
    // A whole-valued float is accepted: 3.0 gives 3, while 3.5, NaN and the infinities give no
    // code.
    double d = it->get<double>();
    // 2^63 itself does not fit; the lower bound -2^63 does.
    if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
      return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

}  // namespace

// The base is initialised first, so describeError reads domain_ and messages_ before the member
// initialisers move them away.
DevicectlError::DevicectlError(std::optional<std::int64_t> code_, std::optional<std::string> domain_,
                               std::vector<std::string> messages_, std::vector<std::string> codeDescriptions_)
    : tw::Error(describeError(code_, domain_, messages_)),
      code(code_),
      domain(std::move(domain_)),
      messages(std::move(messages_)),
      codeDescriptions(std::move(codeDescriptions_)) {}

DevicectlError::DevicectlError(std::vector<std::string> messages_)
    : DevicectlError(std::nullopt, std::nullopt, std::move(messages_)) {}

std::optional<DevicectlError> DevicectlError::fromJSON(const Json* errorObject) {
  if (!errorObject || !errorObject->is_object()) return std::nullopt;
  static const Json empty = Json::object();
  // The outermost error and up to nine underlying ones.
  constexpr int maxDepth = 9;

  std::vector<std::string> messages;
  std::vector<std::string> codeDescriptions;
  const Json* current = errorObject;
  // Depth 0 is the outermost object, and the one at depth 9 is still read before the loop stops,
  // which makes ten.
  for (int depth = 0;; ++depth) {
    auto info = current->find("userInfo");
    // A level without a usable userInfo falls back to the shared empty object, so it adds no texts
    // and ends the chain.
    const Json& userInfo = (info != current->end() && info->is_object()) ? *info : empty;
    for (const char* key : {"NSLocalizedDescription", "NSLocalizedFailureReason", "NSLocalizedRecoverySuggestion"}) {
      const std::string* text = wrappedString(userInfo, key);
      if (text && std::find(messages.begin(), messages.end(), *text) == messages.end()) messages.push_back(*text);
    }
    if (const std::string* name = wrappedString(userInfo, "BSErrorCodeDescription")) codeDescriptions.push_back(*name);

    auto underlying = userInfo.find("NSUnderlyingError");
    if (underlying == userInfo.end() || !underlying->is_object()) break;
    auto next = underlying->find("error");
    if (next == underlying->end() || !next->is_object() || depth == maxDepth) break;
    current = &*next;
  }

  std::optional<std::string> domain;
  if (auto d = errorObject->find("domain"); d != errorObject->end() && d->is_string()) domain = d->get<std::string>();
  return DevicectlError(integralCode(*errorObject), std::move(domain), std::move(messages),
                        std::move(codeDescriptions));
}

std::string DevicectlError::errorDescription() const { return describeError(code, domain, messages); }

std::string DevicectlError::detail() const {
  if (!messages.empty()) {
    // Searching from the end favours the deepest error's text. {"A", "B", ""} gives "B"; {"A"} has
    // nothing that differs and falls through.
    for (auto it = messages.rbegin(); it != messages.rend(); ++it)
      if (!it->empty() && *it != messages.front()) return *it;
  }
  return errorDescription();
}

}  // namespace lark
