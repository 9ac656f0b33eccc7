// The byte and extension tests behind ReadTextContent, for content.cpp and
// its tests; nothing else needs them.
#pragma once

#include <string_view>

namespace velk::content_internal {

// Whether a lower-case extension is one ReadTextContent refuses unopened.
bool isKnownBinaryExt(std::string_view ext);
// Whether any of the bytes is 0.
bool isBinary(std::string_view bytes);

}  // namespace velk::content_internal
