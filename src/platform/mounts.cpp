/*
 * Reads the Linux mount table and turns each mountinfo line into a Mount, decoding escaped paths
 * and packing device numbers; also sorts type names into pseudo and network.
 */
#include "platform/mounts.h"

#include <fstream>
#include <sstream>

namespace velk::mounts {
namespace {

// mountinfo escapes space, tab, newline and backslash as \ooo.
std::string unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\\' && s.size() - i >= 4 && s[i + 1] >= '0' && s[i + 1] <= '7' && s[i + 2] >= '0' &&
        s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      // Three octal digits make one byte: "\040" gives 4*8 = 32, a space, so "/mnt/my\040disk"
      // becomes "/mnt/my disk".
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') i++;
    size_t start = i;
    while (i < line.size() && line[i] != ' ') i++;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::vector<Mount> ParseMountInfo(std::string_view text) {
  std::vector<Mount> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::vector<std::string_view> f = fields(text.substr(pos, end - pos));
    // On a last line without a newline end is text.size(), so pos passes the end and the loop
    // stops.
    pos = end + 1;
    // id parent major:minor root mountpoint options [optional...] - fstype source superopts
    size_t dash = 0;
    // The first six fields are fixed, so the "-" that ends the optional fields is sought from
    // index 6; a line without it, or with nothing after it, is skipped.
    for (size_t i = 6; i < f.size(); i++)
      if (f[i] == "-") {
        dash = i;
        break;
      }
    if (dash == 0 || dash + 1 >= f.size()) continue;
    Mount m;
    // Field 4 is the mount point; the fields after the dash are the file system type and the
    // source.
    m.mountPoint = unescape(f[4]);
    m.fsType = std::string(f[dash + 1]);
    if (dash + 2 < f.size()) m.source = unescape(f[dash + 2]);
    std::string_view dev = f[2];
    size_t colon = dev.find(':');
    if (colon != std::string_view::npos) {
      try {
        // Major 8, minor 1 packs as (8 << 8) | 1 = 2049; a part that is not a number throws, and
        // the catch leaves deviceId 0.
        unsigned long long major = std::stoull(std::string(dev.substr(0, colon)));
        unsigned long long minor = std::stoull(std::string(dev.substr(colon + 1)));
        // The same packing as the C library's makedev().
        m.deviceId = ((major & 0xfffff000ULL) << 32) | ((major & 0xfffULL) << 8) |
                     ((minor & 0xffffff00ULL) << 12) | (minor & 0xffULL);
      } catch (...) {
      }
    }
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<Mount> Current() {
#ifdef _WIN32
  return {};
#else
  std::ifstream in("/proc/self/mountinfo");
  std::stringstream ss;
  ss << in.rdbuf();
  return ParseMountInfo(ss.str());
#endif
}

bool IsPseudoFs(std::string_view t) {
  static const char* kPseudo[] = {"proc",        "sysfs",   "devtmpfs",  "devpts",     "cgroup",
                                  "cgroup2",     "debugfs", "tracefs",   "securityfs", "pstore",
                                  "bpf",         "mqueue",  "hugetlbfs", "configfs",   "fusectl",
                                  "binfmt_misc", "autofs",  "efivarfs",  "rpc_pipefs", "nsfs"};
  // Matching is exact and case-sensitive, so each spelling needs its own entry, as "sshfs" and
  // "fuse.sshfs" do in the network list.
  for (const char* p : kPseudo)
    if (t == p) return true;
  return false;
}

bool IsNetworkFs(std::string_view t) {
  static const char* kNetwork[] = {"nfs",         "nfs4", "cifs", "smb3",      "smbfs",          "fuse.sshfs",
                                   "sshfs",       "9p",   "ceph", "glusterfs", "fuse.glusterfs", "davfs",
                                   "fuse.davfs2", "afs"};
  for (const char* p : kNetwork)
    if (t == p) return true;
  return false;
}

}  // namespace velk::mounts
