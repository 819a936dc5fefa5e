/*
 * Gives a test a running server. The constructor listens before it starts the thread, so the port
 * is known once construction ends; the destructor stops the server, joins the thread and then
 * looks at what Run() returned. Failures are recorded with ADD_FAILURE rather than thrown.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <thread>

#include "http/server.h"
#include "support/http_client.h"

namespace pellith::test {

// An HttpServer on a free loopback port, served from a thread of its own for the life of the object.
class TestServer {
 public:
  explicit TestServer(http::Router router, http::ServerOptions options = {.ioThreads = 2, .workerThreads = 4})
      : server_(std::move(router), options) {
    auto listening = server_.Listen("127.0.0.1:0");
    if (!listening) {
      ADD_FAILURE() << "listen: " << listening.error().message;
      return;
    }
    thread_ = std::thread([this] { result_ = server_.Run(); });
  }

  ~TestServer() {
    server_.Stop();
    if (thread_.joinable()) thread_.join();
    // The server's thread writes result_, so it is read after the join. It stays empty when
    // listening failed, since no thread was started.
    if (result_ && !*result_) ADD_FAILURE() << "run: " << result_->error().message;
  }

  unsigned short Port() const { return server_.Port(); }
  http::HttpServer& Http() { return server_; }
  std::int64_t OpenConnections() const { return server_.OpenConnections(); }

  HttpClient Connect() {
    auto client = HttpClient::Connect("127.0.0.1", Port());
    if (!client) {
      ADD_FAILURE() << client.error().message;
      return HttpClient();
    }
    return std::move(*client);
  }

 private:
  http::HttpServer server_;
  std::thread thread_;
  std::optional<Status> result_;
};

}  // namespace pellith::test
