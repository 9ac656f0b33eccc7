// Settings, debug-log switch and content refresh: "/api/settings",
// "/api/debug-log" and "/api/refresh-content".
#include <thread>

#include "platform/log.h"
#include "server/body.h"
#include "server/server.h"

namespace velk {
namespace {

// Writes content_folders as JSON null when the setting is unset and as an array otherwise (an
// empty list gives []), so the page can tell "never set" from "set to nothing".
void writeSettings(JsonWriter& w, const AppSettings& s) {
  w.BeginObject();
  w.Key("content_folders").StringList(s.ContentFolders ? &*s.ContentFolders : nullptr);
  w.Field("debug_logging", s.DebugLogging);
  w.EndObject();
}

// The reply shape is {"settings":{...},"success":true}; GET and a successful POST both use it.
void replySettings(httplib::Response& res, const AppSettings& s) {
  JsonWriter w;
  w.BeginObject().Key("settings");
  writeSettings(w, s);
  w.Field("success", true).EndObject();
  ReplyJSON(res, w);
}

}  // namespace

// With no settings file path, defaults are returned and nothing is read.
AppSettings Server::loadSettings() const {
  std::string file = SettingsFile();
  if (file.empty()) return AppSettings();
  return LoadSettingsFile(file);
}

// With no settings file path, nothing is written and a default-constructed Status is returned.
Status Server::saveSettings(const std::vector<std::string>* folders, bool debugLogging) const {
  std::string file = SettingsFile();
  if (file.empty()) return Status();
  return SaveSettingsFile(file, folders, debugLogging);
}

// Any method other than POST only reads: the reply is the saved file, not the in-memory state.
void Server::handleSettings(const httplib::Request& req, httplib::Response& res) {
  if (req.method != "POST") {
    replySettings(res, loadSettings());
    return;
  }
  // A key missing from the body switches that setting to empty or off.
  AppSettings posted;
  posted.DebugLogging = false;
  BodyReader body(req.body);
  std::vector<std::string> folders;
  bool hasFolders = false;
  // hasFolders stays false for a missing key or null, so ContentFolders stays unset and is saved
  // as a null pointer, unlike an empty array, which is saved as an empty list.
  body.GetOptionalStringList("content_folders", folders, hasFolders);
  if (hasFolders) posted.ContentFolders = std::move(folders);
  body.GetBool("debug_logging", posted.DebugLogging);
  // An empty body (an "EOF" error) or any wrong-typed field is answered 400, and nothing is saved
  // or applied.
  if (!body.status().ok()) {
    ReplyJSONError(res, 400, body.status().Message());
    return;
  }
  // Content runs read their folders from the file: one not written leaves
  // every setting as it was, and the page is told.
  if (Status st =
          saveSettings(posted.ContentFolders ? &*posted.ContentFolders : nullptr, posted.DebugLogging);
      !st.ok()) {
    ReplyJSONError(res, 500, "cannot save the settings: " + st.Message());
    return;
  }
  // The live switch changes only after the file is written; without contentRuns only the file
  // changes.
  if (contentRuns) contentRuns->SetDebugLogging(posted.DebugLogging);
  replySettings(res, posted);
}

// Without contentRuns this always reports false, and a POST is ignored.
void Server::handleDebugLog(const httplib::Request& req, httplib::Response& res) {
  if (!contentRuns) {
    ReplyJSON(res, nlohmann::json{{"enabled", false}});
    return;
  }
  if (req.method == "POST") {
    BodyReader body(req.body);
    bool enabled = false;
    body.GetBool("enabled", enabled);
    if (body.status().ok()) {
      // Only the debug flag changes: the saved folders are read back first and written again
      // unchanged.
      AppSettings current = loadSettings();
      if (Status st = saveSettings(current.ContentFolders ? &*current.ContentFolders : nullptr, enabled);
          !st.ok()) {
        ReplyJSONError(res, 500, "cannot save the settings: " + st.Message());
        return;
      }
      contentRuns->SetDebugLogging(enabled);
      Logf("[Server] Debug logging toggled: {}", enabled);
      ReplyJSON(res, nlohmann::json{{"enabled", enabled}, {"success", true}});
      return;
    }
  }
  // A POST whose body fails to decode also lands here and gets the current state, with no error
  // status.
  ReplyJSON(res, nlohmann::json{{"enabled", contentRuns->IsDebugLogging()}});
}

void Server::handleRefreshContent(const httplib::Request&, httplib::Response& res) {
  if (!contentRuns) {
    Logf("[RefreshContent] Scanner not initialized");
    // The failure is sent with status 200, not an error code.
    ReplyJSONError(res, 200, "scanner not initialized");
    return;
  }
  // One test-and-set: of two requests arriving together only one starts.
  if (!contentRuns->TryStartContentIndexing()) {
    Logf("[RefreshContent] Content indexing already in progress, skipping duplicate start");
    ReplyJSON(res,
              nlohmann::json{
                  {"message", "Content indexing already in progress"}, {"running", true}, {"success", true}});
    return;
  }
  // The settings are read only after the run is claimed; unset folders become an empty list for
  // the run.
  AppSettings settings = loadSettings();
  std::vector<std::string> folders =
      settings.ContentFolders ? *settings.ContentFolders : std::vector<std::string>{};
  Logf("[RefreshContent] Initiating refresh with {} configured folder(s): {}", folders.size(),
       FormatList(folders));
  {
    MutexLock lock(mu_);
    // -1 marks a run in progress for /api/status until the background thread stores the count.
    lastContentIndexedCount_ = -1;
  }
  // The folders are captured by value; the detached thread uses this and contentRuns after the
  // handler has returned.
  std::thread([this, folders] {
    ContentRunResult run = contentRuns->RefreshContentIndexEx(folders);
    // A run has no failure of its own: files it cannot read are skipped.
    Logf("[RefreshContent] Background indexing completed. Files indexed: {}, err: <nil>", run.cached);
    MutexLock lock(mu_);
    lastContentIndexedCount_ = run.cached;
  }).detach();

  JsonWriter w;
  // The reply reports folders as stored: null when unset, even though the run itself got an empty
  // list.
  w.BeginObject().Key("folders").StringList(settings.ContentFolders ? &*settings.ContentFolders : nullptr);
  w.Field("running", true).Field("success", true).EndObject();
  ReplyJSON(res, w);
}

}  // namespace velk
