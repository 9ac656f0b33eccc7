// The web page files compiled into the binary (index.html, app.js, app.css).
#pragma once

#include <string_view>

namespace velk {

// A read-only file tree rooted at the assets folder: "app.js" names
// assets/app.js.
class AssetsFS {
 public:
  // The file's bytes; false when the tree has no such file.
  bool Open(std::string_view name, std::string_view& data) const;
};

AssetsFS GetAssetsFS();

}  // namespace velk
