// The admin routes: found by their exact path only, a later registration replacing the earlier one
// with its deadline and late reply, and the same paths offered as a Router for resolving targets.

#include "http/admin_router.h"

#include <gtest/gtest.h>

#include <chrono>

#include "http/message.h"

namespace pellith::test {
namespace {

using namespace std::chrono_literals;
using http::AdminRouter;
using http::Request;
using http::Response;

TEST(AdminRouter, FindsExactPathsOnly) {
  AdminRouter routes;
  routes.Handle(
      "/health", [](const Request&, AdminRouter::Done) {}, 50ms,
      [] { return Response{.status = 503, .headers = {}, .body = "late\n"}; });
  const AdminRouter::Route* route = routes.Find("/health");
  ASSERT_NE(route, nullptr);
  EXPECT_EQ(route->deadline, 50ms);
  ASSERT_TRUE(route->late);
  EXPECT_EQ(route->late().status, 503);
  for (const char* other : {"/health/", "/Health", "/healthz", "/", ""})
    EXPECT_EQ(routes.Find(other), nullptr) << other;

  EXPECT_NE(routes.Paths().Find("/health"), nullptr);
  EXPECT_EQ(routes.Paths().Find("/metrics"), nullptr);
}

TEST(AdminRouter, ALaterRegistrationReplacesTheEarlierOne) {
  AdminRouter routes;
  int called = 0;
  routes.Handle(
      "/x", [&](const Request&, AdminRouter::Done) { called = 1; }, 10ms,
      [] { return Response{.status = 503, .headers = {}, .body = {}}; });
  routes.Handle("/x", [&](const Request&, AdminRouter::Done) { called = 2; });
  const AdminRouter::Route* route = routes.Find("/x");
  ASSERT_NE(route, nullptr);
  route->handler(Request{}, nullptr);
  EXPECT_EQ(called, 2);
  EXPECT_EQ(route->deadline.count(), 0);
  EXPECT_FALSE(route->late);
}

}  // namespace
}  // namespace pellith::test
