// The client API against peers scripted in the test process: every failure
// reaches the call that failed as zeq::amqp::error, with the AMQP condition,
// a description and the broker's host:port, and soon; close() after any of
// them returns quietly.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client_peer.h"
#include "zeq/amqp.h"

namespace {

using namespace std::chrono_literals;
using zeq::clientpeer::TPeer;
using Clock = std::chrono::steady_clock;
namespace amqp = zeq::amqp;
namespace cp = zeq::clientpeer;

// Runs aCall, which must throw zeq::amqp::error; the error, and how long it took.
std::optional<amqp::error> Caught(const std::function<void()>& aCall, Clock::duration& aTook) {
  const auto start = Clock::now();
  try {
    aCall();
  } catch (const amqp::error& e) {
    aTook = Clock::now() - start;
    return e;
  }
  aTook = Clock::now() - start;
  return std::nullopt;
}

// Opening a connection: each way it can fail is an error from the constructor.
TEST(ClientApiConnect, EveryFailureOfTheOpenIsThrownByTheConstructor) {
  const struct {
    const char* Name;
    TPeer::TScript Script;  // null: no peer
    std::string URL;        // "": the peer's
    amqp::connection_options Options;
    const char* Condition;
    const char* Description;  // a part of it
    std::string HostPort;     // "": the peer's
  } rows[] = {
      {"wrong password: SASL outcome auth",
       [](TPeer& p) {
         cp::Sasl(p, "PLAIN", 1);
         p.WaitForEnd();
       },
       "", amqp::connection_options{.user = "guest", .password = "wrong"}, "amqp:unauthorized-access",
       "SASL authentication failed", ""},
      {"SASL outcome sys-temp",
       [](TPeer& p) {
         cp::Sasl(p, "ANONYMOUS", 4);
         p.WaitForEnd();
       },
       "",
       {},
       "amqp:resource-limit-exceeded",
       "SASL authentication failed",
       ""},
      {"broker closes instead of opening",
       [](TPeer& p) {
         zeq::TBytes header;
         cp::Sasl(p, "ANONYMOUS", 0);
         p.Read(8, header);
         p.Send(zeq::testcommon::Cat(
             {zeq::testcommon::kAMQPHeader, cp::AmqpFrame(0x10, {zeq::testcommon::Str8("peer")}),
              cp::AmqpFrame(0x18, {zeq::testcommon::ErrorRecord("amqp:not-allowed", "vhost is down")})}));
         p.WaitForEnd();
       },
       "",
       {},
       "amqp:not-allowed",
       "vhost is down",
       ""},
      {"peer drops the connection during SASL",
       [](TPeer& p) {
         zeq::TBytes header;
         p.Read(8, header);
         p.Drop();
       },
       "",
       {},
       "zeq:io",
       "",
       ""},
      {"peer that is silent", [](TPeer& p) { p.WaitForEnd(); }, "",
       amqp::connection_options{.timeout = 500ms}, "zeq:timeout", "no open from the broker within 500 ms",
       ""},
      {"unknown host",
       nullptr,
       "amqp://no-such-host.invalid:5999",
       {},
       "zeq:io",
       "",
       "no-such-host.invalid:5999"},
      {"nothing listens", nullptr, "amqp://127.0.0.1:1", {}, "zeq:io", "", "127.0.0.1:1"},
      {"not an AMQP URL", nullptr, "http://user:secret@127.0.0.1", {}, "zeq:usage", "amqp://", ""},
      {"user information in the URL",
       nullptr,
       "amqp://us%40er:secret@127.0.0.1:1/vhost",
       {},
       "zeq:io",
       "",
       "127.0.0.1:1"},
      {"an IPv6 address", nullptr, "amqp://[::1]:1", {}, "zeq:io", "", "[::1]:1"},
      {"a port out of range", nullptr, "amqp://127.0.0.1:70000", {}, "zeq:usage", "invalid port", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    std::optional<TPeer> peer;
    if (row.Script) peer.emplace(row.Script);
    const std::string url = row.URL.empty() ? peer->URL() : row.URL;
    const std::string hostPort = row.HostPort.empty() && peer ? peer->HostPort() : row.HostPort;
    Clock::duration took{};
    const std::optional<amqp::error> e = Caught([&] { amqp::connection c(url, row.Options); }, took);
    ASSERT_TRUE(e.has_value()) << "no error";
    EXPECT_EQ(e->condition(), row.Condition) << e->what();
    EXPECT_NE(e->description().find(row.Description), std::string::npos) << e->what();
    EXPECT_EQ(e->host_port(), hostPort) << e->what();
    EXPECT_EQ(std::string(e->what()).find("secret"), std::string::npos) << "the password is never shown";
    EXPECT_LT(took, 2s) << e->what();
  }
}

// The SASL mechanism follows the options among those the broker offers:
// PLAIN with a user, ANONYMOUS without, EXTERNAL when asked for (PLAIN, when
// offered, is the client's choice whatever the options say).
TEST(ClientApiConnect, TheSaslMechanismFollowsTheOptions) {
  const struct {
    const char* Name;
    amqp::connection_options Options;
    std::vector<std::string> Offered;
    const char* Mechanism;
  } rows[] = {
      {"user and password", {.user = "u", .password = "p"}, {"ANONYMOUS", "PLAIN", "EXTERNAL"}, "PLAIN"},
      {"no user", {}, {"ANONYMOUS", "EXTERNAL"}, "ANONYMOUS"},
      {"external", {.sasl_external = true}, {"ANONYMOUS", "EXTERNAL"}, "EXTERNAL"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    std::promise<std::string> init;
    TPeer peer([&](TPeer& p) {
      zeq::TBytes header;
      if (!p.Read(8, header)) return;
      p.Send(cp::Cat(
          {cp::kSASLHeader, cp::Frame(1, 0, cp::Described(0x40, cp::List8({cp::SymArray8(row.Offered)})))}));
      if (p.ReadFrame() != 0x41) return;
      init.set_value(std::string(p.LastBody().begin(), p.LastBody().end()));
      p.Send(cp::Frame(1, 0, cp::Described(0x44, cp::List8({cp::UByte(1)}))));
      p.WaitForEnd();
    });
    EXPECT_THROW(amqp::connection(peer.URL(), row.Options), amqp::error);
    auto sent = init.get_future();
    ASSERT_EQ(sent.wait_for(2s), std::future_status::ready);
    EXPECT_NE(sent.get().find(row.Mechanism), std::string::npos);
  }
}

// A link the broker refuses: open_sender and open_receiver throw its
// condition and description; the connection stays usable.
TEST(ClientApiLinks, ARefusedLinkIsThrownWithTheBrokersCondition) {
  for (const bool sending : {true, false}) {
    SCOPED_TRACE(sending ? "sender" : "receiver");
    TPeer peer([&](TPeer& p) {
      if (!cp::OpenAndBegin(p) || !p.ReadUntil(0x12)) return;
      p.Send(cp::Refusal("l1", sending, "amqp:not-found", "no queue 'nowhere'"));
      p.AnswerClose();
    });
    amqp::connection c(peer.URL());
    Clock::duration took{};
    const std::optional<amqp::error> e = Caught(
        [&] {
          if (sending)
            c.open_sender("nowhere", {.name = "l1"});
          else
            c.open_receiver("nowhere", {.name = "l1"});
        },
        took);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->condition(), "amqp:not-found") << e->what();
    EXPECT_EQ(e->description(), "no queue 'nowhere'") << e->what();
    EXPECT_EQ(e->host_port(), peer.HostPort());
    EXPECT_LT(took, 2s);
    EXPECT_TRUE(c.is_open());
    const auto start = Clock::now();
    c.close();
    EXPECT_LT(Clock::now() - start, 2s) << "the broker answered the close";
  }
}

// The connection lost under a sender and a receiver: the outcome waited for,
// the next send, the next receive and a settlement each throw the loss;
// on_error hears it; close() afterwards (twice) returns quietly.
TEST(ClientApiLinks, ALostConnectionReachesEveryCallThatWaitsOnIt) {
  std::atomic<bool> dropped{false};
  TPeer peer([&](TPeer& p) {
    if (!cp::OpenAndBegin(p) || !p.ReadUntil(0x12)) return;
    p.Send(cp::Cat({cp::AttachAnswer("out", true, "q"), cp::Credit(10)}));
    if (!p.ReadUntil(0x12)) return;
    // The receiver's attach (handle 1) answered, and once it has granted
    // credit, one message for it.
    p.Send(cp::Cat({cp::AmqpFrame(0x12, {cp::Str8("in"), cp::UInt(1), cp::False(), cp::UByte(0), cp::UByte(0),
                                         cp::Described(0x28, cp::List({cp::Str8("q")})), cp::Null(),
                                         cp::Null(), cp::Null(), cp::UInt(0)})}));
    if (!p.ReadUntil(0x13)) return;
    p.Send(cp::Cat({cp::Frame(0, 0,
                              cp::Cat({cp::Described(0x14, cp::List({cp::UInt(1), cp::UInt(0), cp::Bin8({1}),
                                                                     cp::UInt(0), cp::False()})),
                                       cp::TextMessage("kept")}))}));
    // The sender's transfer comes; it is never answered.
    if (!p.ReadUntil(0x14)) return;
    dropped = true;
    p.Drop();
  });
  std::atomic<int> errors{0};
  amqp::connection c(peer.URL(), {.on_error = [&](const amqp::error&) { ++errors; }});
  amqp::sender s = c.open_sender("q", {.name = "out"});
  amqp::receiver r = c.open_receiver("q", {.name = "in"});
  std::optional<amqp::delivery> d = r.receive(2s);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->message().body(), "kept");
  amqp::tracker t = s.send(amqp::message("lost"));

  Clock::duration took{};
  std::optional<amqp::error> e = Caught([&] { t.get(); }, took);
  ASSERT_TRUE(e.has_value()) << "the outcome of a message written before the loss";
  EXPECT_TRUE(dropped);
  EXPECT_EQ(e->condition(), "zeq:io") << e->what();
  EXPECT_EQ(e->host_port(), peer.HostPort());
  EXPECT_LT(took, 2s);

  bool called = false;
  t.on_outcome([&](const amqp::outcome& o) {
    called = true;
    EXPECT_EQ(o.state, amqp::outcome::failed);
    EXPECT_EQ(o.condition, "zeq:io");
  });
  EXPECT_TRUE(called) << "an outcome known already runs the callback at once";

  const struct {
    const char* Name;
    std::function<void()> Call;
  } calls[] = {
      {"send", [&] { s.send(amqp::message("after")); }},
      {"receive", [&] { r.receive(5s); }},
      {"accept", [&] { d->accept(); }},
      {"open_sender", [&] { c.open_sender("q"); }},
  };
  for (const auto& call : calls) {
    SCOPED_TRACE(call.Name);
    e = Caught(call.Call, took);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->condition(), "zeq:io") << e->what();
    EXPECT_EQ(e->host_port(), peer.HostPort());
    EXPECT_LT(took, 2s);
  }
  EXPECT_FALSE(c.is_open());
  EXPECT_EQ(errors.load(), 1);
  const auto start = Clock::now();
  s.close();
  r.close();
  c.close();
  c.close();
  EXPECT_LT(Clock::now() - start, 2s);
}

// A rejected message is an outcome, not an error; the callback and the
// future both see it with the broker's condition.
TEST(ClientApiLinks, OutcomesReachTheFutureAndTheCallback) {
  TPeer peer([&](TPeer& p) {
    if (!cp::OpenAndBegin(p) || !p.ReadUntil(0x12)) return;
    p.Send(cp::Cat({cp::AttachAnswer("out", true, "q"), cp::Credit(10)}));
    if (!p.ReadUntil(0x14)) return;
    // disposition: role receiver, first 0, settled, rejected with an error
    p.Send(cp::AmqpFrame(
        0x15,
        {cp::True(), cp::UInt(0), cp::Null(), cp::True(),
         cp::Described(0x25, cp::List({cp::ErrorRecord("amqp:precondition-failed", "queue is full")}))}));
    if (!p.ReadUntil(0x14)) return;
    p.Send(cp::AmqpFrame(0x15, {cp::True(), cp::UInt(1), cp::Null(), cp::True(), cp::Accepted()}));
    p.AnswerClose();
  });
  amqp::connection c(peer.URL());
  amqp::sender s = c.open_sender("q", {.name = "out"});
  amqp::tracker first = s.send(amqp::message("one"));
  std::promise<amqp::outcome> seen;
  first.on_outcome([&](const amqp::outcome& o) { seen.set_value(o); });
  ASSERT_TRUE(first.wait_for(2s));
  const amqp::outcome o = first.get();
  EXPECT_EQ(o.state, amqp::outcome::rejected);
  EXPECT_EQ(o.condition, "amqp:precondition-failed");
  EXPECT_EQ(o.description, "queue is full");
  auto fromCallback = seen.get_future();
  ASSERT_EQ(fromCallback.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(fromCallback.get().condition, "amqp:precondition-failed");
  amqp::tracker second = s.send(amqp::message("two"));
  ASSERT_TRUE(second.wait_for(2s));
  EXPECT_TRUE(second.get().is_accepted());
  c.close();
}

// Back-pressure: a broker that grants no credit holds at most max_pending
// messages; the send beyond them throws once send_timeout has passed, the
// connection stays open, and those held fail with its end.
TEST(ClientApiLinks, ASenderWithoutCreditHoldsABoundedNumberOfMessages) {
  TPeer peer([&](TPeer& p) {
    if (!cp::OpenAndBegin(p) || !p.ReadUntil(0x12)) return;
    p.Send(cp::AttachAnswer("out", true, "q"));  // and never any credit
    p.AnswerClose();
  });
  amqp::connection c(peer.URL());
  amqp::sender s = c.open_sender("q", {.name = "out", .max_pending = 2, .send_timeout = 300ms});
  amqp::tracker held[] = {s.send(amqp::message("1")), s.send(amqp::message("2"))};
  Clock::duration took{};
  const std::optional<amqp::error> e = Caught([&] { s.send(amqp::message("3")); }, took);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->condition(), "zeq:timeout") << e->what();
  EXPECT_NE(e->description().find("no credit from the broker within 300 ms"), std::string::npos) << e->what();
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(c.is_open()) << "held back, not lost";
  EXPECT_FALSE(held[0].wait_for(0ms));
  c.close();
  for (amqp::tracker& t : held) {
    ASSERT_TRUE(t.wait_for(2s));
    EXPECT_THROW(t.get(), amqp::error);
  }
}

// A sender of settled messages: each tracker is accepted once its message is
// written, without any disposition from the broker.
TEST(ClientApiLinks, APreSettledSendIsAcceptedOnceWritten) {
  TPeer peer([&](TPeer& p) {
    if (!cp::OpenAndBegin(p) || !p.ReadUntil(0x12)) return;
    p.Send(cp::Cat({cp::AttachAnswer("out", true, "q"), cp::Credit(10)}));
    p.AnswerClose();
  });
  amqp::connection c(peer.URL());
  amqp::sender s = c.open_sender("q", {.name = "out", .settled = true});
  amqp::tracker t = s.send(amqp::message("fire and forget"));
  ASSERT_TRUE(t.wait_for(2s));
  EXPECT_TRUE(t.get().is_accepted());
  c.close();
}

// Deliveries handed to on_message: one accepted inside the handler, one
// kept and rejected later from another thread; the broker sees each outcome
// once, and the handler never runs on the caller's thread.
TEST(ClientApiLinks, DeliveriesAreSettledInsideTheHandlerOrLaterFromAnotherThread) {
  std::promise<std::vector<std::uint8_t>> outcomes;
  TPeer peer([&](TPeer& p) {
    if (!cp::OpenAndBegin(p) || !p.ReadUntil(0x12)) return;
    p.Send(cp::AttachAnswer("in", false, "q"));
    if (!p.ReadUntil(0x13)) return;
    p.Send(cp::Cat({cp::Transfer(0, 0, "first"), cp::Transfer(0, 1, "second")}));
    std::vector<std::uint8_t> seen;
    while (seen.size() < 2 && p.ReadUntil(0x15))
      for (std::uint8_t code : {0x24, 0x25, 0x26, 0x27})
        if (cp::HasDescriptor(p.LastBody(), code)) seen.push_back(code);
    outcomes.set_value(seen);
    p.AnswerClose();
  });
  amqp::connection c(peer.URL());
  std::mutex lock;
  std::condition_variable kept;
  std::optional<amqp::delivery> later;
  const auto caller = std::this_thread::get_id();
  std::atomic<bool> onCaller{false};
  amqp::receiver r = c.open_receiver("q", {.name = "in", .on_message = [&](amqp::delivery d) {
                                             if (std::this_thread::get_id() == caller) onCaller = true;
                                             if (d.message().body() == "first") {
                                               d.accept();
                                               return;
                                             }
                                             std::lock_guard<std::mutex> guard(lock);
                                             later = std::move(d);
                                             kept.notify_all();
                                           }});
  {
    std::unique_lock<std::mutex> guard(lock);
    ASSERT_TRUE(kept.wait_for(guard, 2s, [&] { return later.has_value(); }));
  }
  EXPECT_FALSE(later->settled());
  std::thread([&] { later->reject("amqp:decode-error", "not for us"); }).join();
  EXPECT_TRUE(later->settled());
  EXPECT_THROW(later->accept(), amqp::error);
  auto seen = outcomes.get_future();
  ASSERT_EQ(seen.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(seen.get(), (std::vector<std::uint8_t>{0x24, 0x25}));
  EXPECT_FALSE(onCaller);
  c.close();
}

// A message is a value: a copy keeps its own properties; a moved-from one
// reads as empty and takes new values.
TEST(ClientApiMessage, MessagesAreValues) {
  amqp::message m("body");
  m.subject("s");
  m.properties()["n"] = std::int64_t{7};
  m.properties()["name"] = std::string("x");
  amqp::message copy = m;
  copy.subject("changed");
  copy.properties()["n"] = std::int64_t{8};
  EXPECT_EQ(m.subject(), "s");
  EXPECT_EQ(std::get<std::int64_t>(m.properties().at("n")), 7);
  amqp::message moved = std::move(m);
  EXPECT_EQ(moved.body(), "body");
  m.body("again");  // NOLINT(bugprone-use-after-move): a moved-from message is reusable
  EXPECT_EQ(m.body(), "again");
  EXPECT_TRUE(m.properties().empty());
  moved.body(amqp::binary{0, 1, 2});
  EXPECT_TRUE(moved.body_is_binary());
  EXPECT_EQ(moved.body_bytes().size(), 3u);
}

}  // namespace
