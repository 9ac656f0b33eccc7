#include "engine/cache_file.h"

namespace velk {

Status SaveToFile(Index&, const std::string&) { return Status::Error("cache file not built yet"); }
Result<int64_t> LoadFromFile(Index&, const std::string&) {
  return Status::Error("cache file not built yet");
}

}  // namespace velk
