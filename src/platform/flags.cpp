/*
 * Parses command-line options against a list of specs, writing each value through the spec's own
 * pointer, and builds a usage listing from the same specs. ParseFlags walks the arguments once and
 * returns a kind plus the message to show. Values assigned before an error stay assigned.
 * FlagUsage only reads names, kinds and help.
 */
#include "platform/flags.h"

#include <algorithm>

namespace velk {
namespace {

// Exactly these twelve spellings are accepted; anything else, "yes" or "" included, returns false
// and leaves `out` untouched.
bool parseBool(const std::string& s, bool& out) {
  static const char* kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue)
    if (s == t) return out = true, true;
  for (const char* f : kFalse)
    if (s == f) return out = false, true;
  return false;
}

}  // namespace

FlagResult ParseFlags(const std::vector<FlagSpec>& specs, const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option ends parsing
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends the options
    std::string name = arg.substr(dashes);
    // Rejects "---x", "-=v" and "--=v"; a lone "-" already ended parsing above, being shorter than
    // two.
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return {FlagResult::kError, "bad flag syntax: " + arg};
    bool hasValue = false;
    std::string value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    auto spec = std::find_if(specs.begin(), specs.end(), [&](const FlagSpec& s) { return s.name == name; });
    if (spec == specs.end()) {
      // -h and -help give kHelp only when no spec claims those names.
      if (name == "h" || name == "help") return {FlagResult::kHelp, ""};
      return {FlagResult::kError, "flag provided but not defined: -" + name};
    }
    if (spec->isBool) {
      bool v = true;
      // A bare boolean flag means true, and the next argument is never taken as its value;
      // "-v=false" gives false.
      if (hasValue && !parseBool(value, v))
        return {FlagResult::kError, "invalid boolean value \"" + value + "\" for -" + name + ": parse error"};
      *spec->boolValue = v;
      continue;
    }
    if (!hasValue) {
      // For "-o out.txt" the value is the following argument, consumed by advancing i; a trailing
      // "-o" is an error.
      if (i + 1 >= args.size()) return {FlagResult::kError, "flag needs an argument: -" + name};
      value = args[++i];
    }
    *spec->stringValue = value;
  }
  return {};
}

std::string FlagUsage(const std::string& program, const std::vector<FlagSpec>& specs) {
  std::vector<const FlagSpec*> sorted;
  for (const FlagSpec& s : specs) sorted.push_back(&s);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->name < b->name; });
  std::string out = "Usage of " + program + ":\n";
  for (const FlagSpec* s : sorted) {
    out += "  -" + s->name + (s->isBool ? "" : " string") + "\n    \t" + s->help + "\n";
  }
  return out;
}

}  // namespace velk
