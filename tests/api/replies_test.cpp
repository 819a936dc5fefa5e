/*
 * Checks that a value JSON cannot express, here NaN, makes JsonReply answer with a plain-text 500
 * that carries the encoder's message, instead of sending a JSON body or throwing.
 */
#include "api/replies.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <string_view>

namespace pellith {
namespace {

std::string Header(const http::Response& r, std::string_view name) {
  for (const auto& h : r.headers)
    if (h.name == name) return h.value;
  return "<absent>";
}

TEST(ReplyForms, JsonReplyOfAnUnencodableValueIsA500) {
  auto reply = JsonReply(json::Value(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, "json: unsupported value: NaN\n");
  EXPECT_EQ(Header(reply, "Content-Type"), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace pellith
