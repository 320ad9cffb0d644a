/*
 * Compares filter nodes by content, recursing through SearchFilter for nested ones. The order of
 * sub-filters counts, so two All nodes with the same filters in different order are unequal.
 */
#include "varuzova/search.h"

namespace varuzova::filter {

bool operator==(const All& a, const All& b) { return a.filters == b.filters; }
bool operator==(const Any& a, const Any& b) { return a.filters == b.filters; }
// Dereferences both boxes, so neither may be moved-from.
bool operator==(const Not& a, const Not& b) { return *a.filter == *b.filter; }
bool operator==(const HasUuid& a, const HasUuid& b) { return a.uuid == b.uuid; }
bool operator==(const TimestampBetween& a, const TimestampBetween& b) {
  return a.low == b.low && a.high == b.high;
}
bool operator==(const SourceContains& a, const SourceContains& b) { return a.text == b.text; }
bool operator==(const HasTag& a, const HasTag& b) { return a.tag == b.tag; }
bool operator==(const LevelBetween& a, const LevelBetween& b) {
  return a.low == b.low && a.high == b.high;
}

}  // namespace varuzova::filter
