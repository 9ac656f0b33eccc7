#include "platform/paths.h"

namespace velk::path {
namespace {

// Shared lexical cleaning. `sep` is what the result uses; `isSep` says what
// the input treats as a separator. `vol` is the volume prefix (kept apart).
// `changed` reports whether the cleaned tail differs from the input tail byte
// for byte (before separators are normalised in the volume).
template <typename IsSep>
std::string cleanTail(std::string_view path, char sep, IsSep isSep, bool& changed) {
  const size_t n = path.size();
  const bool rooted = n > 0 && isSep(path[0]);
  std::string out;
  out.reserve(n);
  // `changed` becomes true once a written byte differs from the input byte
  // at the same position, even if later backtracking hides it.
  changed = false;
  auto put = [&](char c) {
    if (!changed && (out.size() >= n || path[out.size()] != c)) changed = true;
    out.push_back(c);
  };
  size_t r = 0, dotdot = 0;
  if (rooted) {
    put(sep);
    r = dotdot = 1;
  }
  while (r < n) {
    if (isSep(path[r])) {
      r++;
    } else if (path[r] == '.' && (r + 1 == n || isSep(path[r + 1]))) {
      r++;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || isSep(path[r + 2]))) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && !isSep(out[w])) w--;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) put(sep);
        put('.');
        put('.');
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) put(sep);
      for (; r < n && !isSep(path[r]); r++) put(path[r]);
    }
  }
  if (out.empty()) put('.');
  return out;
}

std::string toBackslashes(std::string s) {
  for (char& c : s)
    if (c == '/') c = '\\';
  return s;
}

// Every element of `rest` (the text after a leading separator) is a name:
// not empty, not "." or "..", and no separator of either kind ends it.
bool elementsClean(std::string_view rest, char sep, char otherSep) {
  if (rest.empty()) return true;
  size_t start = 0;
  for (size_t i = 0; i <= rest.size(); i++) {
    if (i < rest.size() && rest[i] != sep) {
      if (rest[i] == otherSep) return false;
      continue;
    }
    const size_t len = i - start;
    if (len == 0) return false;
    if (rest[start] == '.' && (len == 1 || (len == 2 && rest[start + 1] == '.'))) return false;
    start = i + 1;
  }
  return true;
}

}  // namespace

namespace win {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

size_t VolumeNameLen(std::string_view p) {
  const size_t l = p.size();
  if (l < 2) return 0;
  char c = p[0];
  if (p[1] == ':' && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return 2;
  // UNC: two separators, a server name, one separator, a share name.
  if (l >= 5 && IsSeparator(p[0]) && IsSeparator(p[1]) && !IsSeparator(p[2]) && p[2] != '.') {
    for (size_t n = 3; n < l - 1; n++) {
      if (IsSeparator(p[n])) {
        n++;
        if (!IsSeparator(p[n])) {
          if (p[n] == '.') break;
          for (; n < l; n++)
            if (IsSeparator(p[n])) break;
          return n;
        }
        break;
      }
    }
  }
  return 0;
}

std::string Clean(std::string_view p) {
  const size_t volLen = VolumeNameLen(p);
  std::string_view tail = p.substr(volLen);
  if (tail.empty()) {
    if (volLen > 1 && IsSeparator(p[0]) && IsSeparator(p[1])) return toBackslashes(std::string(p));
    return std::string(p) + ".";
  }
  bool changed = false;
  std::string out = cleanTail(tail, '\\', IsSeparator, changed);
  if (volLen == 0 && changed) {
    // Keep a relative path from turning into a drive path ("a/../c:" must not
    // become "c:"), or into the NT object namespace ("\??\").
    for (char c : out) {
      if (IsSeparator(c)) break;
      if (c == ':') return ".\\" + out;
    }
    if (out.size() >= 3 && IsSeparator(out[0]) && out[1] == '?' && out[2] == '?') return "\\." + out;
  }
  return toBackslashes(std::string(p.substr(0, volLen)) + out);
}

bool KnownClean(std::string_view p) {
  const bool drive = p.size() >= 3 && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) &&
                     p[1] == ':' && p[2] == '\\';
  return drive && elementsClean(p.substr(3), '\\', '/');
}

std::string Join(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return Clean(b);
  if (b.empty()) return Clean(a);
  std::string joined(a);
  // A bare drive letter joined with a relative element stays relative to the
  // drive ("C:" + "x" = "C:x"), as on Windows.
  if (!(a.size() == 2 && a[1] == ':' && VolumeNameLen(a) == 2)) joined.push_back('\\');
  joined.append(b);
  return Clean(joined);
}

std::string Base(std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && IsSeparator(p.back())) p.remove_suffix(1);
  p = p.substr(VolumeNameLen(p));
  size_t i = p.size();
  while (i > 0 && !IsSeparator(p[i - 1])) i--;
  p = p.substr(i);
  if (p.empty()) return "\\";
  return std::string(p);
}

std::string Dir(std::string_view p) {
  size_t vol = VolumeNameLen(p);
  size_t i = p.size();
  while (i > vol && !IsSeparator(p[i - 1])) i--;
  // Cleaned together with the volume: the rest alone can read as a second
  // volume ("\\srv\share\\home\bob\x" is not under a share "\\home\bob").
  return Clean(p.substr(0, i));
}

bool IsAbs(std::string_view p) {
  size_t l = VolumeNameLen(p);
  if (l == 0) return false;
  if (l > 2) return true;  // UNC
  return p.size() > l && IsSeparator(p[l]);
}

}  // namespace win

namespace posix {

bool IsSeparator(char c) { return c == '/'; }

std::string Clean(std::string_view p) {
  if (p.empty()) return ".";
  bool changed = false;
  return cleanTail(p, '/', IsSeparator, changed);
}

bool KnownClean(std::string_view p) {
  return !p.empty() && p[0] == '/' && elementsClean(p.substr(1), '/', '/');
}

std::string Join(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return Clean(b);
  if (b.empty()) return Clean(a);
  std::string joined(a);
  joined.push_back('/');
  joined.append(b);
  return Clean(joined);
}

std::string Base(std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return "/";
  size_t i = p.rfind('/');
  return std::string(i == std::string_view::npos ? p : p.substr(i + 1));
}

std::string Dir(std::string_view p) {
  size_t i = p.rfind('/');
  return Clean(i == std::string_view::npos ? std::string_view() : p.substr(0, i + 1));
}

bool IsAbs(std::string_view p) { return !p.empty() && p[0] == '/'; }

}  // namespace posix

bool HasDotDot(std::string_view p) {
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = start;
    while (end < p.size() && !IsSeparator(p[end])) end++;
    if (p.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

const char* DefaultRoot() {
#ifdef _WIN32
  return "C:\\";
#else
  return "/";
#endif
}

}  // namespace velk::path
