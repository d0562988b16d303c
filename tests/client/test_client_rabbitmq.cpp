// The client API through RabbitMQ: messages with properties sent and their
// outcomes waited for; messages received and each settled by hand, later and
// from another thread; a wrong password refused with the broker's condition.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../peers/zeqTestPeers.h"
#include "zeq/amqp.h"
#include "zeqSysUtils.h"

namespace {

using namespace std::chrono_literals;
namespace amqp = zeq::amqp;

class ClientApiRabbitMQ : public ::testing::Test {
 protected:
  void SetUp() override {
    FPort = zeq::testpeers::PeerPort("rabbitmq");
    if (FPort == 0) GTEST_SKIP() << zeq::testpeers::PeerMissing("rabbitmq");
  }
  std::string URL() const { return "amqp://guest@127.0.0.1:" + std::to_string(FPort); }
  static std::string Queue() { return "/queue/zeq-api-" + zeq::NewGuidText(); }
  int FPort = 0;
};

TEST_F(ClientApiRabbitMQ, TenMessagesWithPropertiesAreSentAndSettledByHand) {
  const std::string queue = Queue();
  amqp::connection c(URL(), {.password = "guest"});
  {
    amqp::sender s = c.open_sender(queue);
    std::vector<amqp::tracker> trackers;
    // The callbacks run on the owner just after each future is ready.
    std::mutex counted;
    std::condition_variable more;
    int accepted = 0;
    for (int i = 0; i < 10; ++i) {
      amqp::message m("message " + std::to_string(i));
      m.id("id-" + std::to_string(i));
      m.subject("test");
      m.content_type("text/plain");
      m.durable(true);
      m.properties()["n"] = std::int64_t{i};
      m.properties()["kind"] = std::string("api");
      trackers.push_back(s.send(m));
      trackers.back().on_outcome([&](const amqp::outcome& o) {
        if (!o.is_accepted()) return;
        std::lock_guard<std::mutex> guard(counted);
        ++accepted;
        more.notify_all();
      });
    }
    for (amqp::tracker& t : trackers) {
      ASSERT_TRUE(t.wait_for(5s));
      EXPECT_EQ(t.get().state, amqp::outcome::accepted);
    }
    {
      std::unique_lock<std::mutex> guard(counted);
      EXPECT_TRUE(more.wait_for(guard, 5s, [&] { return accepted == 10; })) << accepted;
    }
    s.close();
  }

  // Received in order with their properties; settled only afterwards, from
  // another thread: accepted, except #3 released (it comes back).
  amqp::receiver r = c.open_receiver(queue);
  std::vector<amqp::delivery> received;
  for (int i = 0; i < 10; ++i) {
    std::optional<amqp::delivery> d = r.receive(5s);
    ASSERT_TRUE(d.has_value()) << "message " << i;
    const amqp::message& m = d->message();
    EXPECT_EQ(m.body(), "message " + std::to_string(i));
    EXPECT_EQ(m.id(), "id-" + std::to_string(i));
    EXPECT_EQ(m.subject(), "test");
    EXPECT_EQ(m.content_type(), "text/plain");
    EXPECT_TRUE(m.durable());
    ASSERT_EQ(m.properties().count("n"), 1u);
    EXPECT_EQ(std::get<std::int64_t>(m.properties().at("n")), i);
    EXPECT_EQ(std::get<std::string>(m.properties().at("kind")), "api");
    EXPECT_FALSE(d->settled());
    received.push_back(std::move(*d));
  }
  std::thread settler([&] {
    for (std::size_t i = 0; i < received.size(); ++i) {
      if (i == 3)
        received[i].release();
      else
        received[i].accept();
    }
  });
  settler.join();
  for (const amqp::delivery& d : received) EXPECT_TRUE(d.settled());
  EXPECT_THROW(received[0].accept(), amqp::error) << "settled once only";

  std::optional<amqp::delivery> again = r.receive(5s);
  ASSERT_TRUE(again.has_value()) << "the released message comes back";
  EXPECT_EQ(again->message().body(), "message 3");
  EXPECT_GE(again->message().delivery_count(), 0u);
  again->accept();
  r.close();

  // Nothing is left: every accept reached the broker.
  amqp::receiver empty = c.open_receiver(queue);
  EXPECT_FALSE(empty.receive(1s).has_value());
  c.close();
}

// A message with a binary body and every typed property kind comes back
// equal to what was sent.
TEST_F(ClientApiRabbitMQ, AMessageComesBackWithItsTypedValues) {
  const std::string queue = Queue();
  amqp::connection c(URL(), {.password = "guest"});
  amqp::message m;
  m.body(amqp::binary{0x00, 0xff, 0x10});
  m.correlation_id("corr-1");
  m.reply_to("/queue/replies");
  m.content_encoding("binary");
  m.group_id("g");
  m.priority(7);
  m.ttl(std::chrono::minutes(5));
  m.properties() = {{"long", std::int64_t{-3}}, {"ulong", std::uint64_t{3}},  {"double", 2.5}, {"bool", true},
                    {"text", std::string("t")}, {"bytes", amqp::binary{1, 2}}};
  m.annotations()["x-opt-zeq"] = std::string("annotated");
  ASSERT_TRUE(c.open_sender(queue).send(m).get().is_accepted());

  std::optional<amqp::delivery> d = c.open_receiver(queue).receive(5s);
  ASSERT_TRUE(d.has_value());
  const amqp::message& got = d->message();
  EXPECT_TRUE(got.body_is_binary());
  EXPECT_EQ(got.body_bytes(), (amqp::binary{0x00, 0xff, 0x10}));
  EXPECT_EQ(got.correlation_id(), "corr-1");
  EXPECT_EQ(got.reply_to(), "/queue/replies");
  EXPECT_EQ(got.content_encoding(), "binary");
  EXPECT_EQ(got.group_id(), "g");
  EXPECT_EQ(got.priority(), 7);
  EXPECT_EQ(got.properties(), m.properties());
  ASSERT_EQ(got.annotations().count("x-opt-zeq"), 1u);
  EXPECT_EQ(std::get<std::string>(got.annotations().at("x-opt-zeq")), "annotated");
  d->accept();
  c.close();
}

// A receiver lets the broker send at most credit_window messages ahead of
// what the application has taken: the rest stay in the queue for another
// consumer.
TEST_F(ClientApiRabbitMQ, AReceiverTakesNoMoreThanItsCreditWindowAhead) {
  const std::string queue = Queue();
  amqp::connection c(URL(), {.password = "guest", .credit_window = 4});
  {
    amqp::sender s = c.open_sender(queue);
    std::vector<amqp::tracker> sent;
    for (int i = 0; i < 20; ++i) sent.push_back(s.send(amqp::message("m" + std::to_string(i))));
    for (amqp::tracker& t : sent) ASSERT_TRUE(t.get().is_accepted());
  }
  amqp::receiver slow = c.open_receiver(queue);
  std::optional<amqp::delivery> first = slow.receive(5s);
  ASSERT_TRUE(first.has_value());
  first->accept();
  std::this_thread::sleep_for(300ms);  // time for a receiver that over-asks to take everything

  amqp::connection other(URL(), {.password = "guest"});
  amqp::receiver fast = other.open_receiver(queue);
  int rest = 0;
  while (std::optional<amqp::delivery> d = fast.receive(1s)) {
    d->accept();
    ++rest;
  }
  // The slow receiver holds its window (4) less the one it took, and the
  // grant of half a window once it has taken that many: never more than 5.
  EXPECT_GE(rest, 20 - 5) << "the slow receiver took more than its window";
  other.close();
  c.close();
}

TEST_F(ClientApiRabbitMQ, AWrongPasswordIsThrownWithTheBrokersCondition) {
  try {
    amqp::connection c(URL(), {.password = "not-the-password"});
    FAIL() << "connected with a wrong password";
  } catch (const amqp::error& e) {
    EXPECT_EQ(e.condition(), "amqp:unauthorized-access") << e.what();
    EXPECT_EQ(e.host_port(), "127.0.0.1:" + std::to_string(FPort));
    EXPECT_EQ(std::string(e.what()).find("not-the-password"), std::string::npos);
  }
}

}  // namespace
