/*
 * Wraps a NATS connection and a synchronous subscription so a test can read and publish on one
 * subject. Connect() builds both handles, keeps them in Handles and sets subject_ on the finished
 * object; Next() then pulls messages from the subscription, while Publish() sends on the same
 * connection. Raw connection, subscription and message pointers go into owning pointers before the
 * status is checked, so early returns release them.
 */
#include "bus_subscriber.h"

#include <nats/nats.h>

#include <cstdlib>

namespace pellith::test {

namespace {

struct OptionsDeleter {
  void operator()(natsOptions* o) const { natsOptions_Destroy(o); }
};
struct ConnectionDeleter {
  void operator()(natsConnection* c) const { natsConnection_Destroy(c); }
};
struct SubscriptionDeleter {
  void operator()(natsSubscription* s) const { natsSubscription_Destroy(s); }
};
struct MessageDeleter {
  void operator()(natsMsg* m) const { natsMsg_Destroy(m); }
};

// Call this right after the failing call, because nats_GetLastError() reports the latest error of
// the calling thread.
std::string ClientError(std::string_view what, natsStatus s) {
  return std::string(what) + ": " + natsStatus_GetText(s) + " (" + nats_GetLastError(nullptr) + ")";
}

}  // namespace

struct BusSubscriber::Handles {
  std::unique_ptr<natsConnection, ConnectionDeleter> connection;
  std::unique_ptr<natsSubscription, SubscriptionDeleter> subscription;  // destroyed before the connection
};

BusSubscriber::BusSubscriber(std::unique_ptr<Handles> handles) : handles_(std::move(handles)) {}

BusSubscriber::~BusSubscriber() {
  // Releases the subscription while its connection still exists; the connection goes when handles_
  // is destroyed, after this body.
  if (handles_) handles_->subscription.reset();
}

Result<std::unique_ptr<BusSubscriber>> BusSubscriber::Connect(const std::string& url, const std::string& subject) {
  natsOptions* rawOptions = nullptr;
  natsStatus s = natsOptions_Create(&rawOptions);
  if (s != NATS_OK) return Fail(ClientError("options", s));
  std::unique_ptr<natsOptions, OptionsDeleter> options(rawOptions);
  s = natsOptions_SetURL(options.get(), url.c_str());
  if (s == NATS_OK) s = natsOptions_SetAllowReconnect(options.get(), false);
  if (s != NATS_OK) return Fail(ClientError("options", s));

  auto handles = std::make_unique<Handles>();
  natsConnection* rawConnection = nullptr;
  s = natsConnection_Connect(&rawConnection, options.get());
  handles->connection.reset(rawConnection);
  if (s != NATS_OK) return Fail(ClientError("connect " + url, s));

  natsSubscription* rawSubscription = nullptr;
  s = natsConnection_SubscribeSync(&rawSubscription, handles->connection.get(), subject.c_str());
  handles->subscription.reset(rawSubscription);
  // The flush is a round trip that the server answers only after handling the subscribe sent
  // before it, so success within 5000 ms shows the subscription is in place.
  if (s == NATS_OK) s = natsConnection_FlushTimeout(handles->connection.get(), 5000);
  if (s != NATS_OK) return Fail(ClientError("subscribe " + subject, s));

  auto subscriber = std::make_unique<BusSubscriber>(std::move(handles));
  subscriber->subject_ = subject;
  return subscriber;
}

std::optional<BusSubscriber::Message> BusSubscriber::Next(std::chrono::milliseconds timeout) {
  natsMsg* raw = nullptr;
  const natsStatus s = natsSubscription_NextMsg(&raw, handles_->subscription.get(), timeout.count());
  std::unique_ptr<natsMsg, MessageDeleter> msg(raw);
  // A timeout and a lost connection both end here, so the caller cannot tell them apart.
  if (s != NATS_OK || !msg) return std::nullopt;
  Message out;
  out.subject = natsMsg_GetSubject(msg.get());
  const char* data = natsMsg_GetData(msg.get());
  // The explicit length keeps zero bytes inside the payload, and the copy outlives msg, which is
  // destroyed on return.
  out.payload.assign(data != nullptr ? data : "", static_cast<std::size_t>(natsMsg_GetDataLength(msg.get())));
  out.hasReply = natsMsg_GetReply(msg.get()) != nullptr;
  const char** keys = nullptr;
  int count = 0;
  if (natsMsgHeader_Keys(msg.get(), &keys, &count) == NATS_OK) {
    out.hasHeaders = count > 0;
    // The key array is the caller's to free; the strings it points to belong to the message.
    free(static_cast<void*>(keys));
  }
  return out;
}

Status BusSubscriber::Publish(std::string_view payload) {
  natsStatus s = natsConnection_Publish(handles_->connection.get(), subject_.c_str(), payload.data(),
                                        static_cast<int>(payload.size()));
  if (s == NATS_OK) s = natsConnection_FlushTimeout(handles_->connection.get(), 5000);
  if (s != NATS_OK) return Fail(ClientError("publish", s));
  return Ok();
}

}  // namespace pellith::test
