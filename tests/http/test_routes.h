#pragma once

// What the tests of the service port share (connection, session and server tests, over real
// loopback connections): routes whose handlers echo, block until released, throw or answer large, a
// probe of what they saw, a server on them, and reads that fail the test instead of returning errors.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/message.h"
#include "http/router.h"
#include "support/http_client.h"
#include "test_server.h"

namespace pellith::test {

// A one-shot signal between a test and a handler. Wait() gives up after a long while only so that a
// broken server fails the test instead of hanging it; the bound is longer than the test client's
// read timeout, so a handler stuck here shows up as a failed read elsewhere, not as a late answer.
class Gate {
 public:
  void Open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  bool Wait() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return open_; });
  }
  // For the next use, once nobody waits any more.
  void Close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

inline constexpr std::size_t kBigBody = 16u << 20;

inline std::string BigBody() {
  std::string body(kBigBody, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  return body;
}

// What the handlers saw, for the tests to check.
struct Probe {
  std::atomic<int> bundleCalls{0};
  Gate slowEntered;
  Gate slowRelease;
  std::mutex threadsMutex;
  std::vector<std::thread::id> workerThreads;  // of /work-thread, in order
  std::vector<std::thread::id> inlineThreads;  // of /inline-thread, in order
  std::thread::id slowThread;                  // of the last /slow
};

inline http::Router TestRoutes(Probe& probe) {
  http::Router router;
  router.Handle("/echo", [](const http::Request& r) {
    http::Response out;
    out.headers.push_back({"Content-Type", "text/plain"});
    out.headers.push_back({"X-Method", r.method});
    out.headers.push_back({"X-Path", r.path});
    out.headers.push_back({"X-Query", r.rawQuery});
    out.headers.push_back({"X-Test", std::string(r.HeaderValue("x-test"))});
    out.body = r.body;
    return out;
  });
  router.Handle(
      "/inline", [](const http::Request&) { return http::Response{.status = 200, .headers = {}, .body = "inline\n"}; },
      http::Dispatch::kInline);
  router.Handle("/work",
                [](const http::Request&) { return http::Response{.status = 200, .headers = {}, .body = "work\n"}; });
  router.Handle("/slow", [&probe](const http::Request&) {
    {
      std::lock_guard lock(probe.threadsMutex);
      probe.slowThread = std::this_thread::get_id();
    }
    probe.slowEntered.Open();
    if (!probe.slowRelease.Wait()) return http::Response{.status = 500, .headers = {}, .body = "never released\n"};
    return http::Response{.status = 200, .headers = {}, .body = "slow\n"};
  });
  router.Handle("/decision/bundle", [&probe](const http::Request&) {
    ++probe.bundleCalls;
    return http::Response{.status = 200, .headers = {}, .body = "bundle\n"};
  });
  router.Handle("/throw", [](const http::Request&) -> http::Response { throw std::runtime_error("boom"); });
  router.Handle(
      "/throw-inline", [](const http::Request&) -> http::Response { throw 42; }, http::Dispatch::kInline);
  router.Handle("/big",
                [](const http::Request&) { return http::Response{.status = 200, .headers = {}, .body = BigBody()}; });
  router.Handle("/slow-big", [&probe](const http::Request&) {
    probe.slowEntered.Open();
    if (!probe.slowRelease.Wait()) return http::Response{.status = 500, .headers = {}, .body = "never released\n"};
    return http::Response{.status = 200, .headers = {}, .body = BigBody()};
  });
  router.Handle("/work-thread", [&probe](const http::Request&) {
    std::lock_guard lock(probe.threadsMutex);
    probe.workerThreads.push_back(std::this_thread::get_id());
    return http::Response{.status = 200, .headers = {}, .body = "worker\n"};
  });
  router.Handle(
      "/inline-thread",
      [&probe](const http::Request&) {
        std::lock_guard lock(probe.threadsMutex);
        probe.inlineThreads.push_back(std::this_thread::get_id());
        return http::Response{.status = 200, .headers = {}, .body = "inline\n"};
      },
      http::Dispatch::kInline);
  router.Handle(
      "/teapot", [](const http::Request&) { return http::Response{.status = 418, .headers = {}, .body = "short\n"}; },
      http::Dispatch::kInline);
  return router;
}

class ServerTest : public ::testing::Test {
 protected:
  Probe probe_;
  TestServer server_{TestRoutes(probe_)};
};

// The tests that run many threads against the connections and the worker pool (also run under
// ThreadSanitizer).
class ServerConcurrencyTest : public ServerTest {};

inline HttpResponse MustRequest(HttpClient& client, std::string_view method, std::string_view target,
                                std::string_view body = {}, const HeaderList& headers = {}) {
  auto response = client.Request(method, target, body, headers);
  if (!response) {
    ADD_FAILURE() << method << " " << target << ": " << response.error().message;
    return {};
  }
  return std::move(*response);
}

inline HttpResponse MustRead(HttpClient& client, bool head = false) {
  auto response = client.ReadResponse(head);
  if (!response) {
    ADD_FAILURE() << "read: " << response.error().message;
    return {};
  }
  return std::move(*response);
}

// Waits (bounded) until the server counts `n` open connections.
inline bool WaitForOpenConnections(const TestServer& server, std::int64_t n) {
  for (int i = 0; i < 30000; ++i) {
    if (server.OpenConnections() == n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Waits (bounded) until the server counts `n` requests in flight: an answer may reach its client
// just before its connection's I/O thread marks it sent.
inline bool WaitForRequestsInFlight(TestServer& server, std::size_t n) {
  for (int i = 0; i < 30000; ++i) {
    if (server.Http().RequestsInFlight() == n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

}  // namespace pellith::test
