// Request-body decoding on arbitrary bytes: it must never crash or throw,
// and whatever it decodes must be usable by a handler.
#include <cstdint>
#include <string>
#include <vector>

#include "server/body.h"
#include "server/json_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  velk::BodyReader r(body);
  std::string s;
  bool b = false;
  std::vector<std::string> list;
  bool has = false;
  r.GetString("path", s);
  r.GetString("newName", s);
  r.GetBool("content", b);
  r.GetBool("cut", b);
  r.GetStringList("paths", list);
  r.GetOptionalStringList("content_folders", list, has);
  // Whatever was decoded can be written back out.
  velk::JsonWriter w;
  w.BeginObject().Field("s", s).Key("list").StringList(&list).Field("error", r.status().Message()).EndObject();
  (void)w.Finish();
  return 0;
}
