/*
 * Builds an ICU collator that follows the default locale and sorts embedded numbers by value,
 * falling back to the root locale.
 */
#include "LarkspireServer/Catalog/FinderCollator.hpp"

#include <unicode/locid.h>

#include <string_view>

namespace lark {

std::unique_ptr<icu::Collator> makeFinderCollator(icu::Collator::ECollationStrength strength) {
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale locale = icu::Locale::getDefault();
  // The C locale maps to en_US_POSIX, whose collation is a plain code-point order.
  if (std::string_view(locale.getName()) == "en_US_POSIX") locale = icu::Locale::getRoot();
  std::unique_ptr<icu::Collator> c(icu::Collator::createInstance(locale, status));
  if (U_FAILURE(status) || !c) {
    // ICU calls return at once when status already holds a failure, so it must be cleared before
    // the second attempt.
    status = U_ZERO_ERROR;
    c.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !c) return nullptr;
  }
  c->setStrength(strength);
  // With this on, "file 9" sorts before "file 10".
  c->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
  return c;
}

}  // namespace lark
