// The state behind the handles of zeq/amqp.h, shared by the sources of the
// client API. Not installed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "zeq/amqp.h"
#include "zeqWebSocket_Protocols.h"

namespace zeq::amqp {

// "condition: description (host:port)", leaving out what is empty.
std::string error_text(const std::string& condition, const std::string& description,
                       const std::string& host_port);

struct message::impl {
  std::string body;
  binary bytes;
  bool binary_body = false;
  std::string id, correlation_id, to, subject, reply_to, content_type, content_encoding, group_id, user_id;
  std::int64_t creation_ms = 0;
  bool durable = false;
  std::uint8_t priority = 4;
  std::uint32_t ttl = 0;
  std::uint32_t delivery_count = 0;
  bool redelivered = false;
  std::map<std::string, value> properties, annotations;
};

std::unique_ptr<TzeqAMQP1Message> to_engine(const message& m);
message from_engine(TzeqAMQP1Message& m);

struct tracker::impl {
  explicit impl(std::string host_port);
  // Sets the outcome once (a failed one makes the future throw), then runs
  // the callbacks; later calls do nothing.
  void finish(const outcome& result);

  const std::string host_port;
  std::mutex lock;
  std::promise<outcome> promise;
  std::shared_future<outcome> future;
  std::optional<outcome> result;
  std::vector<std::function<void(const outcome&)>> callbacks;
};

struct delivery::impl {
  std::weak_ptr<receiver::impl> link;
  std::string session;
  std::uint32_t id = 0;
  std::uint64_t generation = 0;  // the connection it came on
  amqp::message message;
  std::atomic<bool> settled{false};
  bool sent_settled = false;  // by the broker: there is nothing to answer
  std::string host_port;
};

struct sender::impl {
  std::weak_ptr<connection::impl> owner;
  std::string name, address, host_port;
  sender_options options;

  std::mutex lock;  // ended, unwritten
  std::condition_variable changed;
  // Why the link can no longer be used.
  std::optional<error> ended;
  // Messages handed to the link and not yet written (waiting for credit, or
  // for the writer): at most options.max_pending.
  std::uint32_t unwritten = 0;

  void end(const error& why);
  std::optional<error> why();
  // Waits up to the send time-out for room for one more message and counts
  // it; throws when the link ends meanwhile or no room comes.
  void reserve();
  // One message written, or given up.
  void written();
};

struct receiver::impl {
  std::weak_ptr<connection::impl> owner;
  std::string name, address, host_port;
  receiver_options options;
  std::mutex lock;  // queue, ended
  std::condition_variable changed;
  std::deque<std::shared_ptr<delivery::impl>> queue;
  std::optional<error> ended;
  // Credit: the link asks for credit_window messages more than the
  // application has taken; taken counts those not yet granted again.
  std::uint32_t window = 1;
  std::uint32_t taken = 0;
  void end(const error& why);
  // The application took one message: once half the window is taken, the
  // broker may send that many more.
  void took_one();
};

struct connection::impl {
  impl(std::string host, int port, connection_options options);
  // Stops the transport first: no handler runs once the components go.
  ~impl();

  // Connects and waits for the broker's open and the session; throws.
  void open();
  void close() noexcept;
  error closed_error() const;
  // The first failure of the connection, if any (under lock).
  std::optional<error> failure_now();
  // Records the first failure and ends everything that waits on the connection.
  void fail(const error& why);
  // Settles a received delivery; throws when it can no longer be settled.
  void settle(const std::string& session, std::uint32_t id, std::uint64_t generation,
              TzeqAMQP1DeliveryState* state);
  // Lets the receiver link aLink take aMore messages more; nothing when it is gone.
  void allow(const std::string& link, std::uint32_t more) noexcept;
  // The refusal the broker gave a link (its detach's error), taken; waits
  // up to wait for it.
  std::optional<error> take_refusal(const std::string& link, std::chrono::milliseconds wait);
  // An exception a component call raised, as the error to throw.
  error error_from(const std::exception& e, const std::string& fallback_condition);
  std::string next_message_id();

  const std::string host;
  const int port;
  const std::string host_port;
  const connection_options options;
  const std::string session = "zeq-amqp";

  std::mutex lock;  // everything below up to the components
  std::condition_variable changed;
  bool opened = false, ended = false, closing = false;
  std::uint64_t generation = 0;  // connections opened (a reconnect adds one)
  // Deliveries a loss dropped before the application took them, by receiver:
  // the new links make room for them again.
  std::map<std::string, std::uint32_t> dropped;
  std::optional<error> failure;
  std::string last_exception;
  std::map<std::string, error> refusals;
  std::map<std::string, std::shared_ptr<tracker::impl>> trackers;
  // The sender of each message not yet written, by message id.
  std::map<std::string, std::shared_ptr<sender::impl>> unwritten;
  std::map<std::string, std::shared_ptr<sender::impl>> senders;
  std::map<std::string, std::shared_ptr<receiver::impl>> receivers;
  std::uint64_t message_count = 0;
  std::mutex close_lock;  // one close at a time

  // Last: destroyed first, while the state their handlers use is still there.
  std::unique_ptr<TzeqWebSocketClient> client;
  std::unique_ptr<TzeqWSPClient_AMQP1> amqp;
};

}  // namespace zeq::amqp
