// Exact-path routes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/router.h"

namespace pellith::http {
namespace {

TEST(Router, LaterRegistrationReplacesAndFindIsExact) {
  Router router;
  router.Handle("/a", [](const Request&) { return Response{.status = 201, .headers = {}, .body = {}}; });
  // The second registration differs in both status and dispatch, so the checks below notice if
  // only one of them were replaced.
  router.Handle(
      "/a", [](const Request&) { return Response{.status = 202, .headers = {}, .body = {}}; }, Dispatch::kInline);
  const Router::Route* route = router.Find("/a");
  // Stops the test here, as the next lines dereference the pointer.
  ASSERT_NE(route, nullptr);
  EXPECT_EQ(route->handler(Request{}).status, 202);
  EXPECT_EQ(route->dispatch, Dispatch::kInline);
  // Neither a trailing slash nor letter case is normalised, and an unknown path yields null.
  EXPECT_EQ(router.Find("/a/"), nullptr);
  EXPECT_EQ(router.Find("/A"), nullptr);
  EXPECT_EQ(router.Find(""), nullptr);
}

}  // namespace
}  // namespace pellith::http
