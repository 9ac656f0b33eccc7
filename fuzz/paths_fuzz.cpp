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
  if (win::VolumeNameLen(in) == 0) {
    check(vol == 0);
    // Nor a relative path into a rooted one.
    if (in.empty() || !win::IsSeparator(in[0])) check(!win::IsSeparator(w[0]));
  }
  check(win::IsAbs(w) == win::IsAbs(in));
  check(w.find('/') == std::string::npos);

  std::string p = posix::Clean(in);
  check(!p.empty());
  check(posix::Clean(p) == p);
  if (p.size() > 1) check(p.back() != '/');
  check(posix::IsAbs(p) == posix::IsAbs(in));

  // What is built from parts is clean too.
  std::string_view a = std::string_view(in).substr(0, in.size() / 2), b = std::string_view(in).substr(in.size() / 2);
  std::string wj = win::Join(a, b), pj = posix::Join(a, b);
  check(wj.empty() ? a.empty() && b.empty() : win::Clean(wj) == wj);
  check(pj.empty() ? a.empty() && b.empty() : posix::Clean(pj) == pj);
  std::string wd = win::Dir(in), pd = posix::Dir(in);
  check(win::Clean(wd) == wd);
  check(posix::Clean(pd) == pd);
  std::string wb = win::Base(in), pb = posix::Base(in);
  check(!wb.empty() && (wb == "\\" || wb.find_first_of("\\/") == std::string::npos));
  check(!pb.empty() && (pb == "/" || pb.find('/') == std::string::npos));
  return 0;
}
