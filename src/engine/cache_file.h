// The index cache file: saves every record of an Index to one file and
// merges a saved file back. (Format not built yet.)
#pragma once

#include <cstdint>
#include <string>

#include "engine/index.h"
#include "platform/status.h"

namespace velk {

// Writes every record of `index` to `path`. Error value on failure.
Status SaveToFile(Index& index, const std::string& path);
// Reads `path` and merges its records into `index`; the number read.
Result<int64_t> LoadFromFile(Index& index, const std::string& path);

}  // namespace velk
