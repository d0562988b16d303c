// zeq::amqp: AMQP 1.0 for C++ programs.
//
//   zeq::amqp::connection c("amqp://guest@localhost", {.password = "guest"});
//   zeq::amqp::sender s = c.open_sender("orders");
//   zeq::amqp::message m("hello");
//   m.properties()["n"] = std::int64_t{1};
//   zeq::amqp::outcome o = s.send(m).get();   // accepted, rejected, ... or throws
//
//   zeq::amqp::receiver r = c.open_receiver("orders");
//   if (std::optional<zeq::amqp::delivery> d = r.receive(std::chrono::seconds(5))) d->accept();
//
// Failures. Every call that fails throws zeq::amqp::error: the AMQP condition
// ("amqp:unauthorized-access", "amqp:not-found", ...; "zeq:io" for a transport
// failure, "zeq:timeout" for no answer or no credit in time, "zeq:closed" once
// the connection or link has ended, "zeq:not-sent" for a message the link did
// not take, "zeq:usage" for a bad URL), the description, and the broker's
// host:port. A failure found later (a lost connection, a message not sent)
// reaches the call that waits for it: tracker::get, receiver::receive, a
// settlement, the next send. close() never throws and may be called at any
// time, any number of times.
//
// Threads. Every object may be used from any thread. Callbacks (a tracker's
// on_outcome, a receiver's on_message, on_error) of one connection never run
// at the same time: all run on the connection's one owner thread (the
// transport's read thread for on_error and for what a lost connection ends;
// the closing thread for what close() ends). A callback must not wait for
// what only that thread brings (a tracker's outcome, a receive), and must not
// destroy the last handle of its connection; settling a delivery or sending
// from a callback is fine.
//
// The header is light on purpose: every object keeps its state behind a
// pointer, and only the standard library is included.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace zeq::amqp {

using binary = std::vector<std::uint8_t>;

// An application property or annotation value: null, boolean, long, ulong,
// double, string or binary (a received value of another type arrives as its
// text).
using value = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, binary>;

class error : public std::runtime_error {
 public:
  error(std::string condition, std::string description, std::string host_port);
  // The AMQP condition, or one of the library's own ("zeq:io", "zeq:timeout",
  // "zeq:closed", "zeq:not-sent", "zeq:usage").
  const std::string& condition() const noexcept { return condition_; }
  const std::string& description() const noexcept { return description_; }
  // "host:port" of the broker; empty before a connection was tried.
  const std::string& host_port() const noexcept { return host_port_; }

 private:
  std::string condition_, description_, host_port_;
};

// A message is a value: copy it, move it, keep it after its delivery is settled.
class message {
 public:
  message();
  // A message whose body is one amqp-value string.
  explicit message(std::string body);
  message(const message&);
  message(message&&) noexcept;
  message& operator=(const message&);
  message& operator=(message&&) noexcept;
  ~message();

  // The body: text (an amqp-value string) or bytes (one data section). A
  // received body of another type reads as its text.
  const std::string& body() const;
  void body(std::string text);
  void body(binary bytes);
  bool body_is_binary() const;
  const binary& body_bytes() const;

  // The properties section.
  const std::string& id() const;
  void id(std::string);
  const std::string& correlation_id() const;
  void correlation_id(std::string);
  const std::string& to() const;
  void to(std::string);
  const std::string& subject() const;
  void subject(std::string);
  const std::string& reply_to() const;
  void reply_to(std::string);
  const std::string& content_type() const;
  void content_type(std::string);
  const std::string& content_encoding() const;
  void content_encoding(std::string);
  const std::string& group_id() const;
  void group_id(std::string);
  const std::string& user_id() const;
  void user_id(std::string);
  // Absent: the time since the epoch is zero.
  std::chrono::system_clock::time_point creation_time() const;
  void creation_time(std::chrono::system_clock::time_point);

  // The header section.
  bool durable() const;
  void durable(bool);
  std::uint8_t priority() const;  // 4 unless set
  void priority(std::uint8_t);
  std::chrono::milliseconds ttl() const;  // 0: none
  void ttl(std::chrono::milliseconds);
  std::uint32_t delivery_count() const;
  // Delivered before: the header's delivery-count says so, or this client
  // handed it out on a connection that was lost before its settlement got
  // through.
  bool redelivered() const;

  // Application properties (string keys) and message annotations (symbol keys).
  std::map<std::string, value>& properties();
  const std::map<std::string, value>& properties() const;
  std::map<std::string, value>& annotations();
  const std::map<std::string, value>& annotations() const;

  struct impl;
  // The library's own access to the fields.
  impl& state() const;

 private:
  std::unique_ptr<impl> impl_;
};

// What the broker did with a message sent (or why it did not get there).
struct outcome {
  enum kind : std::uint8_t { accepted, rejected, released, modified, failed };
  kind state = failed;
  // rejected: the broker's error; failed: why the message has no outcome.
  std::string condition;
  std::string description;
  // modified: the broker's flags.
  bool delivery_failed = false;
  bool undeliverable_here = false;
  bool is_accepted() const { return state == accepted; }
};

// The fate of one message sent: by std::future or by callback.
class tracker {
 public:
  tracker();
  // Waits for the outcome; throws error when the message has none (not sent,
  // connection lost before the broker answered).
  outcome get() const;
  // The same as a shared future (its get() throws the same error).
  std::shared_future<outcome> future() const;
  bool wait_for(std::chrono::milliseconds timeout) const;
  // Runs aCallback once with the outcome (failed included): at once on the
  // calling thread when it is known, else on the connection's owner thread,
  // just after the future became ready (a wait may return before it runs).
  void on_outcome(std::function<void(const outcome&)> callback) const;

  struct impl;
  explicit tracker(std::shared_ptr<impl>);

 private:
  std::shared_ptr<impl> impl_;
};

class connection;

// A received message and its settlement. Settle it once, at any time, from
// any thread; one never settled goes back to the broker when its receiver or
// connection ends.
class delivery {
 public:
  const amqp::message& message() const;
  amqp::message& message();
  // Each throws error when the delivery can no longer be settled (its
  // receiver or connection ended) or was settled already.
  void accept();
  void reject(const std::string& condition = "", const std::string& description = "");
  void release();
  void modify(bool delivery_failed, bool undeliverable_here);
  bool settled() const;

  struct impl;
  explicit delivery(std::shared_ptr<impl>);

 private:
  std::shared_ptr<impl> impl_;
};

struct sender_options {
  // The link's name; empty: a generated one.
  std::string name{};
  // Pre-settled: the broker gives no outcome, each tracker is accepted once
  // its message is written.
  bool settled = false;
  // Back-pressure: at most this many messages wait for the broker's credit
  // (or to be written); a send beyond it waits up to send_timeout for room,
  // then throws.
  std::uint32_t max_pending = 1000;
  std::chrono::milliseconds send_timeout{10000};
};

class sender {
 public:
  // Hands the message to the link and returns at once with its tracker;
  // throws error when the link or connection is gone or no room came in time.
  tracker send(const message& m);
  const std::string& address() const;
  // Detaches the link; never throws.
  void close() noexcept;

  struct impl;
  explicit sender(std::shared_ptr<impl>);

 private:
  std::shared_ptr<impl> impl_;
};

struct receiver_options {
  std::string name{};
  // When set, every delivery goes to it on the connection's owner thread
  // instead of receive().
  std::function<void(delivery)> on_message{};
  // The largest message taken, in bytes; 0: no limit.
  std::uint64_t max_message_size = 0;
};

class receiver {
 public:
  // The next delivery, waiting up to timeout; std::nullopt when none came.
  // Throws error when the link or connection ended and nothing is left.
  std::optional<delivery> receive(std::chrono::milliseconds timeout);
  const std::string& address() const;
  // Detaches the link (unsettled deliveries go back to the broker); never throws.
  void close() noexcept;

  struct impl;
  explicit receiver(std::shared_ptr<impl>);

 private:
  std::shared_ptr<impl> impl_;
};

struct connection_options {
  // SASL PLAIN credentials; a user in the URL counts as well. Without a
  // user: SASL ANONYMOUS.
  std::string user{};
  std::string password{};
  // SASL EXTERNAL instead: the TLS client certificate (cert_file) is the credential.
  bool sasl_external = false;
  // TLS (also by an amqps:// URL). Without ca_file the system's roots verify.
  bool tls = false;
  bool verify = true;
  std::string ca_file{}, cert_file{}, key_file{};
  // A proxy: http://[user@]host:port, socks4://, socks4a:// or socks5://.
  std::string proxy{};
  std::string proxy_password{};
  // The TCP connect, and the wait for the broker's open and for each link.
  std::chrono::milliseconds timeout{10000};
  // Announced in the open; 0: none.
  std::chrono::milliseconds idle_timeout{60000};
  // How many messages a receiver lets the broker send ahead of what the
  // application has taken (by receive, or on_message returning).
  std::uint32_t credit_window = 100;
  // The container-id; empty: generated. virtual_host: the hostname of the
  // open (empty: the host of the URL).
  std::string container_id{};
  std::string virtual_host{};
  // The connection ended without close() (on the transport's read thread).
  // With reconnect on, only once the attempts have run out.
  std::function<void(const error&)> on_error{};

  // Reconnect: a connection lost without close() (a broker restart, a
  // dropped socket) is made again, after delay and then each time
  // multiplier times longer up to max_delay, trying the URL's broker and
  // then each failover "host:port" in turn; senders and receivers come back
  // by themselves. Meanwhile sends are kept (and a message that had no
  // outcome is sent again: at least once; pre-settled ones at most once),
  // receive() waits, and a delivery received before the loss can no longer
  // be settled (its settle throws "zeq:closed"): the broker delivers it
  // again, and a message settled before the loss is not handed out again.
  struct reconnect_options {
    bool enabled = false;
    std::chrono::milliseconds delay{100};
    double multiplier = 2.0;
    std::chrono::milliseconds max_delay{10000};
    int max_attempts = 0;  // 0: no limit
    std::vector<std::string> failover{};
    // After each reconnect, with the broker's "host:port" and the attempt (on the reconnect thread).
    std::function<void(const std::string& host_port, int attempt)> on_reconnected{};
  };
  reconnect_options reconnect{};
};

class connection {
 public:
  // Connects (TCP, TLS, SASL, open) and returns once the broker's open came;
  // throws error for any failure on the way: amqp[s]://[user[:password]@]host[:port]
  explicit connection(const std::string& url, const connection_options& options = {});
  // Connects to host and port as the options say.
  connection(const std::string& host, int port, const connection_options& options);
  connection(connection&&) noexcept;
  connection& operator=(connection&&) noexcept;
  // Closes.
  ~connection();

  sender open_sender(const std::string& address, const sender_options& options = {});
  receiver open_receiver(const std::string& address, const receiver_options& options = {});
  // Ends the connection cleanly (waiting a short while for the broker's
  // answer); never throws, safe after anything.
  void close() noexcept;
  // True until close() or a loss.
  bool is_open() const;
  const std::string& host_port() const;

  struct impl;

 private:
  std::shared_ptr<impl> impl_;
};

}  // namespace zeq::amqp
