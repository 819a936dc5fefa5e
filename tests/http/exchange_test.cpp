// The socket-free parts of the HTTP layer: canonical paths, target splitting, routing outcomes,
// header helpers and the response head.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/exchange.h"

namespace pellith::http {
namespace {

// These tests feed fixed inputs to the HTTP helpers and compare the exact results, without sockets
// or threads. One table of paths serves two tests, so the function that cleans a path and the one
// that checks it are held to the same cases. The Resolve tests cover the whole way of a request
// target: it is split, its path decoded and cleaned, and the outcome is a route, a ready reply or
// a bad request. The rest check header edits, route lookup and the exact bytes of response heads.
struct PathCase {
  std::string in;
  std::string want;
};

// A trailing slash survives only if the input ends in one: "/a/./" gives "/a/" but "/a/." gives
// "/a". A ".." at the root has nothing to remove and is dropped, so "/../../x" gives "/x". Only
// whole segments "." and ".." are special; "..." and "..b" are ordinary names.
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

// The check must be true exactly when cleaning changes nothing: true for "/a/", false for "/a//".
// The second expectation shows that a cleaned path is itself clean, so following a redirect can't
// lead to another one for the same reason.
TEST(CanonicalPath, IsCanonicalAgreesWithCanonicalPath) {
  for (const auto& c : kPathCases) {
    EXPECT_EQ(IsCanonicalPath(c.in), CanonicalPath(c.in) == c.in) << "path \"" << c.in << "\"";
    EXPECT_TRUE(IsCanonicalPath(c.want)) << "canonical form \"" << c.want << "\"";
  }
}

// The split is at the first '?', so later ones stay in the query. The path comes back as written,
// with "//x" not cleaned, and is empty for an absolute target that has none. "/a?" and "/a" give
// the same result.
TEST(SplitTarget, OriginAndAbsoluteForms) {
  struct Case {
    std::string target, path, query;
  };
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
  // An unescaped '?' or '#' would end the path, and a bare '%' would read as an escape, so all
  // three are encoded. The two UTF-8 bytes of the last character are escaped one by one, as
  // %C3%A9.
  AppendEscapedPath(out, "/a b/~x-y_z.1/$&+,:;=@/?#%\"<\xC3\xA9");
  EXPECT_EQ(out, "/a%20b/~x-y_z.1/$&+,:;=@/%3F%23%25%22%3C%C3%A9");
}

class ResolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.Handle("/decision/bundle", [](const Request&) { return Response{}; });
    router_.Handle(
        "/x", [](const Request&) { return Response{}; }, Dispatch::kInline);
  }

  // Resolve fills request_ and reply_ through references, so both are reset first; otherwise a
  // test could pass on values left by its previous call.
  Resolution ResolveFor(std::string method, std::string_view target) {
    request_ = Request{};
    request_.method = std::move(method);
    reply_ = Response{};
    return Resolve(router_, target, request_, reply_);
  }

  Router router_;
  Request request_;
  Response reply_;
};

// The path is decoded, cleaned, then escaped again: "/a%2F%2Fb" becomes "/a//b" and then "/a/b".
// In "/%3F/./" the decoded '?' must turn back into %3F, or the Location would start a query there.
// The query is copied raw, so "y=%2F" stays, an empty one loses its '?', and an absolute target
// loses its host.
TEST_F(ResolveTest, NonCanonicalPathsRedirectWithTheQuery) {
  struct Case {
    std::string target, location;
  };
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
    // Stops the test before headers[0] is read from an empty vector.
    ASSERT_FALSE(reply_.headers.empty()) << c.target;
    EXPECT_EQ(reply_.headers[0].name, "Location");
    EXPECT_EQ(reply_.headers[0].value, c.location) << c.target;
  }
}

// The same target appears in two forms: raw in Location, and HTML-escaped in the link, where &
// becomes &amp; and the quote &#34;. The POST reply has no body and so no Content-Type, which
// leaves Location as its one header.
TEST_F(ResolveTest, RedirectBodyOnlyForGetAndHeadAndHtmlEscaped) {
  ResolveFor("GET", "//x?a=1&b=\"<");
  EXPECT_EQ(reply_.body, "<a href=\"/x?a=1&amp;b=&#34;&lt;\">Moved Permanently</a>.\n\n");
  ASSERT_EQ(reply_.headers.size(), 2u);
  EXPECT_EQ(reply_.headers[0].value, "/x?a=1&b=\"<");
  EXPECT_EQ(reply_.headers[1].name, "Content-Type");
  EXPECT_EQ(reply_.headers[1].value, "text/html; charset=utf-8");

  ResolveFor("POST", "/decision//bundle");
  EXPECT_EQ(reply_.status, 301);
  EXPECT_TRUE(reply_.body.empty());
  ASSERT_EQ(reply_.headers.size(), 1u);
  EXPECT_EQ(reply_.headers[0].value, "/decision/bundle");
}

TEST_F(ResolveTest, ExactRoutesAndNotFound) {
  Resolution r = ResolveFor("POST", "/decision/bundle?trace=1");
  ASSERT_EQ(r.kind, Resolution::Kind::kRoute);
  // Compares addresses: the resolution points at the router's own entry, not at a copy.
  EXPECT_EQ(r.route, router_.Find("/decision/bundle"));
  EXPECT_EQ(request_.path, "/decision/bundle");
  EXPECT_EQ(request_.rawQuery, "trace=1");

  // Decoded before matching: %78 is 'x'.
  r = ResolveFor("GET", "/%78");
  ASSERT_EQ(r.kind, Resolution::Kind::kRoute);
  EXPECT_EQ(r.route->dispatch, Dispatch::kInline);

  // All of these are already canonical, so none redirects. They cover a trailing slash, an extra
  // segment, a mere prefix, different case and an unknown name.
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
  // The first escape has no hex digits, and the second ends after one.
  EXPECT_EQ(ResolveFor("GET", "/x%zz").kind, Resolution::Kind::kBadRequest);
  EXPECT_EQ(ResolveFor("GET", "/x%4").kind, Resolution::Kind::kBadRequest);
  // The query is passed on raw, so a bad escape there is the handler's business.
  EXPECT_EQ(ResolveFor("GET", "/x?%zz").kind, Resolution::Kind::kRoute);
}

TEST(Headers, RequestLookupIgnoresCaseAndTakesTheFirst) {
  Request r;
  r.headers = {{"Content-Type", "a"}, {"X-Id", "1"}, {"x-id", "2"}};
  EXPECT_EQ(r.HeaderValue("content-type"), "a");
  EXPECT_EQ(r.HeaderValue("X-ID"), "1");
  // A missing field reads as empty text, so a caller can't tell it from a field with an empty
  // value.
  EXPECT_EQ(r.HeaderValue("Missing"), "");
}

TEST(Headers, SetReplacesEveryValueInPlaceAndRemoveDropsAll) {
  Response r;
  r.headers = {{"A", "1"}, {"content-type", "old"}, {"B", "2"}, {"Content-Type", "older"}};
  // The first match keeps its place and its spelling "content-type" and takes the new value, while
  // the later "Content-Type" is dropped, so four fields become three.
  r.SetHeader("Content-Type", "new");
  ASSERT_EQ(r.headers.size(), 3u);
  EXPECT_EQ(r.headers[1].name, "content-type");
  EXPECT_EQ(r.headers[1].value, "new");
  EXPECT_EQ(r.headers[2].name, "B");

  r.SetHeader("C", "3");
  EXPECT_EQ(r.headers.back().name, "C");

  r.headers.push_back({"a", "again"});
  r.RemoveHeader("A");
  // Adding "C" and "a" made five fields, and removing "A" and "a" leaves three. The loop below
  // compares exact spelling, so it is this count that shows "a" went too.
  ASSERT_EQ(r.headers.size(), 3u);
  for (const auto& h : r.headers) EXPECT_NE(h.name, "A");
  r.RemoveHeader("Absent");
  EXPECT_EQ(r.headers.size(), 3u);
}

// The second Handle replaces the dispatch as well as the handler. Find neither ignores case nor
// drops a trailing slash.
TEST(Router, LaterRegistrationReplacesAndFindIsExact) {
  Router router;
  router.Handle("/a", [](const Request&) { return Response{.status = 201, .headers = {}, .body = {}}; });
  router.Handle(
      "/a", [](const Request&) { return Response{.status = 202, .headers = {}, .body = {}}; }, Dispatch::kInline);
  const Router::Route* route = router.Find("/a");
  ASSERT_NE(route, nullptr);
  EXPECT_EQ(route->handler(Request{}).status, 202);
  EXPECT_EQ(route->dispatch, Dispatch::kInline);
  EXPECT_EQ(router.Find("/a/"), nullptr);
  EXPECT_EQ(router.Find("/A"), nullptr);
  EXPECT_EQ(router.Find(""), nullptr);
}

// The handler's Content-Length of 999 and its Transfer-Encoding are left out, and the length is
// taken from the body: "{}\n" is 3 bytes. The return value tells whether the body is to be sent
// after the head.
TEST(ResponseHead, HeadersInOrderWithServerFraming) {
  Response r;
  r.status = 200;
  r.headers = {{"Content-Type", "application/json"},
               {"Content-Length", "999"},
               {"X-A", "1"},
               {"Transfer-Encoding", "chunked"},
               {"X-B", "2"}};
  r.body = "{}\n";
  std::string head;
  EXPECT_TRUE(WriteResponseHead(head, r, {.version = 11, .keepAlive = true, .headOnly = false}));
  EXPECT_EQ(head, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-A: 1\r\nX-B: 2\r\nContent-Length: 3\r\n\r\n");

  // HEAD: same length announced, no body.
  EXPECT_FALSE(WriteResponseHead(head, r, {.version = 11, .keepAlive = false, .headOnly = true}));
  EXPECT_NE(head.find("Content-Length: 3\r\nConnection: close\r\n\r\n"), std::string::npos);

  // HTTP/1.0 closes by default, so keeping the connection has to be stated; the 1.1 head above
  // needs no such field.
  EXPECT_TRUE(WriteResponseHead(head, r, {.version = 10, .keepAlive = true, .headOnly = false}));
  // rfind with position 0 can match only at the start. As head is reused, this also shows that
  // each call replaces the earlier text.
  EXPECT_EQ(head.rfind("HTTP/1.0 200 OK\r\n", 0), 0u);
  EXPECT_NE(head.find("Connection: keep-alive\r\n"), std::string::npos);
}

TEST(ResponseHead, ReasonPhrasesAndBodylessStatuses) {
  Response r;
  std::string head;
  for (const auto& [status, line] : std::vector<std::pair<int, std::string>>{
           {301, "HTTP/1.1 301 Moved Permanently\r\n"},
           {404, "HTTP/1.1 404 Not Found\r\n"},
           {405, "HTTP/1.1 405 Method Not Allowed\r\n"},
           {500, "HTTP/1.1 500 Internal Server Error\r\n"},
           {503, "HTTP/1.1 503 Service Unavailable\r\n"},
       }) {
    r.status = status;
    WriteResponseHead(head, r, {});
    EXPECT_EQ(head.rfind(line, 0), 0u) << head;
    EXPECT_NE(head.find("Content-Length: 0\r\n"), std::string::npos);
  }
  // A 204 never has a body in HTTP, so the text set here must be neither announced nor sent.
  r.status = 204;
  r.body = "ignored";
  EXPECT_FALSE(WriteResponseHead(head, r, {}));
  EXPECT_EQ(head.find("Content-Length"), std::string::npos);
}

// The body repeats the status and its phrase: 3 digits, a space and 11 letters and spaces make the
// announced 15 bytes.
TEST(ConnectionError, PlainTextAndClose) {
  std::string out;
  WriteConnectionError(out, 400, 11);
  EXPECT_EQ(out,
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
            "Content-Length: 15\r\n\r\n400 Bad Request");
}

}  // namespace
}  // namespace pellith::http
