// Canonical paths, target splitting and routing outcomes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/resolve.h"

namespace pellith::http {
namespace {

struct PathCase {
  std::string in;
  std::string want;
};

// A trailing slash survives only if the input ends in one: "/a/." gives "/a" but "/a/./" gives
// "/a/". Going up stops at the root, so "/../../x" is "/x", and names such as "..." or "..b" are
// ordinary.
const std::vector<PathCase> kPathCases = {
    {"", "/"},
    {"/", "/"},
    {"//", "/"},
    {"///", "/"},
    {"a", "/a"},
    {"a/b/", "/a/b/"},
    {"/decision/bundle", "/decision/bundle"},
    {"/decision//bundle", "/decision/bundle"},
    {"//x", "/x"},
    {"/a///b////c", "/a/b/c"},
    {"/a/./b", "/a/b"},
    {"/a/../b", "/b"},
    {"/a/b/../../c", "/c"},
    {"/..", "/"},
    {"/../..", "/"},
    {"/../../x", "/x"},
    {"/a/..", "/"},
    {"/a/../", "/"},
    {"/a/.", "/a"},
    {"/a/./", "/a/"},
    {"/a/b/..", "/a"},
    {"/a/b/../", "/a/"},
    {"/.", "/"},
    {"/./", "/"},
    {"/a/", "/a/"},
    {"/a//", "/a/"},
    {"/decision/bundle/", "/decision/bundle/"},
    {"/...", "/..."},
    {"/.a/..b/c.", "/.a/..b/c."},
    {"/a/.../b", "/a/.../b"},
    {"..", "/"},
    {"./a", "/a"},
};

TEST(CanonicalPath, Table) {
  for (const auto& c : kPathCases) EXPECT_EQ(CanonicalPath(c.in), c.want) << "path \"" << c.in << "\"";
}

TEST(CanonicalPath, IsCanonicalAgreesWithCanonicalPath) {
  for (const auto& c : kPathCases) {
    // The check must agree exactly with the rewrite: true if and only if CanonicalPath() would
    // return the input unchanged.
    EXPECT_EQ(IsCanonicalPath(c.in), CanonicalPath(c.in) == c.in) << "path \"" << c.in << "\"";
    EXPECT_TRUE(IsCanonicalPath(c.want)) << "canonical form \"" << c.want << "\"";
  }
}

TEST(SplitTarget, OriginAndAbsoluteForms) {
  struct Case {
    std::string target, path, query;
  };
  // The query starts at the first '?', and later ones belong to it. The scheme is matched in any
  // case, and a missing path stays empty. The path is not cleaned here: "//x" comes back as it is.
  const std::vector<Case> cases = {
      {"/a/b", "/a/b", ""},
      {"/a?q=1", "/a", "q=1"},
      {"/a?q=1?r=2", "/a", "q=1?r=2"},
      {"/a?", "/a", ""},
      {"http://example.com/x/y?z=1", "/x/y", "z=1"},
      {"HTTP://example.com:8080//x", "//x", ""},
      {"http://example.com", "", ""},
      {"http://example.com?q", "", "q"},
      {"*", "*", ""},
  };
  for (const auto& c : cases) {
    const Target t = SplitTarget(c.target);
    EXPECT_EQ(t.path, c.path) << c.target;
    EXPECT_EQ(t.rawQuery, c.query) << c.target;
  }
}

TEST(EscapedPath, KeepsPathCharactersAndEscapesTheRest) {
  std::string out;
  // The last two bytes form one UTF-8 character, and each is escaped separately with upper-case
  // hex digits.
  AppendEscapedPath(out, "/a b/~x-y_z.1/$&+,:;=@/?#%\"<\xC3\xA9");
  EXPECT_EQ(out, "/a%20b/~x-y_z.1/$&+,:;=@/%3F%23%25%22%3C%C3%A9");
}

class ResolveTest : public ::testing::Test {
 protected:
  // The second route is inline so that a test can tell it from the first by its dispatch.
  void SetUp() override {
    router_.Handle("/decision/bundle", [](const Request&) { return Response{}; });
    router_.Handle(
        "/x", [](const Request&) { return Response{}; }, Dispatch::kInline);
  }

  Resolution ResolveFor(std::string method, std::string_view target) {
    // Request and reply start fresh each time, so a test may resolve several targets without
    // seeing leftovers.
    request_ = Request{};
    request_.method = std::move(method);
    reply_ = Response{};
    return Resolve(router_, target, request_, reply_);
  }

  Router router_;
  Request request_;
  Response reply_;
};

TEST_F(ResolveTest, NonCanonicalPathsRedirectWithTheQuery) {
  struct Case {
    std::string target, location;
  };
  // The path is decoded, made canonical and escaped again: "/a%2F%2Fb" becomes "/a//b" and then
  // "/a/b", while "/%3F/./" keeps its %3F so that it does not turn into a query. The query is
  // copied undecoded, and an empty one loses its '?'.
  const std::vector<Case> cases = {
      {"//x", "/x"},
      {"/a/./b?q=1", "/a/b?q=1"},
      {"/a/../b?q=1", "/b?q=1"},
      {"//x?", "/x"},
      {"/a%2F%2Fb", "/a/b"},
      {"/%20x/.", "/%20x"},
      {"/%3F/./", "/%3F/"},
      {"http://host//x?y=%2F", "/x?y=%2F"},
      {"http://host", "/"},
      {"nothing-leading", "/nothing-leading"},
  };
  for (const auto& c : cases) {
    const Resolution r = ResolveFor("GET", c.target);
    ASSERT_EQ(r.kind, Resolution::Kind::kReply) << c.target;
    EXPECT_EQ(reply_.status, 301) << c.target;
    ASSERT_FALSE(reply_.headers.empty()) << c.target;
    EXPECT_EQ(reply_.headers[0].name, "Location");
    EXPECT_EQ(reply_.headers[0].value, c.location) << c.target;
  }
}

TEST_F(ResolveTest, RedirectBodyOnlyForGetAndHeadAndHtmlEscaped) {
  // The Location value carries the query unchanged; the same text in the body has its '&', quote
  // and '<' replaced by HTML entities.
  ResolveFor("GET", "//x?a=1&b=\"<");
  EXPECT_EQ(reply_.body, "<a href=\"/x?a=1&amp;b=&#34;&lt;\">Moved Permanently</a>.\n\n");
  ASSERT_EQ(reply_.headers.size(), 2u);
  EXPECT_EQ(reply_.headers[0].value, "/x?a=1&b=\"<");
  EXPECT_EQ(reply_.headers[1].name, "Content-Type");
  EXPECT_EQ(reply_.headers[1].value, "text/html; charset=utf-8");

  // The canonical path is a registered route, but the request is still redirected and not served.
  // Without a body there is no Content-Type either.
  ResolveFor("POST", "/decision//bundle");
  EXPECT_EQ(reply_.status, 301);
  EXPECT_TRUE(reply_.body.empty());
  ASSERT_EQ(reply_.headers.size(), 1u);
  EXPECT_EQ(reply_.headers[0].value, "/decision/bundle");
}

TEST_F(ResolveTest, ExactRoutesAndNotFound) {
  Resolution r = ResolveFor("POST", "/decision/bundle?trace=1");
  ASSERT_EQ(r.kind, Resolution::Kind::kRoute);
  EXPECT_EQ(r.route, router_.Find("/decision/bundle"));
  EXPECT_EQ(request_.path, "/decision/bundle");
  EXPECT_EQ(request_.rawQuery, "trace=1");

  // Decoded before matching: %78 is 'x'.
  r = ResolveFor("GET", "/%78");
  ASSERT_EQ(r.kind, Resolution::Kind::kRoute);
  EXPECT_EQ(r.route->dispatch, Dispatch::kInline);

  // These paths are already canonical, so they reach the lookup. It matches whole paths with case:
  // neither a prefix, a longer path nor a trailing slash finds the route.
  for (const char* target : {"/decision/bundle/", "/decision/bundle/extra", "/decision", "/X", "/nope"}) {
    r = ResolveFor("GET", target);
    ASSERT_EQ(r.kind, Resolution::Kind::kReply) << target;
    EXPECT_EQ(reply_.status, 404) << target;
    EXPECT_EQ(reply_.body, "404 page not found\n");
    ASSERT_EQ(reply_.headers.size(), 2u);
    EXPECT_EQ(reply_.headers[0].name, "Content-Type");
    EXPECT_EQ(reply_.headers[0].value, "text/plain; charset=utf-8");
    EXPECT_EQ(reply_.headers[1].name, "X-Content-Type-Options");
    EXPECT_EQ(reply_.headers[1].value, "nosniff");
  }
}

TEST_F(ResolveTest, InvalidEscapeIsABadRequest) {
  // The first escape has digits that are not hex, the second is cut short after one digit.
  EXPECT_EQ(ResolveFor("GET", "/x%zz").kind, Resolution::Kind::kBadRequest);
  EXPECT_EQ(ResolveFor("GET", "/x%4").kind, Resolution::Kind::kBadRequest);
  // The query is passed on raw, so a bad escape there is the handler's business.
  EXPECT_EQ(ResolveFor("GET", "/x?%zz").kind, Resolution::Kind::kRoute);
}

}  // namespace
}  // namespace pellith::http
