// The header helpers of requests and responses.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/message.h"

namespace pellith::http {
namespace {

// The two X-Id fields differ in case and value, so getting "1" for "X-ID" shows that the earlier
// one wins.
TEST(Headers, RequestLookupIgnoresCaseAndTakesTheFirst) {
  Request r;
  r.headers = {{"Content-Type", "a"}, {"X-Id", "1"}, {"x-id", "2"}};
  EXPECT_EQ(r.HeaderValue("content-type"), "a");
  EXPECT_EQ(r.HeaderValue("X-ID"), "1");
  EXPECT_EQ(r.HeaderValue("Missing"), "");
}

TEST(Headers, SetReplacesEveryValueInPlaceAndRemoveDropsAll) {
  Response r;
  r.headers = {{"A", "1"}, {"content-type", "old"}, {"B", "2"}, {"Content-Type", "older"}};
  // Four fields become three: the first match keeps its place and its own spelling of the name,
  // and the later match goes.
  r.SetHeader("Content-Type", "new");
  ASSERT_EQ(r.headers.size(), 3u);
  EXPECT_EQ(r.headers[1].name, "content-type");
  EXPECT_EQ(r.headers[1].value, "new");
  EXPECT_EQ(r.headers[2].name, "B");

  r.SetHeader("C", "3");
  EXPECT_EQ(r.headers.back().name, "C");

  // A second spelling of the name makes five fields; removing "A" must drop both and leave three.
  r.headers.push_back({"a", "again"});
  r.RemoveHeader("A");
  ASSERT_EQ(r.headers.size(), 3u);
  for (const auto& h : r.headers) EXPECT_NE(h.name, "A");
  r.RemoveHeader("Absent");
  EXPECT_EQ(r.headers.size(), 3u);
}

}  // namespace
}  // namespace pellith::http
