#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace pellith::test {

// A plain NATS client subscribed to one subject, for tests that read what the service publishes.
// The subscription is confirmed by the server before Connect() returns, so anything published after
// it is seen. The client does not reconnect: a stopped server ends it.
class BusSubscriber {
 public:
  struct Message {
    std::string subject;
    std::string payload;
    bool hasReply = false;
    bool hasHeaders = false;
  };

  static Result<std::unique_ptr<BusSubscriber>> Connect(const std::string& url, const std::string& subject);
  ~BusSubscriber();
  BusSubscriber(const BusSubscriber&) = delete;
  BusSubscriber& operator=(const BusSubscriber&) = delete;

  // The next message, waiting at most `timeout`; nullopt when none came.
  std::optional<Message> Next(std::chrono::milliseconds timeout);
  // Publishes a payload on the subscribed subject and waits for the server to have it.
  Status Publish(std::string_view payload);

  struct Handles;
  explicit BusSubscriber(std::unique_ptr<Handles> handles);

 private:
  std::unique_ptr<Handles> handles_;
  std::string subject_;
};

}  // namespace pellith::test
