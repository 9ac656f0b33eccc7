// The runtime file's record: what a reader accepts.
#include "platform/runtime_file.h"

#include <gtest/gtest.h>

namespace velk::runtime {
namespace {

// Encodes a record with every field set and decodes it again, so each field must survive the round
// trip, including a start time too large for 32 bits.
TEST(RuntimeFile, RecordRoundTrips) {
  ServiceInfo in;
  in.port = 43210;
  in.secret = "00ff";
  // Quotes, UTF-8, and a Latin-1 byte that is not UTF-8 (kept as itself).
  in.root = "/home/u/\"quoted\" \xC3\xA9 caf\xE9";
  in.pid = 1234;
  in.startedMs = 1797328969942;
  Result<ServiceInfo> out = Decode(Encode(in));
  ASSERT_TRUE(out.ok()) << out.status().Message();
  EXPECT_EQ(out->port, in.port);
  EXPECT_EQ(out->secret, in.secret);
  EXPECT_EQ(out->root, in.root);
  EXPECT_EQ(out->pid, in.pid);
  EXPECT_EQ(out->startedMs, in.startedMs);
}

// Each text breaks one rule Decode enforces: valid JSON, an object, a port given as a number from
// 1 to 65535, a non-empty string secret, or a positive pid.
TEST(RuntimeFile, MalformedRecordsAreRejected) {
  const char* bad[] = {
      "",
      "[]",
      "{\"port\":1,\"secret\":\"s\"",
      "{\"secret\":\"s\",\"pid\":5}",
      "{\"port\":\"80\",\"secret\":\"s\",\"pid\":5}",
      "{\"port\":0,\"secret\":\"s\",\"pid\":5}",
      "{\"port\":65536,\"secret\":\"s\",\"pid\":5}",
      "{\"port\":4294967376,\"secret\":\"s\",\"pid\":5}",
      "{\"port\":80,\"secret\":\"\",\"pid\":5}",
      "{\"port\":80,\"secret\":\"s\",\"pid\":0}",
      "{\"port\":80,\"secret\":\"s\",\"pid\":-3}",
      "{\"port\":80,\"secret\":7,\"pid\":5}",
  };
  for (const char* text : bad) EXPECT_FALSE(Decode(text).ok()) << text;
  // The smallest valid record is accepted, so a Decode that rejected everything would fail here.
  EXPECT_TRUE(Decode("{\"port\":80,\"secret\":\"s\",\"pid\":5}").ok());
}

}  // namespace
}  // namespace velk::runtime
