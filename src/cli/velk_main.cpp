// velk: the command-line client of a running VelkSearch service. It finds
// the service through its runtime file, sends the service's secret in the
// header the page sends it in, and prints what the search endpoint answers, one
// path a line, in the service's order. Exit status as grep's: 0 something
// found, 1 nothing found, 2 an error (one line on standard error).
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/service_pick.h"
#include "platform/console.h"
#include "platform/desktop.h"
#include "platform/env.h"
#include "platform/json_bytes.h"
#include "platform/launch.h"
#include "platform/loopback_http.h"
#include "platform/paths.h"
#include "platform/runtime_file.h"
#include "platform/walk.h"
#include "server/json_writer.h"

namespace {

using Json = nlohmann::ordered_json;
using velk::runtime::ServiceInfo;
using Result = velk::Result<velk::http::Reply>;

constexpr int kFound = 0, kNothing = 1, kError = 2;
constexpr long long kPageMax = 500;  // the most the search endpoint answers at once

constexpr const char kUsage[] =
    "Usage: velk [options] QUERY...      print the paths that match, one a line\n"
    "       velk status                  show the running service and its index\n"
    "       velk scan [PATH]             index PATH (default: the current root) again\n"
    "       velk open                    open the page (starting a service if none runs)\n"
    "\n"
    "Options:\n"
    "  -n N            print at most N results (default: all)\n"
    "  --sort KEY      name, path, size, modified, created, ext or type (default: name)\n"
    "  --desc          descending order\n"
    "  --content       search the indexed text of files instead of names\n"
    "  --folder DIR    only entries under DIR\n"
    "  --exclude EXTS  leave out these extensions, comma-separated (tmp,log)\n"
    "  -0              end each path with a NUL byte instead of a line feed\n"
    "  --json          one JSON record a line, as the service answers them\n"
    "  -c              print only the number of matches\n"
    "  --port PORT     talk to the service on PORT (default: the one whose root\n"
    "                  holds the current folder, else the newest)\n"
    "  -h, --help      this text\n"
    "\n"
    "The query has the syntax of the page's search field. Use -- before a query\n"
    "that starts with '-' or is a command name. Exit status: 0 found, 1 nothing\n"
    "found, 2 an error.\n";

#ifdef _WIN32
constexpr const char* kServiceProgram = "velksearch.exe";
constexpr const char* kHowToStart = "start one with \"velk open\" or \"start velksearch.exe -nogui\"";
#else
constexpr const char* kServiceProgram = "velksearch";
constexpr const char* kHowToStart =
    "start one with \"velk open\", \"systemctl --user start velksearch\" or \"velksearch -nogui &\"";
#endif

struct Options {
  std::string command;  // "" (search), "status", "scan" or "open"
  std::vector<std::string> words;
  long long max = -1;  // -n; -1 for all
  std::string sort = "name";
  bool desc = false, content = false, nul = false, json = false, count = false, help = false;
  std::string folder, exclude;
  int port = 0;
};

int fail(const std::string& message) {
  std::fprintf(stderr, "velk: %s\n", message.c_str());
  return kError;
}

bool parseNumber(const std::string& s, long long& out) {
  if (s.empty() || s.size() > 18) return false;
  long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

bool knownSortKey(const std::string& key) {
  std::string k = key;  // the service reads keys in any case
  for (char& c : k)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const char* known : {"name", "path", "size", "modified", "created", "ext", "type"})
    if (k == known) return true;
  return false;
}

// Reads the command line; "" or the reason it is wrong.
std::string parseArgs(const std::vector<std::string>& args, Options& o) {
  bool onlyWords = false;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (onlyWords || a.size() < 2 || a[0] != '-') {
      if (o.command.empty() && o.words.empty() && !onlyWords && (a == "status" || a == "scan" || a == "open"))
        o.command = a;
      else
        o.words.push_back(a);
      continue;
    }
    if (a == "--") {
      onlyWords = true;
      continue;
    }
    std::string name = a, value;
    bool hasValue = false;
    if (a.compare(0, 2, "--") == 0) {
      size_t eq = a.find('=');
      if (eq != std::string::npos) {
        name = a.substr(0, eq);
        value = a.substr(eq + 1);
        hasValue = true;
      }
    } else if (a.compare(0, 2, "-n") == 0 && a.size() > 2) {
      name = "-n";
      value = a.substr(2);
      hasValue = true;
    }
    auto takeValue = [&]() -> bool {
      if (hasValue) return true;
      if (i + 1 >= args.size()) return false;
      value = args[++i];
      return true;
    };
    if (name == "-h" || name == "--help") {
      o.help = true;
    } else if (name == "-0" && !hasValue) {
      o.nul = true;
    } else if (name == "-c" && !hasValue) {
      o.count = true;
    } else if ((name == "--desc" || name == "--content" || name == "--json") && !hasValue) {
      (name == "--desc" ? o.desc : name == "--content" ? o.content : o.json) = true;
    } else if (name == "-n") {
      if (!takeValue()) return "option -n needs a number";
      if (!parseNumber(value, o.max)) return "option -n needs a number, not \"" + value + "\"";
    } else if (name == "--port") {
      long long port = 0;
      if (!takeValue()) return "option --port needs a port number";
      if (!parseNumber(value, port) || port < 1 || port > 65535)
        return "option --port needs a port number, not \"" + value + "\"";
      o.port = static_cast<int>(port);
    } else if (name == "--sort" || name == "--folder" || name == "--exclude") {
      if (!takeValue()) return "option " + name + " needs a value";
      (name == "--sort" ? o.sort : name == "--folder" ? o.folder : o.exclude) = value;
      // The service sorts an unknown key by name: a misspelt one would go unnoticed.
      if (name == "--sort" && !knownSortKey(value))
        return "option --sort takes name, path, size, modified, created, ext or type, not \"" + value + "\"";
    } else {
      return "unknown option " + a;
    }
  }
  if (o.help) return "";
  if (o.command.empty() && o.words.empty()) return "no query given";
  if ((o.command == "status" || o.command == "open") && !o.words.empty())
    return "\"velk " + o.command + "\" takes no arguments";
  if (o.command == "scan" && o.words.size() > 1) return "\"velk scan\" takes at most one folder";
  return "";
}

// Percent-encoding of a query-string value: everything but unreserved bytes.
std::string encode(const std::string& s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// The service `velk` talks to, over one kept-alive connection.
struct Service {
  ServiceInfo info;
  std::unique_ptr<velk::http::LoopbackClient> http;
  std::vector<std::string> headers;  // the secret, in the page's session header

  Result get(const std::string& target) { return http->Send("GET", target, headers); }
  Result post(const std::string& target, const std::string& body) {
    return http->Send("POST", target, headers, body, "application/json");
  }
};

Service makeService(const ServiceInfo& s) {
  Service svc;
  svc.info = s;
  svc.http = std::make_unique<velk::http::LoopbackClient>(s.port);
  svc.headers = {"X-Velk-Session: " + s.secret};
  return svc;
}

std::string httpError(const Result& res) {
  if (!res.ok()) return res.status().Message();
  return "status " + std::to_string(res->status);
}

// The working folder's spellings, for roots that may have been given
// through a link: as the shell names it, with links resolved, and below
// each of `services`' roots that is a link, by that root's name.
std::vector<std::string> workingDirs(const std::vector<ServiceInfo>& services) {
  const std::string resolved = velk::env::ResolvedWorkingDir();
  std::vector<std::string> dirs;
  auto add = [&](std::string d) {
    if (!d.empty() && std::find(dirs.begin(), dirs.end(), d) == dirs.end()) dirs.push_back(std::move(d));
  };
  add(velk::env::WorkingDir());
  add(resolved);
  for (const ServiceInfo& s : services) {
    const std::string real = velk::env::ResolvedPath(s.root);
    if (!real.empty() && real != s.root && velk::cli::RootHolds(real, resolved))
      add(velk::path::Join(s.root, resolved.substr(real.size())));
  }
  return dirs;
}

// `p` made absolute in the spelling `service`'s root holds; "~" is the
// service's to expand.
std::string absoluteFor(const ServiceInfo& service, const std::string& p) {
  if (p.empty() || p[0] == '~') return p;
  if (velk::path::IsAbs(p)) return velk::path::Clean(p);
  return velk::path::Join(velk::cli::WorkingDirUnder(service.root, workingDirs({service})), p);
}

using Request = std::function<Result(Service&)>;

// Sends `first` to the best running service that answers it. A record whose
// process runs but whose port does not answer, or answers without accepting
// the secret, is stale (its process id was taken by another program): the
// next is tried. Returns 0, or kError after printing why.
int reach(const Options& o, const Request& first, Service& svc, Result& res) {
  velk::runtime::Found found = velk::runtime::List();
  std::vector<ServiceInfo> ranked =
      velk::cli::RankServices(found.services, workingDirs(found.services), o.port);
  std::string refused;
  for (const std::string& why : found.refused) {
    if (!ranked.empty()) std::fprintf(stderr, "velk: warning: ignoring %s\n", why.c_str());
    refused += "; ignoring " + why;
  }
  if (ranked.empty()) {
    if (o.port > 0 && !found.services.empty())
      return fail("no VelkSearch service of yours runs on port " + std::to_string(o.port) + refused);
    return fail(std::string("no VelkSearch service is running; ") + kHowToStart + refused);
  }
  std::string lastError;
  for (const ServiceInfo& s : ranked) {
    Service candidate = makeService(s);
    Result r = first(candidate);
    if (r.ok() && r->status != 403) {
      svc = std::move(candidate);
      res = std::move(r);
      return 0;
    }
    lastError = "the service on port " + std::to_string(s.port) + " does not answer (" + httpError(r) + ")";
  }
  return fail(lastError + "; " + kHowToStart);
}

// Parses a JSON reply of status 200; prints why and gives false otherwise.
bool replyJSON(const Service& svc, const Result& res, Json& out) {
  if (!res.ok() || res->status != 200) {
    fail("the service on port " + std::to_string(svc.info.port) + " failed: " + httpError(res));
    return false;
  }
  out = velk::jsonbytes::ParseOrdered(res->body);
  if (out.is_discarded() || !out.is_object()) {
    fail("the service on port " + std::to_string(svc.info.port) + " sent a reply that is not JSON");
    return false;
  }
  return true;
}

std::string searchTarget(const Options& o, const std::string& query, const std::string& folder,
                         long long limit, long long offset) {
  std::string t = "/api/search?q=" + encode(query) + "&sort=" + encode(o.sort) +
                  "&asc=" + (o.desc ? "false" : "true") + "&limit=" + std::to_string(limit) +
                  "&offset=" + std::to_string(offset);
  if (o.content) t += "&content=true";
  if (!o.exclude.empty()) t += "&exclude=" + encode(o.exclude);
  if (!folder.empty()) t += "&folder=" + encode(folder);
  return t;
}

// A filter the service read as text (a typo, a bad date) says so, so that
// an empty answer is not taken for a true one.
void warnUnparsed(const Json& reply) {
  const auto unparsed = reply.find("unparsed_filters");
  if (unparsed == reply.end() || !unparsed->is_array()) return;
  for (const Json& f : *unparsed)
    if (f.is_string())
      std::fprintf(stderr, "velk: warning: %s is not a filter; searched as text\n",
                   f.get_ref<const std::string&>().c_str());
}

void writeOut(const std::string& s) {
  if (!s.empty()) std::fwrite(s.data(), 1, s.size(), stdout);
}

int search(const Options& o) {
  std::string query;
  for (const std::string& w : o.words) query += (query.empty() ? "" : " ") + w;
  if (o.max == 0) return kNothing;

  long long want = o.count ? 1 : o.max < 0 ? kPageMax : std::min(o.max, kPageMax);
  Service svc;
  Result res{velk::http::Reply{}};
  // A relative folder is taken from where velk runs, in the spelling of the
  // service's root.
  std::string folder;
  if (int rc = reach(
          o,
          [&](Service& c) {
            folder = absoluteFor(c.info, o.folder);
            return c.get(searchTarget(o, query, folder, want, 0));
          },
          svc, res))
    return rc;

  long long printed = 0, offset = 0;
  std::string out;
  for (;;) {
    Json reply;
    if (!replyJSON(svc, res, reply)) return kError;
    if (offset == 0) warnUnparsed(reply);
    long long total = reply.value("total", 0LL);
    if (o.count) {
      long long n = o.max >= 0 ? std::min(total, o.max) : total;
      std::printf("%lld\n", n);
      return n > 0 ? kFound : kNothing;
    }
    const Json& results = reply["results"];
    size_t got = results.is_array() ? results.size() : 0;
    out.clear();
    for (size_t i = 0; i < got; i++) {
      const Json& r = results[i];
      if (o.json) {
        // As the service writes it: a byte of a path that is not UTF-8
        // stays the escape the service sent, not U+FFFD.
        velk::JsonWriter line;
        out += line.Value(r).Finish();  // ends in a line feed
      } else {
        auto p = r.find("path");
        if (p == r.end() || !p->is_string()) continue;
        out += p->get_ref<const std::string&>();
        out += o.nul ? '\0' : '\n';
      }
    }
    writeOut(out);
    printed += static_cast<long long>(got);
    offset += static_cast<long long>(got);
    // Done at the end of the matches, at -n, or when the index shrank under us.
    long long left = (o.max < 0 ? total : std::min(total, o.max)) - printed;
    if (got == 0 || left <= 0) break;
    long long limit = std::min(left, kPageMax);
    res = svc.get(searchTarget(o, query, folder, limit, offset));
  }
  std::fflush(stdout);
  return printed > 0 ? kFound : kNothing;
}

int status(const Options& o) {
  Service svc;
  Result res{velk::http::Reply{}};
  if (int rc = reach(
          o, [](Service& c) { return c.get("/api/status"); }, svc, res))
    return rc;
  Json s;
  if (!replyJSON(svc, res, s)) return kError;
  std::printf("service   http://127.0.0.1:%d/ (process %lld)\n", svc.info.port,
              static_cast<long long>(svc.info.pid));
  std::printf("root      %s\n", s.value("root_path", std::string()).c_str());
  std::printf("indexed   %lld entries\n", s.value("indexed_count", 0LL));
  if (s.value("is_scanning", false))
    std::printf("scanning  yes, at %s\n", s.value("current_path", std::string()).c_str());
  else
    std::printf("scanning  no\n");
  if (s.value("is_content_indexing", false))
    std::printf("content   indexing, %lld of %lld files\n", s.value("content_indexed", 0LL),
                s.value("content_total", 0LL));
  return kFound;
}

int scan(const Options& o) {
  std::string target = o.words.empty() ? std::string() : o.words[0];
  if (!target.empty() && target[0] != '~') target = velk::env::Absolute(target);
  // The service empties the index for any root it is given, one it cannot
  // walk too: a mistyped or unreadable folder must not cost the index. "~"
  // is the service's to expand; it is checked as this user's home.
  if (!target.empty()) {
    velk::fswalk::Error err;
    if (!velk::fswalk::Folder::Open(velk::env::ExpandHome(target), &err).ok())
      return fail("cannot scan: " + err.message);
  }
  velk::JsonWriter body;
  body.BeginObject().Field("path", target).Field("clear", true).EndObject();
  const std::string text = body.Finish();
  Service svc;
  Result res{velk::http::Reply{}};
  if (int rc = reach(
          o, [&](Service& c) { return c.post("/api/scan", text); }, svc, res))
    return rc;
  Json reply;
  if (!replyJSON(svc, res, reply)) return kError;
  std::printf("scanning %s\n", reply.value("root", std::string()).c_str());
  return kFound;
}

// Hands the browser the page's address with a launch token from the
// service, never the secret itself: a program's arguments (the opener's,
// the browser's) can be read by every local user. False, with a message
// printed, when the service hands out none.
bool openPage(const ServiceInfo& s) {
  Service svc = makeService(s);
  Json reply;
  if (!replyJSON(svc, svc.post("/api/launch-token", "{}"), reply)) return false;
  const auto token = reply.find("token");
  if (token == reply.end() || !token->is_string()) {
    fail("the service on port " + std::to_string(s.port) + " sent no launch token");
    return false;
  }
  velk::desktop::Open("http://127.0.0.1:" + std::to_string(s.port) + "/?token=" + token->get<std::string>());
  return true;
}

// The first of `services` that answers: a record whose process id was
// taken by another program names a port nothing answers on.
std::optional<ServiceInfo> firstAnswering(const std::vector<ServiceInfo>& services) {
  for (const ServiceInfo& s : services) {
    Service svc = makeService(s);
    Result r = svc.get("/api/status");
    if (r.ok() && r->status == 200) return s;
  }
  return std::nullopt;
}

int open(const Options& o) {
  velk::runtime::Found found = velk::runtime::List();
  std::vector<ServiceInfo> ranked =
      velk::cli::RankServices(found.services, workingDirs(found.services), o.port);
  if (std::optional<ServiceInfo> s = firstAnswering(ranked)) {
    if (!openPage(*s)) return kError;
    std::printf("opening http://127.0.0.1:%d/\n", s->port);
    return kFound;
  }
  if (o.port > 0) return fail("no VelkSearch service of yours runs on port " + std::to_string(o.port));

  // None runs: start one beside this program (else from PATH), headless, and
  // open its page once it has published its runtime file and answers.
  std::string self = velk::launch::OwnProgramPath();
  std::string program =
      self.empty() ? std::string() : velk::path::Join(velk::path::Dir(self), kServiceProgram);
  if (program.empty() || !velk::launch::ProgramExists(program)) program = kServiceProgram;
  if (velk::Status s = velk::launch::SpawnDetached({program, "-nogui"}); !s.ok())
    return fail("cannot start " + program + ": " + s.Message());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (std::optional<ServiceInfo> s = firstAnswering(velk::runtime::List().services)) {
      if (!openPage(*s)) return kError;
      std::printf("started a service; opening http://127.0.0.1:%d/\n", s->port);
      return kFound;
    }
  }
  return fail("started " + program + " but it did not come up within 20 seconds");
}

}  // namespace

int main(int argc, char** argv) {
  velk::console::InitTool();
  Options o;
  std::string err = parseArgs(velk::console::Arguments(argc, argv), o);
  if (o.help) {
    std::fputs(kUsage, stdout);
    return kFound;
  }
  if (!err.empty()) return fail(err + " (velk --help shows the usage)");
  int rc = o.command == "status" ? status(o)
           : o.command == "scan" ? scan(o)
           : o.command == "open" ? open(o)
                                 : search(o);
  // Output that could not be written (a full disk) is an error, as with
  // grep: a script must not take a cut list for the whole one.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) return fail("cannot write the output");
  return rc;
}
