#include <gtest/gtest.h>

#include <cstring>
#include <tuple>

#include "server/body.h"
#include "server/json_writer.h"

namespace velk {
namespace {

TEST(JsonWriter, EscapesAndForms) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"a&b", "\"a\\u0026b\""},
      {"<x>", "\"\\u003cx\\u003e\""},
      {"q\"\\", "\"q\\\"\\\\\""},
      {"\n\r\t\x01", "\"\\n\\r\\t\\u0001\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", "\"\\u2028\\u2029\""},
      {"bad\xFFutf", "\"bad\\udcffutf\""},   // a byte that is not UTF-8: an escape readers undo
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},  // a real U+FFFD stays itself
      {"\xC3\xA9\xF0\x9F\x93\x81", "\"\xC3\xA9\xF0\x9F\x93\x81\""},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
  struct Num {
    double v;
    const char* want;
  } nums[] = {
      {0, "0"},       {1.5, "1.5"}, {0.123, "0.123"}, {12.345678, "12.345678"}, {0.000001, "0.000001"},
      {1e-7, "1e-7"}, {100, "100"}, {1e21, "1e+21"}};
  for (const Num& n : nums) EXPECT_EQ(FormatJsonDouble(n.v), n.want) << n.v;

  JsonWriter w;
  std::vector<std::string> empty;
  w.BeginObject()
      .Key("absent")
      .StringList(nullptr)
      .Key("empty")
      .StringList(&empty)
      .Field("n", int64_t{-3})
      .Field("ok", true)
      .EndObject();
  EXPECT_EQ(w.Finish(), "{\"absent\":null,\"empty\":[],\"n\":-3,\"ok\":true}\n");

  // Envelopes come out with their keys in byte order.
  JsonWriter e;
  e.Value(nlohmann::json{{"success", false}, {"error", "x"}, {"settings", 1}});
  EXPECT_EQ(e.Finish(), "{\"error\":\"x\",\"settings\":1,\"success\":false}\n");
}

TEST(BodyReader, DecodesLikeTheApiPromises) {
  struct Case {
    const char* body;
    const char* wantPath;
    bool wantOk;
    size_t wantLen = 0;  // for a path holding a zero byte
  } cases[] = {
      {"{\"path\":\"/a\"}", "/a", true},
      {"{\"PATH\":\"/b\"}", "/b", true},                          // case-insensitive match
      {"{\"Path\":\"/x\",\"path\":\"/exact\"}", "/exact", true},  // the exact key wins
      {"{\"PATH\":\"/1\",\"Path\":\"/2\"}", "/2", true},          // else the last match
      {"{\"path\":\"/a\"} trailing garbage", "/a", true},         // only the first value is read
      {"{\"other\":1}", "", true},                                // unknown keys ignored
      {"", "", false},                                            // no body
      {"{\"path\":", "", false},                                  // cut short
      {"not json", "", false},
      {"[9e994", "", false},                            // number overflow is an error, not a crash
      {"{\"path\":5}", "", false},                      // wrong type
      {"{\"path\":\"a\xFF\"}", "a\xEF\xBF\xBD", true},  // invalid UTF-8 reads as U+FFFD
      // The escapes replies give bytes that are not UTF-8 read as those bytes;
      // real characters, pairs and zero characters stay what they are.
      {"{\"path\":\"caf\\udce9\\uDCFF\"}", "caf\xE9\xFF", true},
      {"{\"path\":\"\\ufffd\\ud83d\\udcc1\"}", "\xEF\xBF\xBD\xF0\x9F\x93\x81", true},
      {"{\"path\":\"\\u0000\\u00e9\\\\udce9\"}", "\0\xC3\xA9\\udce9", true, 9},
      {"{\"x\":\"\\\"\\udc80\",\"path\":\"\\udc80\"}", "\x80", true},
      {"{\"path\":\"\\udc7f\"}", "", false},               // no byte of ours: refused as before
      {"\xEF\xBB\xBF {\"path\":\"/bom\"}", "/bom", true},  // a byte order mark may lead
  };
  for (const Case& c : cases) {
    BodyReader r(c.body);
    std::string path;
    r.GetString("path", path);
    EXPECT_EQ(path, std::string_view(c.wantPath, c.wantLen ? c.wantLen : std::strlen(c.wantPath))) << c.body;
    EXPECT_EQ(r.status().ok(), c.wantOk) << c.body << ": " << r.status().Message();
  }
  BodyReader empty("");
  EXPECT_EQ(empty.status().Message(), "EOF");

  // An object of more keys than any endpoint reads is refused unread (each
  // key is looked for among those before it); long lists are not objects.
  auto wide = [](size_t keys, bool asList) {
    std::string body = asList ? "{\"path\":\"/w\",\"paths\":[" : "{\"path\":\"/w\"";
    for (size_t k = 0; k < keys; k++)
      body += (asList ? (k ? ",\"" : "\"") : ",\"k") + std::to_string(k) + "\"" + (asList ? "" : ":0");
    return body + (asList ? "]}" : "}");
  };
  for (const auto& [keys, asList, ok] :
       {std::tuple{BodyReader::kMaxMembers - 1, false, true},
        std::tuple{BodyReader::kMaxMembers, false, false}, std::tuple{size_t{50000}, true, true}}) {
    BodyReader r(wide(keys, asList));
    std::string path;
    r.GetString("path", path);
    EXPECT_EQ(r.status().ok(), ok) << keys << " " << r.status().Message();
    EXPECT_EQ(path, ok ? "/w" : "") << keys;
  }

  BodyReader lists("{\"paths\":[\"a\",\"b\"],\"cut\":true,\"folders\":null}");
  std::vector<std::string> paths, folders = {"keep"};
  bool cut = false, has = true;
  lists.GetStringList("paths", paths);
  lists.GetBool("cut", cut);
  lists.GetOptionalStringList("folders", folders, has);
  EXPECT_EQ(paths, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(cut);
  EXPECT_FALSE(has);
}

}  // namespace
}  // namespace velk
