// Both path-cleaning flavours on arbitrary bytes, with the properties every
// caller relies on: cleaning is idempotent, leaves no trailing separator
// except at a root, and never turns a path without a volume into one with a
// volume (a relative path must not become a drive or share path).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_check.h"
#include "platform/paths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  using namespace velk::path;

  std::string w = win::Clean(in);
  CHECK(!w.empty());
  CHECK(win::Clean(w) == w);
  size_t vol = win::VolumeNameLen(w);
  if (w.size() > 1 && win::IsSeparator(w.back())) CHECK(w.size() == vol + 1);
  if (win::VolumeNameLen(in) == 0) {
    CHECK(vol == 0);
    // Nor a relative path into a rooted one.
    if (in.empty() || !win::IsSeparator(in[0])) CHECK(!win::IsSeparator(w[0]));
  }
  CHECK(win::IsAbs(w) == win::IsAbs(in));
  CHECK(w.find('/') == std::string::npos);

  std::string p = posix::Clean(in);
  CHECK(!p.empty());
  CHECK(posix::Clean(p) == p);
  if (p.size() > 1) CHECK(p.back() != '/');
  CHECK(posix::IsAbs(p) == posix::IsAbs(in));

  // What is built from parts is clean too.
  std::string_view a = std::string_view(in).substr(0, in.size() / 2),
                   b = std::string_view(in).substr(in.size() / 2);
  std::string wj = win::Join(a, b), pj = posix::Join(a, b);
  CHECK(wj.empty() ? a.empty() && b.empty() : win::Clean(wj) == wj);
  CHECK(pj.empty() ? a.empty() && b.empty() : posix::Clean(pj) == pj);
  std::string wd = win::Dir(in), pd = posix::Dir(in);
  CHECK(win::Clean(wd) == wd);
  CHECK(posix::Clean(pd) == pd);
  std::string wb = win::Base(in), pb = posix::Base(in);
  CHECK(!wb.empty() && (wb == "\\" || wb.find_first_of("\\/") == std::string::npos));
  CHECK(!pb.empty() && (pb == "/" || pb.find('/') == std::string::npos));
  return 0;
}
