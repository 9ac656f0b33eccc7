// Both path-cleaning flavours on arbitrary bytes, with the properties every
// caller relies on: cleaning is idempotent, leaves no trailing separator
// except at a root, and never turns a path without a volume into one with a
// volume (a relative path must not become a drive or share path).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/paths.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  using namespace velk::path;

  std::string w = win::Clean(in);
  check(!w.empty());
  check(win::Clean(w) == w);
  size_t vol = win::VolumeNameLen(w);
  if (w.size() > 1 && win::IsSeparator(w.back())) check(w.size() == vol + 1);
  if (win::VolumeNameLen(in) == 0) check(vol == 0);
  check(w.find('/') == std::string::npos);

  std::string p = posix::Clean(in);
  check(!p.empty());
  check(posix::Clean(p) == p);
  if (p.size() > 1) check(p.back() != '/');
  check(posix::IsAbs(p) == posix::IsAbs(in));

  (void)win::Base(in);
  (void)win::Dir(in);
  (void)posix::Base(in);
  (void)posix::Dir(in);
  return 0;
}
