#pragma once
#include <unicode/coll.h>

#include <memory>

namespace lark {

// A collator for the user's locale in which digits compare as numbers, at `strength`; the root
// locale's when the user's has none. Nothing when ICU gives no collator at all.
std::unique_ptr<icu::Collator> makeFinderCollator(icu::Collator::ECollationStrength strength);

}  // namespace lark
