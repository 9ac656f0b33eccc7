/*
 * Reads and writes the JSON record a running service publishes, and manages the folder of such
 * records. Encode builds the text by hand so the root keeps its raw bytes, and Decode parses it
 * back, rejecting missing or out-of-range required fields. Publish checks the private folder,
 * removes records of other processes that are gone, then writes its own through WritePrivateFile.
 * List reads every record through ReadPrivateFile, reports files it refuses, skips dead processes
 * and orders the rest newest first.
 */
#include "platform/runtime_file.h"

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "platform/file_io.h"
#include "platform/json_bytes.h"
#include "platform/paths.h"
#include "platform/replace_file.h"

namespace velk::runtime {
namespace {

constexpr const char* kPrefix = "service-";
constexpr const char* kSuffix = ".json";

bool isServiceFileName(const std::string& name) {
  // The name must be longer than prefix and suffix together, so "service-.json" is rejected while
  // "service-42.json" passes; the 5 is the length of ".json".
  return name.size() > std::string(kPrefix).size() + std::string(kSuffix).size() &&
         name.rfind(kPrefix, 0) == 0 && name.compare(name.size() - 5, 5, kSuffix) == 0;
}

}  // namespace

// The root is written with the byte escapes of json_bytes.h: a root whose
// name is not UTF-8 must read back as itself, or `velk` cannot tell which
// service holds its working folder.
std::string Encode(const ServiceInfo& info) {
  std::string out = "{\"port\":" + std::to_string(info.port) + ",\"secret\":";
  AppendJsonString(out, info.secret);
  out += ",\"root\":";
  AppendJsonString(out, info.root);
  out += ",\"pid\":" + std::to_string(info.pid) + ",\"started_ms\":" + std::to_string(info.startedMs) + "}\n";
  return out;
}

Result<ServiceInfo> Decode(const std::string& text) {
  nlohmann::ordered_json j = jsonbytes::ParseOrdered(text);
  if (j.is_discarded() || !j.is_object()) return Status::Error("not a JSON object");
  ServiceInfo info;
  auto port = j.find("port");
  auto secret = j.find("secret");
  auto pid = j.find("pid");
  if (port == j.end() || !port->is_number_integer() || secret == j.end() || !secret->is_string() ||
      pid == j.end() || !pid->is_number_integer())
    return Status::Error("port, secret or pid missing");
  // Kept as int64 until the range check, so a port of 70000 is refused instead of being narrowed
  // to an int first.
  int64_t portNumber = port->get<int64_t>();
  info.secret = secret->get<std::string>();
  info.pid = pid->get<int64_t>();
  if (portNumber <= 0 || portNumber > 65535 || info.pid <= 0 || info.secret.empty())
    return Status::Error("port, secret or pid out of range");
  info.port = static_cast<int>(portNumber);
  // root and started_ms are optional; when missing or of another type they keep their defaults, ""
  // and 0.
  if (auto root = j.find("root"); root != j.end() && root->is_string()) info.root = root->get<std::string>();
  if (auto started = j.find("started_ms"); started != j.end() && started->is_number_integer())
    info.startedMs = started->get<int64_t>();
  return info;
}

Status WritePrivateFile(const std::string& file, const std::string& content) {
  fileio::ReplaceOptions options;
  options.mode = 0600;
  // exactMode sets 0600 regardless of the umask; it is allowed here because tempPath is left
  // empty, so a fresh temporary name is used.
  options.exactMode = true;
  return fileio::ReplaceFileContents(file, content, options);
}

Result<std::string> Publish(const ServiceInfo& info) {
  Result<std::string> dir = Dir();
  if (!dir.ok()) return dir.status();
  if (Status s = EnsurePrivateDir(*dir, true); !s.ok()) return s;
  // Files of crashed services would only be skipped by every reader.
  for (const std::string& name : ListNames(*dir)) {
    if (!isServiceFileName(name)) continue;
    std::string file = path::Join(*dir, name);
    Result<std::string> text = ReadPrivateFile(file);
    if (!text.ok()) continue;
    Result<ServiceInfo> other = Decode(*text);
    // This process's own record is not withdrawn but replaced by the write below; files that
    // cannot be read or decoded are left in place.
    if (other.ok() && other->pid != info.pid && !ProcessAlive(other->pid)) Withdraw(file);
  }
  // The name comes from the pid, e.g. pid 4312 gives "service-4312.json", so each process has one
  // record and republishing overwrites it.
  std::string file = path::Join(*dir, kPrefix + std::to_string(info.pid) + kSuffix);
  if (Status s = WritePrivateFile(file, Encode(info)); !s.ok()) return s;
  return file;
}

void Withdraw(const std::string& file) { fileio::RemoveFile(file); }

Found List() {
  Found found;
  Result<std::string> dir = Dir();
  if (!dir.ok()) return found;
  if (Status s = EnsurePrivateDir(*dir, false); !s.ok()) {
    // A folder that is missing just means no service has run.
    if (s.Code() != StatusCode::kNotFound) found.refused.push_back(s.Message());
    return found;
  }
  for (const std::string& name : ListNames(*dir)) {
    if (!isServiceFileName(name)) continue;
    std::string file = path::Join(*dir, name);
    Result<std::string> text = ReadPrivateFile(file);
    if (!text.ok()) {
      // kNotFound is not reported: the file may have been withdrawn between listing and reading.
      if (text.status().Code() != StatusCode::kNotFound) found.refused.push_back(text.status().Message());
      continue;
    }
    Result<ServiceInfo> info = Decode(*text);
    if (!info.ok()) {
      found.refused.push_back(file + ": " + info.status().Message());
      continue;
    }
    // The stale file is only skipped here; Publish is what removes it.
    if (!ProcessAlive(info->pid)) continue;  // left by a service that crashed
    info->file = file;
    found.services.push_back(std::move(*info));
  }
  std::stable_sort(found.services.begin(), found.services.end(),
                   [](const ServiceInfo& a, const ServiceInfo& b) {
                     // Newest startedMs first, and larger pid first on a tie; records without
                     // started_ms have 0 and sort last.
                     return a.startedMs != b.startedMs ? a.startedMs > b.startedMs : a.pid > b.pid;
                   });
  return found;
}

}  // namespace velk::runtime
