/*
 * Builds reproducible synthetic file-system listings and text files for benchmarks. The
 * CorpusGenerator constructor plans a folder tree and per-folder file counts from a seed and keeps
 * them in a Plan. Generate walks that plan depth-first and streams Entry batches to a sink,
 * drawing file names, sizes and times from its own random stream. Marker words with fixed counts
 * are attached to chosen file ordinals (names) or inserted into chosen files' text
 * (WriteContentFiles). LoadPathList reads an existing tab-separated listing into the same Entry
 * batches, and every generator draws from an Rng seeded per named stream, so one seed always
 * reproduces one output.
 */
#include "support/corpus.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "platform/unicode.h"

namespace velk::bench {

// Name markers are appended to file stems in Generate; the second field is how many files get the
// word, capped in total at one in twenty main files.
const Marker kNameMarkers[4] = {{"kwyjibo", 1}, {"snorkack", 10}, {"frabjous", 100}, {"bandersnatch", 1000}};
// Content markers are inserted as lines into files written by WriteContentFiles. The first four
// are planted independently; the last two share their 300 files through the pairing logic in
// WriteContentFiles rather than the per-marker loop.
const Marker kContentMarkers[6] = {{"xylofrond", 1},    {"brambleqix", 10},   {"quorvanta", 100},
                                   {"zentharic", 1000}, {"fernwhistle", 300}, {"copperlynx", 300}};

namespace {

constexpr int64_t kStart = 1420070400;  // 2015-01-01
constexpr int64_t kEnd = 1735689600;    // 2025-01-01
// Folders at this depth or deeper get zero fertility, so the random tree never grows past one
// level below it.
constexpr int kMaxDepth = 12;

// xoshiro256**, seeded through splitmix64: fast and the same everywhere.
class Rng {
 public:
  // Each of the four state words is one splitmix64 output of a running counter, so even a zero
  // seed yields a non-zero state.
  explicit Rng(uint64_t seed) {
    for (auto& s : s_) {
      seed += 0x9e3779b97f4a7c15ULL;
      uint64_t z = seed;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      s = z ^ (z >> 31);
    }
  }
  uint64_t Next() {
    uint64_t r = rotl(s_[1] * 5, 7) * 9, t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return r;
  }
  // Keeps the top 53 bits and scales by 2^-53, giving a double in [0, 1) with every value evenly
  // spaced.
  double Uniform() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }
  // Truncates Uniform()*n, so the result lies in [0, n); with n == 0 it returns 0, and callers
  // must not index with it then.
  size_t Below(size_t n) { return static_cast<size_t>(Uniform() * static_cast<double>(n)); }
  // Box-Muller transform; u is taken as 1 - Uniform() so it lies in (0, 1] and log(u) never sees
  // zero.
  double Gauss() {
    double u = 1.0 - Uniform(), v = Uniform();
    return std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * v);
  }
  // Median times e^(sigma*Z), so half the draws fall below median and sigma sets the spread on a
  // log scale; for example, median 3000 and sigma 1.5 gives about 670 to 13400 for one standard
  // deviation either way.
  double LogNormal(double median, double sigma) { return median * std::exp(Gauss() * sigma); }
  template <typename T, size_t N>
  const T& Pick(const T (&a)[N]) {
    return a[Below(N)];
  }
  template <typename T>
  const T& Pick(const std::vector<T>& a) {
    return a[Below(a.size())];
  }

 private:
  static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  uint64_t s_[4];
};

// Mixes each byte of the stream name into the seed with an xor-then-multiply hash, so "tree",
// "files" and other streams get unrelated sequences from one seed and changing one stream's draws
// leaves the others unchanged.
uint64_t streamSeed(uint64_t seed, std::string_view stream) {
  uint64_t h = seed * 0x100000001b3ULL;
  for (char c : stream) h = (h ^ static_cast<uint8_t>(c)) * 0x100000001b3ULL;
  return h;
}

const char* const kWords[] = {
    "report",    "budget",    "invoice",  "project",   "alpha",      "beta",      "gamma",   "delta",
    "final",     "draft",     "notes",    "meeting",   "summary",    "plan",      "design",  "spec",
    "client",    "server",    "data",     "backup",    "archive",    "photo",     "image",   "music",
    "video",     "track",     "album",    "cover",     "screen",     "shot",      "setup",   "install",
    "update",    "patch",     "release",  "build",     "debug",      "test",      "sample",  "example",
    "demo",      "template",  "config",   "settings",  "profile",    "user",      "account", "admin",
    "system",    "network",   "driver",   "kernel",    "module",     "plugin",    "theme",   "font",
    "icon",      "asset",     "resource", "cache",     "index",      "table",     "chart",   "graph",
    "map",       "route",     "model",    "view",      "controller", "service",   "handler", "manager",
    "parser",    "reader",    "writer",   "logger",    "stream",     "buffer",    "queue",   "worker",
    "task",      "job",       "event",    "message",   "packet",     "socket",    "thread",  "process",
    "memory",    "file",      "folder",   "path",      "name",       "value",     "key",     "token",
    "query",     "result",    "search",   "filter",    "sort",       "page",      "list",    "item",
    "record",    "entry",     "order",    "customer",  "product",    "price",     "sales",   "market",
    "finance",   "tax",       "payroll",  "salary",    "contract",   "letter",    "resume",  "travel",
    "trip",      "holiday",   "vacation", "wedding",   "birthday",   "party",     "family",  "friends",
    "school",    "homework",  "lecture",  "course",    "exam",       "thesis",    "paper",   "article",
    "book",      "chapter",   "story",    "poem",      "recipe",     "garden",    "house",   "car",
    "bike",      "game",      "level",    "score",     "player",     "save",      "world",   "city",
    "river",     "mountain",  "lake",     "forest",    "beach",      "summer",    "winter",  "spring",
    "autumn",    "morning",   "evening",  "night",     "old",        "new",       "misc",    "stuff",
    "important", "personal",  "work",     "home",      "shared",     "public",    "private", "local",
    "remote",    "online",    "offline",  "mobile",    "desktop",    "laptop",    "tablet",  "phone",
    "camera",    "scanner",   "printer",  "copy",      "version",    "history",   "log",     "error",
    "warning",   "info",      "status",   "monitor",   "audit",      "security",  "license", "readme",
    "changelog", "manual",    "guide",    "tutorial",  "howto",      "faq",       "help",    "support",
    "contact",   "blue",      "red",      "green",     "orange",     "silver",    "golden",  "black",
    "white",     "quick",     "lazy",     "brown",     "fox",        "stone",     "cloud",   "storm",
    "light",     "shadow",    "north",    "south",     "east",       "west",      "first",   "second",
    "third",     "review",    "proposal", "agenda",    "minutes",    "quarterly", "annual",  "monthly",
    "weekly",    "daily",     "sketch",   "mockup",    "wireframe",  "logo",      "banner",  "poster",
    "flyer",     "brochure",  "catalog",  "inventory", "stock",      "supplier",  "vendor",  "shipping",
    "receipt",   "statement", "bank",     "loan",      "mortgage",   "insurance", "medical", "health",
    "fitness",   "diet",      "workout",  "running",   "cycling",    "hiking",    "camping", "fishing",
    "cooking",   "baking",    "coffee",   "tea",       "wine",       "pizza",     "pasta"};
// Non-ASCII words give names with accented Latin, Greek, CJK, Hangul and Cyrillic text; decorate
// and folderName use them rarely.
const char* const kNonAscii[] = {"café",     "résumé", "naïve",  "Ångström",  "Zürich",    "São Paulo",
                                 "Kraków",   "Málaga", "Łódź",   "Straße",    "Übersicht", "façade",
                                 "jalapeño", "Dvořák", "Møller", "Αθήνα",     "λόγος",     "φωτογραφίες",
                                 "μουσική",  "文档",   "照片",   "报告",      "音楽",      "写真",
                                 "東京",     "資料",   "사진",   "документы", "фото"};
const char* const kEmoji[] = {"📁", "🎵", "🚀", "😀", "✅", "🔥"};
const char* const kPunct[] = {"(1)", "(2)",   "(copy)", "[draft]", "[old]", "!",      "#3", "+", "~",
                              "=",   "@home", "$data",  "{new}",   ";v2",   ",final", "++", "&", "100%"};
const char* const kVendors[] = {"Acme",      "Contoso",  "Fabrikam", "Northwind", "Globex",
                                "Initech",   "Umbrella", "Tailspin", "Wingtip",   "Litware",
                                "Proseware", "Adatum",   "Vandelay", "Hooli"};
const char* const kProducts[] = {"Studio",  "Office", "Player",  "Editor", "Tools", "Suite",
                                 "Manager", "Reader", "Browser", "Sync",   "Cloud", "Drive",
                                 "Backup",  "Viewer", "SDK",     "Runtime"};
const char* const kStructSrc[] = {
    "src",    "include",  "lib",       "tests",  "test",      "build",      "bin",      "obj",
    "Debug",  "Release",  "x64",       "cmake",  "scripts",   "docs",       "examples", "third_party",
    "vendor", "assets",   "resources", "utils",  "core",      "net",        "io",       "ui",
    "common", "internal", "api",       "models", "views",     "components", "services", "platform",
    "config", "tools",    "fixtures",  "proto",  "generated", "python",     "web",      "server"};
const char* const kStructProgram[] = {"bin",      "lib",     "plugins",     "resources", "locales", "en-US",
                                      "de-DE",    "x64",     "x86",         "share",     "data",    "skins",
                                      "themes",   "modules", "drivers",     "tools",     "help",    "doc",
                                      "licenses", "runtime", "translations"};
const char* const kStructSystem[] = {
    "System32", "drivers", "DriverStore", "FileRepository", "en-US",     "Boot",  "Fonts",
    "INF",      "Logs",    "Panther",     "Prefetch",       "Resources", "Setup", "SystemApps",
    "Speech",   "Tasks",   "IME",         "Help",           "Media",     "Web",   "config"};
const char* const kStructAppData[] = {
    "Cache",          "Code Cache",      "GPUCache",  "Local Storage", "leveldb",    "IndexedDB",
    "Service Worker", "Crashpad",        "User Data", "Default",       "Extensions", "Packages",
    "Google",         "Mozilla",         "Microsoft", "Programs",      "Settings",   "Logs",
    "databases",      "Session Storage", "Profile 1", "shader-cache"};

// Folder kinds index kExtByKind, kKindFiles and kFertility; kKinds is the count and must stay last
// so those arrays keep one row per kind.
enum Kind {
  kRoot,
  kUser,
  kDocs,
  kPhotos,
  kMusic,
  kVideo,
  kSrc,
  kWeb,
  kSystem,
  kProgram,
  kAppData,
  kLogs,
  kDownloads,
  kGames,
  kGeneric,
  kArchive,
  kKinds
};

// One weighted extension choice; an empty ext means a file with no extension, and w is its share
// of the row's total weight.
struct ExtWeight {
  const char* ext;
  int w;
};
// Rows must follow the Kind order exactly, since Generate indexes this array by a folder's kind.
const std::vector<ExtWeight> kExtByKind[kKinds] = {
    /*root*/ {{"sys", 3}, {"txt", 2}, {"log", 1}, {"", 1}, {"ini", 1}},
    /*user*/
    {{"txt", 20},
     {"jpg", 10},
     {"png", 8},
     {"pdf", 8},
     {"zip", 5},
     {"json", 5},
     {"log", 5},
     {"md", 4},
     {"html", 3},
     {"js", 4},
     {"py", 3},
     {"exe", 3},
     {"dll", 3},
     {"mp3", 4},
     {"", 6},
     {"tmp", 2},
     {"bak", 2},
     {"docx", 3},
     {"xml", 2}},
    /*docs*/
    {{"pdf", 20},
     {"docx", 12},
     {"txt", 15},
     {"md", 6},
     {"xlsx", 6},
     {"pptx", 3},
     {"jpg", 5},
     {"png", 5},
     {"zip", 3},
     {"csv", 4},
     {"html", 2},
     {"odt", 1},
     {"", 1},
     {"log", 1},
     {"json", 1}},
    /*photos*/ {{"jpg", 75}, {"png", 10}, {"heic", 5}, {"mp4", 4}, {"gif", 2}, {"cr2", 2}, {"json", 1}},
    /*music*/ {{"mp3", 80}, {"flac", 5}, {"m4a", 5}, {"jpg", 5}, {"txt", 1}, {"m3u", 2}, {"log", 1}},
    /*video*/ {{"mp4", 60}, {"mkv", 15}, {"avi", 5}, {"srt", 10}, {"jpg", 5}, {"nfo", 3}, {"txt", 2}},
    /*src*/ {{"c", 12}, {"cpp", 14}, {"h", 18},  {"hpp", 4}, {"py", 12},   {"js", 8},
             {"ts", 4}, {"json", 4}, {"md", 3},  {"txt", 3}, {"cmake", 2}, {"", 4},
             {"o", 4},  {"html", 1}, {"css", 1}, {"yml", 2}, {"sh", 2},    {"java", 3},
             {"go", 2}, {"rs", 2},   {"log", 1}, {"xml", 1}},
    /*web*/
    {{"js", 35},
     {"css", 12},
     {"html", 12},
     {"json", 8},
     {"png", 10},
     {"svg", 6},
     {"jpg", 5},
     {"map", 6},
     {"ts", 4},
     {"woff2", 2},
     {"txt", 1},
     {"md", 1}},
    /*system*/
    {{"dll", 45},
     {"exe", 10},
     {"sys", 6},
     {"mui", 10},
     {"dat", 3},
     {"ini", 3},
     {"log", 3},
     {"xml", 4},
     {"cat", 3},
     {"manifest", 3},
     {"inf", 3},
     {"", 1},
     {"txt", 1}},
    /*program*/
    {{"dll", 20},
     {"exe", 8},
     {"json", 6},
     {"xml", 6},
     {"png", 8},
     {"ico", 3},
     {"pak", 4},
     {"dat", 5},
     {"txt", 3},
     {"html", 2},
     {"js", 5},
     {"css", 2},
     {"cfg", 2},
     {"", 2},
     {"pdf", 1}},
    /*appdata*/
    {{"", 20},
     {"json", 10},
     {"log", 10},
     {"db", 8},
     {"tmp", 8},
     {"sqlite", 4},
     {"ldb", 5},
     {"js", 5},
     {"png", 5},
     {"jpg", 4},
     {"dat", 6},
     {"ini", 3},
     {"xml", 3},
     {"txt", 3}},
    /*logs*/ {{"log", 70}, {"txt", 10}, {"gz", 10}, {"json", 5}, {"zip", 3}, {"", 2}},
    /*downloads*/
    {{"zip", 15},
     {"exe", 12},
     {"pdf", 20},
     {"jpg", 10},
     {"png", 8},
     {"mp3", 5},
     {"msi", 5},
     {"iso", 2},
     {"docx", 5},
     {"txt", 5},
     {"7z", 3},
     {"gz", 3},
     {"mp4", 4},
     {"", 1}},
    /*games*/
    {{"pak", 20},
     {"dll", 10},
     {"exe", 3},
     {"dat", 15},
     {"png", 10},
     {"ogg", 10},
     {"wav", 5},
     {"json", 5},
     {"ini", 5},
     {"cfg", 5},
     {"lua", 5},
     {"txt", 2},
     {"", 5}},
    /*generic*/ {{"txt", 20}, {"jpg", 10}, {"png", 8},  {"pdf", 8},  {"zip", 5}, {"json", 5},
                 {"log", 5},  {"md", 4},   {"html", 3}, {"css", 2},  {"js", 4},  {"py", 3},
                 {"c", 2},    {"cpp", 2},  {"h", 2},    {"exe", 3},  {"dll", 3}, {"mp3", 4},
                 {"", 6},     {"tmp", 2},  {"bak", 2},  {"docx", 3}, {"xml", 2}},
    /*archive*/
    {{"zip", 30},
     {"7z", 10},
     {"gz", 10},
     {"pdf", 10},
     {"jpg", 10},
     {"docx", 5},
     {"txt", 5},
     {"bak", 5},
     {"iso", 2},
     {"", 2},
     {"mp3", 3},
     {"png", 3}},
};
// (probability a folder holds no files, median files, sigma)
const double kKindFiles[kKinds][3] = {{0, 3, 0.5},     {0.3, 3, 1.0},   {0.15, 6, 1.3}, {0.05, 30, 1.3},
                                      {0.1, 10, 0.7},  {0.2, 4, 1.2},   {0.12, 6, 1.2}, {0.12, 7, 1.3},
                                      {0.1, 12, 1.6},  {0.2, 8, 1.6},   {0.25, 5, 1.8}, {0.1, 10, 1.4},
                                      {0.05, 25, 1.2}, {0.15, 10, 1.5}, {0.25, 4, 1.4}, {0.15, 6, 1.5}};
// Base fertility per kind, scaling how likely a folder is to get child folders; the root's zero is
// never read because the root is never added through the loop.
const double kFertility[kKinds] = {0,   1.5, 1.0, 0.7, 1.2, 0.5, 1.3, 1.2,
                                   1.3, 1.3, 1.5, 0.3, 0.4, 1.0, 1.0, 0.8};
// Kinds drawn for folders under the root or a user folder, or when a folder breaks from its
// parent's kind; weights below line up by index and sum to 96, so generic is picked about 21% of
// the time.
const Kind kRandomKinds[] = {kDocs,    kPhotos,    kMusic,   kSrc,  kWeb,   kAppData, kGeneric,
                             kArchive, kDownloads, kProgram, kLogs, kVideo, kGames};
const int kRandomKindW[] = {14, 8, 3, 14, 6, 10, 20, 5, 2, 6, 4, 2, 2};

// ASCII-only case changes: bytes outside a-z, including UTF-8 sequences, are left untouched.
std::string capitalize(std::string w) {
  if (!w.empty() && w[0] >= 'a' && w[0] <= 'z') w[0] = static_cast<char>(w[0] - 32);
  return w;
}
std::string upper(std::string w) {
  for (char& c : w)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return w;
}

std::string hexs(Rng& r, int n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < n; i++) s += d[r.Below(16)];
  return s;
}

// Picks a uniform time between kStart and kEnd and formats it in UTC. Style 0 is year-month-day
// with dashes, 1 the same packed, 2 packed with a time of day, 3 day.month.year, 4 year-month, and
// any other value year only; -1 picks one of the six at random.
std::string dateStr(Rng& r, int style = -1) {
  time_t t = static_cast<time_t>(kStart + static_cast<int64_t>(r.Uniform() * (kEnd - kStart)));
  struct tm tm;
  gmtime_r(&t, &tm);
  if (style < 0) style = static_cast<int>(r.Below(6));
  char buf[40];
  int y = tm.tm_year + 1900, mo = tm.tm_mon + 1, d = tm.tm_mday;
  switch (style) {
    case 0:
      std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, mo, d);
      break;
    case 1:
      std::snprintf(buf, sizeof buf, "%04d%02d%02d", y, mo, d);
      break;
    case 2:
      std::snprintf(buf, sizeof buf, "%04d%02d%02d_%02d%02d%02d", y, mo, d, tm.tm_hour, tm.tm_min, tm.tm_sec);
      break;
    case 3:
      std::snprintf(buf, sizeof buf, "%02d.%02d.%04d", d, mo, y);
      break;
    case 4:
      std::snprintf(buf, sizeof buf, "%04d-%02d", y, mo);
      break;
    default:
      std::snprintf(buf, sizeof buf, "%04d", y);
      break;
  }
  return buf;
}

// Five shapes with fixed odds: 40% a.b.c, 20% va.b, 15% a.b, 15% four parts with a build number
// below 9000, and 10% underscore-separated.
std::string versionStr(Rng& r) {
  double x = r.Uniform();
  int a = static_cast<int>(r.Below(12)), b = static_cast<int>(r.Below(20)), c = static_cast<int>(r.Below(40));
  char buf[48];
  if (x < 0.4)
    std::snprintf(buf, sizeof buf, "%d.%d.%d", a, b, c);
  else if (x < 0.6)
    std::snprintf(buf, sizeof buf, "v%d.%d", a, b);
  else if (x < 0.75)
    std::snprintf(buf, sizeof buf, "%d.%d", a, b);
  else if (x < 0.9)
    std::snprintf(buf, sizeof buf, "%d.%d.%d.%d", a, b, c, static_cast<int>(r.Below(9000)));
  else
    std::snprintf(buf, sizeof buf, "%d_%d_%d", a, b, c);
  return buf;
}

// Joins lo to hi random words (inclusive) in one of eight styles: 22% capitalized with spaces, 20%
// snake case, 14% hyphens, 12% camel case, 12% Pascal case, 12% lowercase with spaces, 5% run
// together, 3% upper snake case.
std::string wordsName(Rng& r, int lo = 1, int hi = 3) {
  int n = lo + static_cast<int>(r.Below(hi - lo + 1));
  std::vector<std::string> ws;
  for (int i = 0; i < n; i++) ws.push_back(r.Pick(kWords));
  double x = r.Uniform();
  // firstPlain leaves the first word untouched so the capitalize style yields camel case such as
  // "budgetReport".
  auto join = [&](const char* sep, std::string (*f)(std::string), bool firstPlain = false) {
    std::string s;
    for (size_t i = 0; i < ws.size(); i++) {
      if (i) s += sep;
      s += (firstPlain && i == 0) ? ws[i] : f(ws[i]);
    }
    return s;
  };
  auto same = [](std::string w) { return w; };
  if (x < 0.22) return join(" ", capitalize);
  if (x < 0.42) return join("_", same);
  if (x < 0.56) return join("-", same);
  if (x < 0.68) return join("", capitalize, true);
  if (x < 0.80) return join("", capitalize);
  if (x < 0.92) return join(" ", same);
  if (x < 0.97) return join("", same);
  return upper(join("_", same));
}

// Adds realistic noise to about 8.7% of names; a draw of 0.087 or more returns the name unchanged,
// so about 91.3% pass through as they came.
std::string decorate(Rng& r, std::string name) {
  double x = r.Uniform();
  if (x < 0.020) {
    std::string w = r.Pick(kNonAscii);
    switch (r.Below(4)) {
      case 0:
        return w;
      case 1:
        return name + " " + w;
      case 2:
        return w + "_" + name;
      default:
        return w + " " + dateStr(r, 5);
    }
  }
  // Only 0.15% of names get an emoji: 0.1% after the name, 0.05% before it.
  if (x < 0.0215) return x < 0.0205 ? name + " " + r.Pick(kEmoji) : std::string(r.Pick(kEmoji)) + " " + name;
  if (x < 0.040) return name + (r.Uniform() < 0.5 ? " " : "") + r.Pick(kPunct);
  if (x < 0.055) {
    const char* s[] = {" (1)", " (2)", " (3)", " - Copy", "_old", "_bak", " copy"};
    return name + r.Pick(s);
  }
  if (x < 0.060) return "Copy of " + name;
  if (x < 0.075) return name + (r.Uniform() < 0.5 ? " " : "_") + dateStr(r);
  if (x < 0.085) return name + "-" + versionStr(r);
  // The last 0.2% replace the name with three to six multi-word phrases, producing very long names
  // that cleanName later cuts to 200 bytes.
  if (x < 0.087) {
    std::string s;
    for (int i = 0, n = 3 + static_cast<int>(r.Below(4)); i < n; i++)
      s += (i ? " " : "") + wordsName(r, 3, 4);
    return s;
  }
  return name;
}

// Shared case choice for all words: 45% Pascal case, 30% camel case, 25% snake case.
std::string camelIdent(Rng& r) {
  int n = 1 + static_cast<int>(r.Below(3));
  std::vector<std::string> ws;
  for (int i = 0; i < n; i++) ws.push_back(r.Pick(kWords));
  double x = r.Uniform();
  std::string s;
  for (size_t i = 0; i < ws.size(); i++) {
    if (x < 0.45)
      s += capitalize(ws[i]);
    else if (x < 0.75)
      s += i ? capitalize(ws[i]) : ws[i];
    else
      s += (i ? "_" : "") + ws[i];
  }
  return s;
}

// One draw x picks the naming style per kind; source, program, system and app-data kinds mix
// structural folder names with generated ones, photo and log folders lean on dates, and every
// other kind, including user and generic, falls to the default case.
std::string folderName(Rng& r, Kind kind) {
  double x = r.Uniform();
  switch (kind) {
    case kSrc:
      if (x < 0.45) return r.Pick(kStructSrc);
      if (x < 0.7) return camelIdent(r);
      if (x < 0.9) return std::string(r.Pick(kWords)) + "-" + r.Pick(kWords);
      return decorate(r, wordsName(r));
    case kWeb:
      if (x < 0.6) return r.Pick(kStructSrc);
      return camelIdent(r);
    case kProgram:
      if (x < 0.45) return r.Pick(kStructProgram);
      if (x < 0.75) return std::string(r.Pick(kVendors)) + " " + r.Pick(kProducts);
      if (x < 0.85) return versionStr(r);
      return camelIdent(r);
    case kSystem:
      if (x < 0.4) return r.Pick(kStructSystem);
      // Builds component-store style names: a prefix, an upper-cased identifier, 16 hex digits and
      // a version, each joined by underscores.
      if (x < 0.75) return "amd64_" + upper(camelIdent(r)) + "_" + hexs(r, 16) + "_" + versionStr(r);
      return camelIdent(r);
    case kAppData:
      if (x < 0.35) return r.Pick(kStructAppData);
      // Hex names of 8, 16 or 24 digits.
      if (x < 0.55) return hexs(r, 8 + 8 * static_cast<int>(r.Below(3)));
      if (x < 0.75) return std::string(r.Pick(kVendors)) + " " + r.Pick(kProducts);
      return decorate(r, wordsName(r, 1, 2));
    case kPhotos:
      if (x < 0.3) return dateStr(r, x < 0.1 ? 0 : 4);
      if (x < 0.5) return dateStr(r, 4) + " " + decorate(r, wordsName(r, 1, 2));
      if (x < 0.6) return std::string(r.Pick(kNonAscii)) + " " + dateStr(r, 5);
      return decorate(r, wordsName(r));
    case kMusic:
      // Appends a year from 1970 to 2024 in parentheses.
      if (x < 0.8) return decorate(r, wordsName(r, 1, 3)) + " (" + std::to_string(1970 + r.Below(55)) + ")";
      return decorate(r, wordsName(r));
    case kLogs:
      if (x < 0.5) return dateStr(r, 0);
      return std::string("archive_") + r.Pick(kWords);
    default:
      if (x < 0.08) return dateStr(r, 4);
      // Quarter labels such as "Q3 2019".
      if (x < 0.12) return "Q" + std::to_string(1 + r.Below(4)) + " " + dateStr(r, 5);
      return decorate(r, wordsName(r));
  }
}

// The extension decides the stem shape first: code extensions get identifiers (py and js only 80%
// of the time), photos get camera-style names, audio gets track numbers, system binaries get short
// lowercase or suffixed names, and later branches fall back to decorated word names.
std::string fileStem(Rng& r, Kind kind, const std::string& ext) {
  double x = r.Uniform();
  if (ext == "c" || ext == "cpp" || ext == "h" || ext == "hpp" || ext == "java" || ext == "ts" ||
      ext == "go" || ext == "rs" || ext == "o" || ((ext == "py" || ext == "js") && x < 0.8))
    return x < 0.05 ? camelIdent(r) + "_test" : camelIdent(r);
  if ((ext == "jpg" || ext == "heic" || ext == "png") && kind == kPhotos) {
    if (x < 0.6) return "IMG_" + dateStr(r, 2);
    // Below(89999) keeps the number in 10000..99998, always five digits.
    if (x < 0.75) return "DSC" + std::to_string(10000 + r.Below(89999));
    return decorate(r, wordsName(r));
  }
  if (ext == "mp3" || ext == "flac" || ext == "m4a") {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02d", static_cast<int>(1 + r.Below(18)));
    return x < 0.7 ? std::string(buf) + " - " + decorate(r, wordsName(r, 1, 4)) : decorate(r, wordsName(r));
  }
  if ((ext == "dll" || ext == "sys" || ext == "mui" || ext == "exe") &&
      (kind == kSystem || kind == kProgram)) {
    if (x < 0.5) {
      std::string s = camelIdent(r);
      for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // Lowercases and cuts to 14 bytes, giving short names like system binaries.
      return s.substr(0, 14);
    }
    return camelIdent(r) + (x < 0.75 ? "64" : "-" + versionStr(r));
  }
  if ((ext == "log" || ext == "gz") && kind == kLogs)
    return std::string(r.Pick(kWords)) + "_" + dateStr(r, 1);
  // In app-data folders, extensionless, tmp and dat files always get hex stems, and any other
  // extension does when x < 0.3.
  if (kind == kAppData && (ext.empty() || ext == "tmp" || ext == "dat" || x < 0.3))
    return x < 0.5 ? "f_" + hexs(r, 6) : hexs(r, 16);
  if (ext.empty() && x < 0.4) {
    const char* s[] = {"README", "LICENSE", "Makefile", "Dockerfile", "CHANGELOG", "config", "data", "index"};
    return r.Pick(s);
  }
  // Reached by about 4% of the remaining draws; some of these stems already start with a dot, so
  // with an extension they become names like ".env.txt".
  if (x < 0.04) {
    const char* s[] = {".gitignore", ".env", "desktop", "Thumbs", ".editorconfig"};
    return r.Pick(s);
  }
  if (x < 0.12) return decorate(r, wordsName(r)) + " " + dateStr(r, 0);
  if (x < 0.18) return decorate(r, wordsName(r)) + "_v" + versionStr(r);
  return decorate(r, wordsName(r));
}

// Log-normal size by extension with a median and sigma per known extension, and median 20000 with
// sigma 2 for any other; 2% of files are empty, and others are held between 1 byte and 8e9 bytes.
int64_t fileSize(Rng& r, const std::string& ext) {
  if (r.Uniform() < 0.02) return 0;
  static const std::unordered_map<std::string, std::pair<double, double>> model = {
      {"txt", {3000, 1.5}},    {"md", {4000, 1.2}},    {"log", {20000, 2.0}},   {"json", {2500, 1.8}},
      {"py", {5000, 1.2}},     {"c", {9000, 1.2}},     {"cpp", {12000, 1.2}},   {"h", {4000, 1.3}},
      {"js", {6000, 1.8}},     {"html", {15000, 1.4}}, {"pdf", {300000, 1.5}},  {"docx", {60000, 1.3}},
      {"jpg", {1500000, 0.9}}, {"png", {40000, 1.8}},  {"mp3", {5000000, 0.5}}, {"mp4", {150000000, 1.3}},
      {"zip", {2000000, 2.2}}, {"exe", {500000, 1.8}}, {"dll", {200000, 1.6}},  {"", {4000, 2.5}}};
  auto it = model.find(ext);
  auto [med, sg] = it == model.end() ? std::pair<double, double>{20000, 2.0} : it->second;
  return std::max<int64_t>(1, static_cast<int64_t>(std::min(r.LogNormal(med, sg), 8e9)));
}

// Makes a generated string usable as one path component: slashes become dashes, trailing spaces
// and dots and leading spaces are removed, and length is cut to 200 bytes.
std::string cleanName(std::string name) {
  for (char& c : name)
    if (c == '/' || c == '\\') c = '-';
  while (!name.empty() && (name.back() == ' ' || name.back() == '.')) name.pop_back();
  while (!name.empty() && name.front() == ' ') name.erase(0, 1);
  if (name.size() > 200) name.resize(200);
  // The 200-byte cut can split a multibyte character, so the result is passed through ToValidUTF8
  // when it no longer validates.
  if (!text::IsValidUTF8(name)) name = text::ToValidUTF8(name);
  // A name emptied by the trimming, such as " . ", becomes "x" so no entry gets an empty
  // component.
  return name.empty() ? "x" : name;
}

}  // namespace

// The whole generation plan, built once by the constructor and read by Generate; folders[0] is
// always the root.
struct CorpusGenerator::Plan {
  struct Folder {
    // Index of the parent folder in folders, -1 for the root.
    int parent;
    std::string name;
    int depth;
    Kind kind;
    // Folder timestamp in seconds; directory entries use it and file times are drawn around it.
    int64_t base;
    // Child indices in creation order; Generate visits them in this order.
    std::vector<int> children;
    // Number of files Generate will emit directly in this folder.
    uint32_t files = 0;
  };
  std::vector<Folder> folders;
  // Keys are file ordinals in Generate's depth-first order, in [0, mainFiles); values are the
  // marker word, possibly capitalized or upper-cased, appended to that file's stem.
  std::unordered_map<uint64_t, std::string> planted;  // file ordinal -> marker variant
  std::string root;
  uint64_t seed;
  // Files to emit across all folders, so folders (excluding the root) plus mainFiles equals the
  // requested entry count.
  size_t mainFiles = 0;
};

CorpusGenerator::CorpusGenerator(size_t n, std::string root, uint64_t seed) : plan_(new Plan) {
  Plan& p = *plan_;
  p.root = std::move(root);
  while (p.root.size() > 1 && p.root.back() == '/') p.root.pop_back();
  p.seed = seed;
  Rng rt(streamSeed(seed, "tree"));
  // The root is never emitted; its base sits 30 days before kEnd.
  p.folders.push_back({-1, "", 0, kRoot, kEnd - 86400 * 30, {}});
  // taken and cum stay parallel to folders: taken[i] holds lowercased child names of folder i, and
  // cum holds running fertility totals used to pick parents.
  std::vector<std::unordered_set<std::string>> taken(1);
  std::vector<double> cum = {0.0};

  // Without the parent link the time is skewed toward kEnd by the 1.6 power; 60% of the time it is
  // instead taken from 120 days before to 280 days after the parent's base, capped at kEnd, then
  // held within [kStart, kEnd].
  auto folderTime = [&](int64_t parentBase) {
    int64_t t = kEnd - static_cast<int64_t>(std::pow(rt.Uniform(), 1.6) * (kEnd - kStart));
    if (rt.Uniform() < 0.6)
      t = std::min(kEnd, parentBase + static_cast<int64_t>((rt.Uniform() - 0.3) * 86400 * 400));
    return std::clamp(t, kStart, kEnd);
  };
  // Folder names are unique per parent without regard to case: if "Notes" is taken, "notes"
  // becomes "notes (2)", then "notes (3)", with the counter applied to the cleaned base each time.
  auto unique = [&](int pid, std::string name) {
    name = cleanName(name);
    std::string base = name;
    for (int k = 2; taken[pid].count(text::ToLower(name)); k++) name = base + " (" + std::to_string(k) + ")";
    taken[pid].insert(text::ToLower(name));
    return name;
  };
  auto add = [&](int pid, const std::string& rawName, Kind kind, double fert) {
    int id = static_cast<int>(p.folders.size());
    std::string name = unique(pid, rawName);
    p.folders.push_back({pid, name, p.folders[pid].depth + 1, kind, folderTime(p.folders[pid].base), {}});
    p.folders[pid].children.push_back(id);
    taken.emplace_back();
    cum.push_back(cum.back() + fert);
    return id;
  };
  auto randomKind = [&] {
    int total = 0;
    for (int w : kRandomKindW) total += w;
    double x = rt.Uniform() * total;
    for (size_t i = 0; i < std::size(kRandomKindW); i++) {
      x -= kRandomKindW[i];
      if (x < 0) return kRandomKinds[i];
    }
    return kGeneric;
  };

  // About 11.4% of entries are folders once n is at least 10; for example, n = 1000 gives 114
  // folders and 886 files. Below 10 there is one folder, or none when n is 0.
  const size_t nFolders = n >= 10 ? static_cast<size_t>(std::llround(n * 0.114)) : std::min<size_t>(n, 1);
  // The fixed layout only appears once there are 80 or more folders; it creates exactly 50 (9
  // top-level, 5 under the system folder, 12 per each of the 3 users), and the loop below fills
  // the rest.
  if (nFolders >= 80) {
    add(0, "Program Files", kProgram, 14);
    add(0, "Program Files (x86)", kProgram, 7);
    add(0, "ProgramData", kAppData, 15);
    // Zero fertility keeps random folders from adding weight here, so the user folders are the
    // only planned children.
    int users = add(0, "Users", kGeneric, 0);
    int win = add(0, "Windows", kSystem, 10);
    add(0, "Projects", kSrc, 12);
    add(0, "Media", kPhotos, 8);
    add(0, "Games", kGames, 8);
    add(0, "Archive", kArchive, 10);
    for (const char* s : {"System32", "SysWOW64", "Fonts", "Logs", "Help"})
      add(win, s, std::string(s) == "Logs" ? kLogs : kSystem, std::string(s) == "System32" ? 10 : 2);
    const std::pair<const char*, double> us[] = {{"alex", 1.5}, {"maría", 0.6}, {"Public", 0.1}};
    for (auto [uname, scale] : us) {
      int u = add(users, uname, kUser, 0);
      const std::tuple<const char*, Kind, double> subs[] = {
          {"Desktop", kDocs, 4},     {"Documents", kDocs, 30}, {"Downloads", kDownloads, 5},
          {"Pictures", kPhotos, 15}, {"Music", kMusic, 10},    {"Videos", kVideo, 3},
          {"source", kSrc, 10},      {"OneDrive", kDocs, 10}};
      for (auto [s, k, f] : subs) add(u, s, k, f * scale);
      int ad = add(u, "AppData", kAppData, 0);
      add(ad, "Local", kAppData, 30 * scale);
      add(ad, "Roaming", kAppData, 15 * scale);
    }
  }
  // Adds random folders until the folder count, not counting the root, reaches nFolders.
  while (p.folders.size() - 1 < nFolders) {
    int pid = 0;
    // While every fertility is zero, as in the smallest trees, every new folder goes straight
    // under the root.
    if (cum.back() > 0) {
      // Weighted parent choice: a uniform point on the running fertility total is located by
      // binary search in cum, then clamped to a valid folder index.
      pid = static_cast<int>(std::upper_bound(cum.begin(), cum.end(), rt.Uniform() * cum.back()) -
                             cum.begin()) -
            1;
      pid = std::clamp(pid, 0, static_cast<int>(p.folders.size()) - 1);
    }
    const auto& parent = p.folders[pid];
    Kind kind =
        (parent.kind == kRoot || parent.kind == kUser || rt.Uniform() >= 0.86) ? randomKind() : parent.kind;
    int depth = parent.depth + 1;
    double fert = 0;
    if (depth < kMaxDepth) {
      // A heavy-tailed draw, at least 1 and capped at 300, scaled by the kind's fertility and by
      // 0.85 per level of depth, so deep folders rarely gain children.
      fert = std::min(std::pow(1.0 - rt.Uniform(), -1.0 / 1.15), 300.0) * kFertility[kind] *
             std::pow(0.85, depth);
      if (rt.Uniform() < 0.35) fert *= 0.05;  // most folders stay leaves
    }
    add(pid, folderName(rt, kind), kind, fert);
  }

  // Files per folder, then their distribution by weight.
  p.mainFiles = n - (p.folders.size() - 1);
  Rng rf(streamSeed(seed, "filecounts"));
  std::vector<int> ids;
  std::vector<double> wcum;
  for (size_t i = 0; i < p.folders.size(); i++) {
    const auto& f = p.folders[i];
    double w;
    // In the fixed layout the root and top-level folders get small fixed weights so only a few
    // files land there; other folders may be empty with the kind's probability or get a log-normal
    // weight.
    if (i == 0 && nFolders >= 80)
      w = 0.3;
    else if (f.depth == 1 && nFolders >= 80)
      w = 0.05;
    else
      w = rf.Uniform() < kKindFiles[f.kind][0] ? 0.0
                                               : rf.LogNormal(kKindFiles[f.kind][1], kKindFiles[f.kind][2]);
    if (w > 0) {
      ids.push_back(static_cast<int>(i));
      wcum.push_back((wcum.empty() ? 0 : wcum.back()) + w);
    }
  }
  // If every folder drew zero weight, all files go to the root so mainFiles is still met.
  if (ids.empty()) {
    ids.push_back(0);
    wcum.push_back(1);
  }
  for (size_t k = 0; k < p.mainFiles; k++) {
    // j is the first running total above the draw, so each folder receives files in proportion to
    // its weight; the min guards against the draw reaching the end.
    size_t j = std::upper_bound(wcum.begin(), wcum.end(), rf.Uniform() * wcum.back()) - wcum.begin();
    p.folders[ids[std::min(j, ids.size() - 1)]].files++;
  }
  Rng rp(streamSeed(seed, "markers"));
  // Markers are planted in order until the total reaches mainFiles / 20, so with few files the
  // larger markers are partly or fully dropped; with mainFiles 0 nothing is planted and the draw
  // below is never reached.
  for (const Marker& m : kNameMarkers) {
    for (int j = 0; j < m.files && p.planted.size() < p.mainFiles / 20; j++) {
      uint64_t g;
      // Redraws until the ordinal is unused, so each file carries at most one name marker.
      do g = rp.Below(p.mainFiles);
      while (p.planted.count(g));
      std::string v = m.word;
      // For markers on 10 or more files, the last 30% of copies change case: with 10 copies, j
      // 0..6 stay lowercase, j 7 and 8 are capitalized, and j 9 is upper-cased.
      if (m.files >= 10 && j >= m.files * 0.7) v = j < m.files * 0.9 ? capitalize(v) : upper(v);
      p.planted[g] = v;
    }
  }
}

// The generator owns plan_ and frees it here.
CorpusGenerator::~CorpusGenerator() { delete plan_; }

// Each call reseeds the "files" stream from the stored seed, so repeated calls emit identical
// entries. Full batches of batch entries go to sink, then a final partial batch; a batch of 0
// sends each entry on its own.
void CorpusGenerator::Generate(size_t batch, const std::function<void(std::vector<Entry>&)>& sink) {
  Plan& p = *plan_;
  Rng rn(streamSeed(p.seed, "files"));
  std::vector<Entry> out;
  out.reserve(batch);
  auto emit = [&](Entry e) {
    out.push_back(std::move(e));
    if (out.size() >= batch) {
      // out is cleared right after, so the sink may move entries out of the vector.
      sink(out);
      out.clear();
    }
  };
  uint64_t ordinal = 0;
  // Explicit depth-first stack of folder index and full path; folders are emitted before their
  // files and children, so parents always precede their contents.
  std::vector<std::pair<int, std::string>> stack = {{0, p.root}};
  while (!stack.empty()) {
    auto [fid, path] = std::move(stack.back());
    stack.pop_back();
    const auto& f = p.folders[fid];
    // Directories carry size 0 and the folder's base time.
    if (fid != 0) emit({path, true, 0, f.base});
    std::unordered_set<std::string> taken;
    // File names must not collide with the folder's own subfolder names either, compared in
    // lowercase.
    for (int c : f.children) taken.insert(text::ToLower(p.folders[c].name));
    const auto& table = kExtByKind[f.kind];
    int total = 0;
    for (const auto& e : table) total += e.w;
    for (uint32_t k = 0; k < f.files; k++) {
      // Weighted extension draw over the kind's row; subtracting weights until the remainder goes
      // negative picks each extension in proportion to w.
      double x = rn.Uniform() * total;
      std::string ext;
      for (const auto& e : table) {
        x -= e.w;
        if (x < 0) {
          ext = e.ext;
          break;
        }
      }
      std::string stem = fileStem(rn, f.kind, ext);
      // ordinal advances once per file in traversal order, matching the numbering used when
      // markers were planted in the constructor.
      if (auto it = p.planted.find(ordinal); it != p.planted.end()) stem += " " + it->second;
      ordinal++;
      std::string name = cleanName(stem + (ext.empty() ? "" : "." + ext));
      std::string base = name;
      // Collisions get " (d)" before the last dot, so "notes.txt" becomes "notes (2).txt"; with no
      // dot or only a leading dot, as in ".env", it goes at the end.
      for (int d = 2; taken.count(text::ToLower(name)); d++) {
        size_t dot = base.rfind('.');
        name = dot == std::string::npos || dot == 0
                   ? base + " (" + std::to_string(d) + ")"
                   : base.substr(0, dot) + " (" + std::to_string(d) + ")" + base.substr(dot);
      }
      taken.insert(text::ToLower(name));
      // 70% of files fall within 30 days either side of the folder time; the rest lie between the
      // folder time and kEnd, and all are clamped to [kStart, kEnd].
      int64_t t = rn.Uniform() < 0.7 ? f.base + static_cast<int64_t>((rn.Uniform() - 0.5) * 86400 * 60)
                                     : f.base + static_cast<int64_t>(rn.Uniform() * (kEnd - f.base));
      emit({path + "/" + name, false, fileSize(rn, ext), std::clamp(t, kStart, kEnd)});
    }
    // Pushed in reverse so children are popped, and emitted, in creation order; a "/" root
    // contributes an empty prefix to avoid a double slash.
    for (auto it = f.children.rbegin(); it != f.children.rend(); ++it)
      stack.push_back({*it, (path == "/" ? "" : path) + "/" + p.folders[*it].name});
  }
  if (!out.empty()) sink(out);
}

// Each line holds kind, size, mtime and path separated by tabs; the path is the rest of the line,
// so it may contain tabs. Lines with fewer fields are skipped, and a kind of "d" marks a
// directory.
bool LoadPathList(const std::string& file, size_t batch,
                  const std::function<void(std::vector<Entry>&)>& sink) {
  std::ifstream in(file);
  // false only when the file cannot be opened; an empty file returns true without calling the
  // sink.
  if (!in) return false;
  std::vector<Entry> out;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string kind, size, mtime, path;
    if (!std::getline(ls, kind, '\t') || !std::getline(ls, size, '\t') || !std::getline(ls, mtime, '\t') ||
        !std::getline(ls, path))
      continue;
    // std::stoll throws std::invalid_argument or std::out_of_range on a size or time that is not a
    // usable integer, and that exception leaves this function.
    out.push_back({path, kind == "d", std::stoll(size), std::stoll(mtime)});
    if (out.size() >= batch) {
      sink(out);
      out.clear();
    }
  }
  if (!out.empty()) sink(out);
  return true;
}

namespace {
const char* const kProse[] = {
    "the",     "of",       "and",     "to",      "a",           "in",       "is",      "that",
    "for",     "it",       "as",      "with",    "was",         "on",       "be",      "by",
    "this",    "are",      "from",    "at",      "or",          "an",       "not",     "which",
    "have",    "has",      "had",     "but",     "they",        "you",      "we",      "can",
    "will",    "one",      "all",     "their",   "there",       "been",     "if",      "more",
    "when",    "would",    "who",     "so",      "what",        "its",      "about",   "into",
    "than",    "them",     "only",    "some",    "could",       "other",    "time",    "new",
    "these",   "may",      "then",    "system",  "file",        "data",     "index",   "search",
    "query",   "result",   "user",    "folder",  "path",        "name",     "value",   "memory",
    "thread",  "process",  "server",  "client",  "request",     "response", "cache",   "disk",
    "update",  "change",   "version", "build",   "test",        "error",    "warning", "information",
    "report",  "project",  "team",    "design",  "performance", "network",  "service", "application",
    "window",  "page",     "table",   "record",  "field",       "entry",    "list",    "item",
    "order",   "customer", "product", "market",  "price",       "year",     "month",   "week",
    "day",     "number",   "group",   "account", "program",     "function", "method",  "class",
    "object",  "string",   "buffer",  "stream",  "node",        "tree",     "branch",  "root",
    "leaf",    "match",    "pattern", "token",   "filter",      "quick",    "brown",   "fox",
    "jumps",   "over",     "lazy",    "dog",     "river",       "mountain", "forest",  "city",
    "village", "house",    "garden",  "road",    "bridge",      "light",    "dark",    "small",
    "large",   "early",    "late",    "simple",  "complex",     "fast",     "slow",    "open",
    "close",   "start",    "stop",    "read",    "write",       "create",   "delete",  "move"};
// Code-like lines with placeholders: {f} and {a}/{b} become prose words, and {F} a capitalized
// one.
const char* const kCodeLines[] = {"def {f}({a}, {b}=None):", "    for {a} in {b}:",
                                  "        if {a} is None:", "            continue",
                                  "    return {a}",          "import os",
                                  "class {F}(object):",      "int {f}(const char *{a}, size_t {b}) {",
                                  "    return 0;",           "}",
                                  "#include <stdio.h>",      "function {f}({a}, {b}) {",
                                  "// TODO: {a} the {b}"};
}  // namespace

// Writes files text files under dir, in subfolders of 100, and returns their Entries with the
// directories first; the marker words go into chosen files as whole lines so content searches have
// fixed hit counts.
std::vector<Entry> WriteContentFiles(const std::string& dir, size_t files, uint64_t seed) {
  namespace fs = std::filesystem;
  Rng rc(streamSeed(seed, "content"));
  std::vector<Entry> entries;
  fs::create_directories(dir);
  entries.push_back({dir, true, 0, kEnd});
  // Marker assignment: each marker to its own random files; the pair words
  // share 30 files.
  std::vector<std::vector<std::string>> planted(files);
  // Draws min(count, files) distinct indices; with files == 0 it returns empty without drawing.
  auto pickFiles = [&](size_t count) {
    std::vector<size_t> out;
    std::unordered_set<size_t> seen;
    while (out.size() < std::min(count, files)) {
      size_t i = rc.Below(files);
      if (seen.insert(i).second) out.push_back(i);
    }
    return out;
  };
  // Only the first four content markers use this loop; counts scale with files / 1000 up to 1 and
  // round to nearest, so below 500 files the single-file marker rounds to zero copies.
  for (size_t m = 0; m < 4; m++)
    for (size_t i :
         pickFiles(static_cast<size_t>(kContentMarkers[m].files * std::min(1.0, files / 1000.0) + 0.5)))
      planted[i].push_back(kContentMarkers[m].word);
  double scale = std::min(1.0, files / 1000.0);
  // The pair words share 570 files at full scale: the first 30 get both words, and the other 540
  // alternate, so each word lands in 30 + 270 = 300 files, as kContentMarkers lists.
  auto pair = pickFiles(static_cast<size_t>(570 * scale));
  for (size_t k = 0; k < pair.size(); k++) {
    if (k < 30 * scale) {
      planted[pair[k]].push_back("fernwhistle");
      planted[pair[k]].push_back("copperlynx");
    } else {
      planted[pair[k]].push_back(k % 2 ? "fernwhistle" : "copperlynx");
    }
  }
  std::string sub;
  for (size_t i = 0; i < files; i++) {
    // Each 100 files start a new subfolder prefixed with the hundreds count, for example file 250
    // goes into one starting "002 ".
    if (i % 100 == 0) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%03zu ", i / 100);
      sub = dir + "/" + buf + wordsName(rc, 1, 2);
      fs::create_directories(sub);
      entries.push_back({sub, true, 0, kEnd});
    }
    const char* exts[] = {"txt", "txt", "txt", "md", "md", "log", "log", "py", "c", "js", "json", "csv"};
    std::string ext = rc.Pick(exts);
    char num[32];
    // The zero-padded index makes every file name in a subfolder distinct even when the word part
    // repeats.
    std::snprintf(num, sizeof num, "_%05zu.", i);
    std::string path = sub + "/" + cleanName(wordsName(rc, 1, 3)) + num + ext;
    // Target size is log-normal with median 10000 bytes, held between 1 KiB and 200 KiB.
    size_t target = static_cast<size_t>(std::clamp(rc.LogNormal(10000, 1.1), 1024.0, 200.0 * 1024));
    std::string text;
    text.reserve(target + 256);
    bool code = ext == "py" || ext == "c" || ext == "js";
    while (text.size() < target) {
      double x = rc.Uniform();
      if (ext == "log" || (!code && x < 0.1)) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "2024-%02d-%02d 12:%02d:%02d INFO [worker-%d] ",
                      static_cast<int>(1 + rc.Below(12)), static_cast<int>(1 + rc.Below(28)),
                      static_cast<int>(rc.Below(60)), static_cast<int>(rc.Below(60)),
                      static_cast<int>(rc.Below(8)));
        text += buf;
        for (int w = 0; w < 6; w++) text += std::string(rc.Pick(kProse)) + " ";
        text += "id=" + std::to_string(rc.Below(1000000)) + "\n";
      } else if (code && x < 0.7) {
        std::string line = rc.Pick(kCodeLines);
        for (const char* ph : {"{f}", "{F}", "{a}", "{b}"}) {
          size_t at;
          // Every occurrence of each placeholder is replaced, each with its own word; all
          // placeholders are 3 bytes long, hence the fixed length.
          while ((at = line.find(ph)) != std::string::npos)
            line.replace(at, 3, ph[1] == 'F' ? capitalize(rc.Pick(kProse)) : std::string(rc.Pick(kProse)));
        }
        text += line + "\n";
      } else {
        for (int s = 0, ns = 1 + static_cast<int>(rc.Below(5)); s < ns; s++) {
          for (int w = 0, nw = 5 + static_cast<int>(rc.Below(16)); w < nw; w++) {
            if (w) text += ' ';
            text += w == 0 ? capitalize(rc.Pick(kProse)) : std::string(rc.Pick(kProse));
          }
          text += ". ";
        }
        text += "\n\n";
      }
    }
    // Text is built past the target then cut back to it, with the last byte forced to a newline so
    // marker lines can always follow a line break.
    text.resize(target);
    text.back() = '\n';
    for (const std::string& m : planted[i]) {
      // Each marker becomes its own line after the first newline at or past a random point; since
      // the last byte is a newline, that search always succeeds, so the file grows beyond the
      // target and the recorded size includes the markers.
      size_t at = text.find('\n', rc.Below(text.size()));
      std::string line = capitalize(rc.Pick(kProse)) + " " + m + " " + rc.Pick(kProse) + ".\n";
      text.insert(at == std::string::npos ? text.size() : at + 1, line);
    }
    std::ofstream(path, std::ios::binary) << text;
    // File times are uniform over the full range and unrelated to the text written.
    int64_t mtime = kStart + static_cast<int64_t>(rc.Uniform() * (kEnd - kStart));
    entries.push_back({path, false, static_cast<int64_t>(text.size()), mtime});
  }
  return entries;
}

}  // namespace velk::bench
