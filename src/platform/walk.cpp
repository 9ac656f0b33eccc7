/*
 * Builds a Listing by packing names into one NUL-separated buffer and sorts its items by byte
 * order.
 */
#include "platform/walk.h"

#include <algorithm>
#include <cstring>

namespace velk::fswalk {

void Listing::Add(std::string_view name, EntryKind kind) {
  items_.push_back({static_cast<uint32_t>(names_.size()), static_cast<uint32_t>(name.size()), kind});
  names_.append(name);
  names_.push_back('\0');
}

void Listing::SortByName() {
  const char* base = names_.data();
  std::sort(items_.begin(), items_.end(), [base](const Item& a, const Item& b) {
    // Compares the common prefix, and when that is equal the shorter name sorts first, so "ab"
    // precedes "abc".
    int c = std::memcmp(base + a.off, base + b.off, std::min(a.len, b.len));
    return c != 0 ? c < 0 : a.len < b.len;
  });
}

}  // namespace velk::fswalk
