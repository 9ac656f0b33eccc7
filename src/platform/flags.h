// A small command-line option parser: "-name" or "--name"; string options
// take "=value" or the next argument; boolean options stand alone (true) or
// take "=true"/"=false". Parsing stops at the first argument that is not an
// option (or after "--").
#pragma once

#include <string>
#include <vector>

namespace velk {

struct FlagSpec {
  std::string name;
  bool isBool;
  std::string help;
  std::string* stringValue = nullptr;  // where a string option is stored
  bool* boolValue = nullptr;           // where a boolean option is stored
};

struct FlagResult {
  enum Kind { kOk, kHelp, kError } kind = kOk;
  std::string error;  // for kError: the line to print before the usage
};

FlagResult ParseFlags(const std::vector<FlagSpec>& specs, const std::vector<std::string>& args);
// The usage listing: "Usage of PROGRAM:" then each option and its help.
std::string FlagUsage(const std::string& program, const std::vector<FlagSpec>& specs);

}  // namespace velk
