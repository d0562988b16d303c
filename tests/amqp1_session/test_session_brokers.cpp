// Sessions, links and deliveries against real brokers on loopback: RabbitMQ
// with its AMQP 1.0 plugin and the Qpid Proton test broker of scripts/peers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../peers/zeqTestPeers.h"
#include "socket_pump.h"
#include "zeqAMQP1_Client.h"
#include "zeqAMQP1_Session.h"
#include "zeqSysUtils.h"

namespace zeq::sessiontest {
namespace {

using namespace std::chrono_literals;

// One connection to a broker with everything its events report.
class Connection {
 public:
  explicit Connection(const std::string& aBroker) : FBroker(aBroker) {
    TzeqAMQP1Authentication& auth = FClient.AMQPOptions().Authentication();
    if (aBroker == "rabbitmq") {
      auth.SetAuthType(amqp1authSASLPlain);
      auth.SetUsername("guest");
      auth.SetPassword("guest");
    } else {
      auth.SetAuthType(amqp1authSASLAnonymous);
    }
    FClient.OnAMQPBeforeReadFrame = [](TzeqAMQP1*, TzeqAMQP1Frame* f, bool&) { Trace("<-", f); };
    FClient.OnAMQPBeforeWriteFrame = [](TzeqAMQP1*, TzeqAMQP1Frame* f, bool&) { Trace("->", f); };
    FClient.OnAMQPSessionClose = [](TzeqAMQP1*, TzeqAMQP1Session* aSession, TzeqAMQP1FrameEnd* aEnd) {
      if (getenv("ZEQ_TRACE"))
        fprintf(stderr, "end %s: %s %s\n", aSession->ID().c_str(), aEnd->Error().Condition().c_str(),
                aEnd->Error().Description().c_str());
    };
    FClient.OnAMQPConnect = [this](TzeqAMQP1*, TzeqAMQP1FrameOpen*) { Note([this] { FConnected = true; }); };
    FClient.OnAMQPException = [this](TzeqAMQP1*, const Exception& E) {
      Note([&] { FExceptions.push_back(E.Message()); });
    };
    FClient.OnAMQPClose = [this](TzeqAMQP1*, TzeqAMQP1FrameError* aError) {
      Note([&] {
        FClosedByPeer = true;
        FExceptions.push_back("closed by the peer: " + aError->Condition() + " " + aError->Description());
      });
    };
    FClient.OnAMQPLinkClose = [this](TzeqAMQP1*, TzeqAMQP1Session*, TzeqAMQP1Link* aLink,
                                     TzeqAMQP1FrameDetach*) {
      Note([&] { FLinkCloses.push_back(aLink->Name()); });
    };
    FClient.OnAMQPMessageSent = [this](TzeqAMQP1*, TzeqAMQP1Session*, TzeqAMQP1SenderLink*,
                                       const std::string& aId) { Note([&] { ++FSent[aId]; }); };
    FClient.OnAMQPMessageSentAck = [this](TzeqAMQP1*, TzeqAMQP1Session*, TzeqAMQP1SenderLink*,
                                          const std::string& aId, TzeqAMQP1FrameDeliveryStates aState,
                                          TzeqAMQP1FrameDisposition*) {
      Note([&] { FAcks[aId].push_back(aState); });
    };
    FClient.OnAMQPMessage = [this](TzeqAMQP1*, TzeqAMQP1Session*, TzeqAMQP1ReceiverLink* aLink,
                                   TzeqAMQP1Message* aMessage, TzeqAMQP1MessageDeliveryState&) {
      std::string text = aMessage->ApplicationData().AMQPValue().Value();
      Note([&] { FReceived[aLink->Name()].push_back(std::move(text)); });
    };
  }
  ~Connection() {
    if (!FPump) return;
    FPump->Stop();
    FClient.Disconnect();
  }
  static void Trace(const char* aDir, TzeqAMQP1Frame* aFrame) {
    if (!getenv("ZEQ_TRACE")) return;
    if (auto* f = aFrame->Body().CommandAs<TzeqAMQP1FrameFlow>())
      fprintf(stderr, "%s flow h=%u hh=%d dc=%u lc=%u drain=%d nin=%u iw=%u\n", aDir, f->Handle(),
              f->HasHandle(), f->DeliveryCount(), f->LinkCredit(), f->Drain(), f->NextIncomingId(),
              f->IncomingWindow());
    else if (auto* t = aFrame->Body().CommandAs<TzeqAMQP1FrameTransfer>())
      fprintf(stderr, "%s transfer h=%u id=%u more=%d\n", aDir, t->Handle(), t->DeliveryId(), t->More());
    else if (auto* a = aFrame->Body().CommandAs<TzeqAMQP1FrameAttach>())
      fprintf(stderr, "%s attach %s h=%u role=%d idc=%u\n", aDir, a->Name().c_str(), a->Handle(), a->Role(),
              a->InitialDeliveryCount());
    else if (auto* d = aFrame->Body().CommandAs<TzeqAMQP1FrameDetach>())
      fprintf(stderr, "%s detach h=%u closed=%d %s\n", aDir, d->Handle(), d->Closed(),
              d->Error().Condition().c_str());
    else if (auto* p = aFrame->Body().CommandAs<TzeqAMQP1FrameDisposition>())
      fprintf(stderr, "%s disposition role=%d first=%u last=%u settled=%d\n", aDir, p->Role(), p->First(),
              p->Last(), p->Settled());
    else if (auto* c = aFrame->Body().CommandAs<TzeqAMQP1FrameClose>())
      fprintf(stderr, "%s close %s %s\n", aDir, c->Error().Condition().c_str(),
              c->Error().Description().c_str());
    else if (auto* e = aFrame->Body().CommandAs<TzeqAMQP1FrameEnd>())
      fprintf(stderr, "%s end %s %s\n", aDir, e->Error().Condition().c_str(),
              e->Error().Description().c_str());
  }

  bool Start() {
    const int port = testpeers::PeerPort(FBroker);
    if (port == 0) return false;
    FPump = std::make_unique<testcommon::TSocketPump>(FClient, port);
    FClient.Connect();
    FPump->Start();
    return WaitFor([this] { return FConnected; }, 20s);
  }

  TzeqAMQP1_Client& Client() { return FClient; }

  // The predicate may use the accessors below (the lock is re-entrant).
  template <class Pred>
  bool WaitFor(Pred aPred, std::chrono::milliseconds aTimeout = 30s) {
    std::unique_lock<std::recursive_mutex> lock(FLock);
    return FChanged.wait_for(lock, aTimeout, aPred);
  }
  template <class Fn>
  void Note(Fn aFn) {
    std::lock_guard<std::recursive_mutex> lock(FLock);
    aFn();
    FChanged.notify_all();
  }
  template <class Fn>
  auto Read(Fn aFn) {
    std::lock_guard<std::recursive_mutex> lock(FLock);
    return aFn();
  }

  size_t ReceivedCount(const std::string& aLink) {
    return Read([&] { return FReceived[aLink].size(); });
  }
  std::vector<std::string> Received(const std::string& aLink) {
    return Read([&] { return FReceived[aLink]; });
  }
  size_t AckCount() {
    return Read([&] {
      size_t n = 0;
      for (auto& ack : FAcks) n += ack.second.size();
      return n;
    });
  }
  std::map<std::string, std::vector<TzeqAMQP1FrameDeliveryStates>> Acks() {
    return Read([&] { return FAcks; });
  }
  size_t SentCount() {
    return Read([&] {
      size_t n = 0;
      for (auto& sent : FSent) n += static_cast<size_t>(sent.second);
      return n;
    });
  }
  std::vector<std::string> Exceptions() {
    return Read([&] { return FExceptions; });
  }
  // Drops the reports equal to aText (an outcome the test expects).
  void ForgetExceptions(const std::string& aText) {
    Note([&] { std::erase(FExceptions, aText); });
  }
  bool ClosedByPeer() {
    return Read([&] { return FClosedByPeer; });
  }

  // Requests that wait for the broker's answer.
  TzeqAMQP1Session* Session(const std::string& aName) {
    TzeqAMQP1MethodOptions_SessionOpen options;
    options.SetAwait(true);
    return FClient.CreateSession(aName, &options);
  }
  TzeqAMQP1SenderLink* Sender(const std::string& aSession, const std::string& aName,
                              const std::string& aAddress, TzeqAMQP1SenderSettleMode aMode) {
    TzeqAMQP1MethodOptions_CreateSenderLink options;
    options.SetAwait(true);
    options.SetSndSettleMode(aMode);
    return FClient.CreateSenderLink(aSession, aName, aAddress, &options);
  }
  TzeqAMQP1ReceiverLink* Receiver(const std::string& aSession, const std::string& aName,
                                  const std::string& aAddress,
                                  TzeqAMQP1SessionReadMode aMode = amqp1srmAuto) {
    TzeqAMQP1MethodOptions_CreateReceiverLink options;
    options.SetAwait(true);
    options.SetReadMode(aMode);
    return FClient.CreateReceiverLink(aSession, aName, aAddress, &options);
  }

 private:
  std::string FBroker;
  std::recursive_mutex FLock;
  std::condition_variable_any FChanged;
  bool FConnected = false;
  bool FClosedByPeer = false;
  std::vector<std::string> FExceptions;
  std::vector<std::string> FLinkCloses;
  std::map<std::string, int> FSent;
  std::map<std::string, std::vector<TzeqAMQP1FrameDeliveryStates>> FAcks;
  std::map<std::string, std::vector<std::string>> FReceived;
  TzeqAMQP1_Client FClient;
  std::unique_ptr<testcommon::TSocketPump> FPump;
};

std::string QueueName(const std::string& aTag) {
  return "/queue/zeq-" + aTag + "-" + NewGuidText().substr(0, 12);
}

class SessionBroker : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (testpeers::PeerPort(GetParam()) == 0) GTEST_SKIP() << testpeers::PeerMissing(GetParam());
    FConnection = std::make_unique<Connection>(GetParam());
    ASSERT_TRUE(FConnection->Start()) << "no open from " << GetParam();
  }
  void TearDown() override {
    if (FConnection) {
      EXPECT_THAT(FConnection->Exceptions(), ::testing::IsEmpty());
      EXPECT_FALSE(FConnection->ClosedByPeer());
    }
    FConnection.reset();
  }
  Connection& C() { return *FConnection; }
  bool Proton() const { return GetParam() == "proton_broker"; }

  std::unique_ptr<Connection> FConnection;
};

TEST_P(SessionBroker, TwoSessionsAndEverySettleModeWithTheOutcomeOfEachMessage) {
  TzeqAMQP1Session* s1 = C().Session("s1");
  TzeqAMQP1Session* s2 = C().Session("s2");
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ(s1->Channel(), 0);
  EXPECT_EQ(s2->Channel(), 1);
  EXPECT_EQ(s1->SessionState(), amqp1ssMapped);
  const std::string queue = QueueName("modes");
  ASSERT_TRUE(C().Sender("s1", "unsettled", queue, amqp1ssmUnsettled));
  ASSERT_TRUE(C().Sender("s1", "settled", queue, amqp1ssmSettled));
  ASSERT_TRUE(C().Sender("s1", "mixed", queue, amqp1ssmMixed));
  TzeqAMQP1MethodOptions_SendMessage unsettled;
  unsettled.SetSettled(false);
  for (int i = 0; i < 5; ++i) {
    const std::string n = std::to_string(i);
    ASSERT_TRUE(C().Client().SendMessage("s1", "unsettled", "u" + n, "u" + n));
    ASSERT_TRUE(C().Client().SendMessage("s1", "settled", "s" + n, "s" + n));
    ASSERT_TRUE(C().Client().SendMessage("s1", "mixed", "mu" + n, "mu" + n, &unsettled));
    ASSERT_TRUE(C().Client().SendMessage("s1", "mixed", "ms" + n, "ms" + n));
  }
  EXPECT_FALSE(C().Client().SendMessage("s1", "nope", "x", "x"));
  EXPECT_FALSE(C().Client().SendMessage("nope", "mixed", "x", "x"));
  // Every unsettled message gets its outcome, once; settled ones get none.
  ASSERT_TRUE(C().WaitFor([&] { return C().SentCount() == 20; }));
  ASSERT_TRUE(C().WaitFor([&] { return C().AckCount() >= 10; }));
  std::this_thread::sleep_for(200ms);
  const auto acks = C().Acks();
  EXPECT_EQ(acks.size(), 10u);
  for (int i = 0; i < 5; ++i) {
    for (const std::string& id : {"u" + std::to_string(i), "mu" + std::to_string(i)}) {
      ASSERT_EQ(acks.count(id), 1u) << id;
      EXPECT_THAT(acks.at(id), ::testing::ElementsAre(amqp1fdtsAccepted)) << id;
    }
  }
  // The second session reads all twenty, each once.
  ASSERT_TRUE(C().Receiver("s2", "reader", queue));
  ASSERT_TRUE(C().WaitFor([&] { return C().ReceivedCount("reader") >= 20; }));
  std::this_thread::sleep_for(200ms);
  const auto received = C().Received("reader");
  EXPECT_EQ(received.size(), 20u);
  EXPECT_EQ(std::set<std::string>(received.begin(), received.end()).size(), 20u);

  if (Proton()) {
    // The test broker answers these addresses with the outcome they name.
    struct Case {
      std::string Address;
      TzeqAMQP1FrameDeliveryStates State;
      std::string Text;
    };
    for (const Case& c :
         {Case{"reject/q", amqp1fdtsRejected, "REJECTED"}, Case{"release/q", amqp1fdtsReleased, "RELEASED"},
          Case{"modify/q", amqp1fdtsModified, "MODIFIED"}}) {
      const std::string link = "to-" + c.Address.substr(0, c.Address.find('/'));
      ASSERT_TRUE(C().Sender("s1", link, c.Address, amqp1ssmUnsettled));
      TzeqAMQP1MethodOptions_SendMessage wait;
      wait.SetAwait(true);
      wait.SetMethod(amqp1amSendMessageAck);
      try {
        C().Client().SendMessage("s1", link, "x", link, &wait);
        ADD_FAILURE() << "no exception for " << c.Address;
      } catch (const TzeqAMQP1Exception& E) {
        EXPECT_EQ(E.Message(), "The Delivery State of the MessageId " + link + " is " + c.Text + ".");
      }
      ASSERT_TRUE(C().WaitFor([&] { return !C().Acks()[link].empty(); }));
      EXPECT_THAT(C().Acks()[link], ::testing::ElementsAre(c.State));
    }
  }
}

// The process's threads, as the kernel counts them.
size_t ThreadCount() {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++n;
  }
  return n;
}

// Every session of a connection runs on the connection's one owner: twenty
// sessions, each with a sender and a receiver moving messages, add no thread
// beyond it (each had two of its own before).
TEST_P(SessionBroker, SessionsShareTheConnectionsOneThread) {
  ASSERT_TRUE(C().Session("first"));
  const size_t before = ThreadCount();
  constexpr int kSessions = 20;
  for (int i = 0; i < kSessions; ++i) {
    const std::string n = std::to_string(i), session = "many-" + n, queue = QueueName("many-" + n);
    ASSERT_TRUE(C().Session(session));
    ASSERT_TRUE(C().Sender(session, "out-" + n, queue, amqp1ssmUnsettled));
    ASSERT_TRUE(C().Receiver(session, "in-" + n, queue));
    ASSERT_TRUE(C().Client().SendMessage(session, "out-" + n, "m" + n, "m" + n));
  }
  EXPECT_LE(ThreadCount(), before);
  for (int i = 0; i < kSessions; ++i) {
    const std::string link = "in-" + std::to_string(i);
    ASSERT_TRUE(C().WaitFor([&] { return C().ReceivedCount(link) == 1; })) << link;
    EXPECT_EQ(C().Received(link), std::vector<std::string>{"m" + std::to_string(i)});
  }
}

TEST_P(SessionBroker, ManualReceiverTakesOneMessageAtATimeBesideAnAutoReceiver) {
  ASSERT_TRUE(C().Session("s"));
  const std::string manualQueue = QueueName("manual"), autoQueue = QueueName("auto");
  ASSERT_TRUE(C().Sender("s", "out", manualQueue, amqp1ssmUnsettled));
  ASSERT_TRUE(C().Sender("s", "out2", autoQueue, amqp1ssmUnsettled));
  ASSERT_TRUE(C().Receiver("s", "manual", manualQueue, amqp1srmManual));
  ASSERT_TRUE(C().Receiver("s", "auto", autoQueue, amqp1srmAuto));
  for (int i = 0; i < 3; ++i)
    C().Client().SendMessage("s", "out", "m" + std::to_string(i), "m" + std::to_string(i));
  ASSERT_TRUE(C().WaitFor([&] { return C().AckCount() == 3; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(C().ReceivedCount("manual"), 0u);  // no credit until asked
  for (size_t i = 1; i <= 3; ++i) {
    EXPECT_TRUE(C().Client().GetMessage("s", "manual", 5000));
    ASSERT_TRUE(C().WaitFor([&] { return C().ReceivedCount("manual") == i; }));
    // The auto receiver of the same session keeps receiving meanwhile.
    C().Client().SendMessage("s", "out2", "a" + std::to_string(i), "a" + std::to_string(i));
    ASSERT_TRUE(C().WaitFor([&] { return C().ReceivedCount("auto") == i; }));
  }
  EXPECT_THAT(C().Received("manual"), ::testing::ElementsAre("m0", "m1", "m2"));
  EXPECT_FALSE(C().Client().GetMessage("s", "manual", 300));
  // A message that comes after a time-out waits for the next Get Message:
  // nothing reaches the application unasked.
  C().Client().SendMessage("s", "out", "late", "late");
  ASSERT_TRUE(C().WaitFor([&] { return C().AckCount() == 7; }));  // three, three to "auto", "late"
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(C().ReceivedCount("manual"), 3u);
  EXPECT_TRUE(C().Client().GetMessage("s", "manual", 5000));
  ASSERT_TRUE(C().WaitFor([&] { return C().ReceivedCount("manual") == 4; }));
  EXPECT_THAT(C().Received("manual"), ::testing::ElementsAre("m0", "m1", "m2", "late"));
  // Get Message is refused on an automatic link: it would stop its top-ups.
  EXPECT_THROW(C().Client().GetMessage("s", "auto", 100), TzeqAMQP1Exception);
  EXPECT_FALSE(C().Client().GetMessage("nope", "manual", 10));
}

TEST_P(SessionBroker, TenThousandUnsettledMessagesEachWayExactlyOnce) {
  ASSERT_TRUE(C().Session("send"));
  ASSERT_TRUE(C().Session("receive"));
  const std::string queue = QueueName("bulk");
  ASSERT_TRUE(C().Receiver("receive", "in", queue));
  ASSERT_TRUE(C().Sender("send", "out", queue, amqp1ssmUnsettled));
  constexpr int kCount = 10000;
  for (int i = 0; i < kCount; ++i)
    C().Client().SendMessage("send", "out", "b" + std::to_string(i), "b" + std::to_string(i));
  ASSERT_TRUE(C().WaitFor([&] { return C().AckCount() >= kCount; }, 300s)) << C().AckCount();
  ASSERT_TRUE(C().WaitFor([&] { return C().ReceivedCount("in") >= kCount; }, 300s))
      << C().ReceivedCount("in");
  std::this_thread::sleep_for(300ms);
  const auto acks = C().Acks();
  ASSERT_EQ(acks.size(), static_cast<size_t>(kCount));
  for (const auto& ack : acks)
    ASSERT_THAT(ack.second, ::testing::ElementsAre(amqp1fdtsAccepted)) << ack.first;
  const auto received = C().Received("in");
  ASSERT_EQ(received.size(), static_cast<size_t>(kCount));
  std::set<std::string> unique(received.begin(), received.end());
  EXPECT_EQ(unique.size(), static_cast<size_t>(kCount));
  EXPECT_TRUE(unique.count("b0") && unique.count("b9999"));
}

TEST_P(SessionBroker, TenMebibyteMessageBothWays) {
  ASSERT_TRUE(C().Session("s"));
  const std::string queue = QueueName("large");
  ASSERT_TRUE(C().Sender("s", "out", queue, amqp1ssmUnsettled));
  std::string text(10 * 1024 * 1024, 'x');
  for (size_t i = 0; i < text.size(); i += 4096) text[i] = static_cast<char>('a' + (i / 4096) % 26);
  TzeqAMQP1MethodOptions_SendMessage wait;
  wait.SetAwait(true);
  wait.SetMethod(amqp1amSendMessageAck);
  wait.SetTimeout(60000);
  ASSERT_TRUE(C().Client().SendMessage("s", "out", text, "large", &wait));
  ASSERT_TRUE(C().Receiver("s", "in", queue));
  ASSERT_TRUE(C().WaitFor([&] { return C().ReceivedCount("in") == 1; }, 60s));
  EXPECT_TRUE(C().Received("in")[0] == text);
}

TEST_P(SessionBroker, ClosingLinksAndSessionsWhileMessagesFlow) {
  ASSERT_TRUE(C().Session("busy"));
  const std::string queue = QueueName("busy");
  ASSERT_TRUE(C().Sender("busy", "out", queue, amqp1ssmUnsettled));
  ASSERT_TRUE(C().Receiver("busy", "in", queue));
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    for (int i = 0; i < 3000 && !stop; ++i)
      C().Client().SendMessage("busy", "out", "f" + std::to_string(i), "f" + std::to_string(i));
  });
  struct Join {
    std::atomic<bool>& Stop;
    std::thread& Thread;
    ~Join() {
      Stop = true;
      if (Thread.joinable()) Thread.join();
    }
  } join{stop, sender};
  ASSERT_TRUE(C().WaitFor([&] { return C().ReceivedCount("in") >= 100; })) << C().ReceivedCount("in");
  TzeqAMQP1MethodOptions_CloseLink closeLink;
  closeLink.SetAwait(true);
  EXPECT_TRUE(C().Client().CloseLink("busy", "in", &closeLink));
  std::this_thread::sleep_for(100ms);
  TzeqAMQP1MethodOptions_SessionClose closeSession;
  closeSession.SetAwait(true);
  EXPECT_TRUE(C().Client().CloseSession("busy", &closeSession));
  stop = true;
  sender.join();
  // A send still waiting for room when the session closed was not sent, and
  // says so (the broker's credit is slow under the sanitizers).
  C().ForgetExceptions("A message was not sent: the link out is closing.");
  ASSERT_TRUE(C().WaitFor([&] { return C().Client().GetSessions().GetSession("busy") == nullptr; }, 10s));

  // The connection goes on: what reached the queue is read once, and together
  // with what was read before it covers every accepted message exactly once.
  ASSERT_TRUE(C().Session("after"));
  ASSERT_TRUE(C().Receiver("after", "rest", queue));
  const auto acks = C().Acks();
  size_t accepted = 0;
  for (const auto& ack : acks)
    if (ack.second == std::vector<TzeqAMQP1FrameDeliveryStates>{amqp1fdtsAccepted}) ++accepted;
  ASSERT_TRUE(
      C().WaitFor([&] { return C().ReceivedCount("in") + C().ReceivedCount("rest") >= accepted; }, 60s));
  std::this_thread::sleep_for(500ms);
  std::vector<std::string> all = C().Received("in");
  const auto rest = C().Received("rest");
  all.insert(all.end(), rest.begin(), rest.end());
  std::set<std::string> unique(all.begin(), all.end());
  EXPECT_EQ(unique.size(), all.size()) << "a message was received twice";
  for (const auto& ack : acks)
    if (ack.second == std::vector<TzeqAMQP1FrameDeliveryStates>{amqp1fdtsAccepted}) {
      EXPECT_TRUE(unique.count(ack.first)) << ack.first;
    }
}

// The test broker ends the session of a consumer on an "end-session/" address once it has
// delivered what was queued: its transfers and its end arrive together. Every message shown is
// settled, and each disposition is written ahead of this side's answering end.
TEST_P(SessionBroker, ABrokerEndingTheSessionHasTheOutcomesOfTheMessagesShownAheadOfTheAnswer) {
  if (!Proton()) GTEST_SKIP() << "only the test broker ends a session on request";
  constexpr std::uint32_t kCount = 25;
  const std::string address = "end-session" + QueueName("ended");
  ASSERT_TRUE(C().Session("feed"));
  ASSERT_TRUE(C().Sender("feed", "out", address, amqp1ssmUnsettled));
  for (std::uint32_t i = 0; i < kCount; ++i)
    C().Client().SendMessage("feed", "out", "e" + std::to_string(i), "e" + std::to_string(i));
  ASSERT_TRUE(C().WaitFor([&] { return C().AckCount() == kCount; }));
  TzeqAMQP1Session* ending = C().Session("ending");
  ASSERT_TRUE(ending);
  const std::uint16_t channel = ending->Channel();
  // What this side writes on the ending session, in the order it leaves.
  struct TWritten {
    std::mutex Lock;
    std::vector<std::string> Frames;
  };
  auto record = std::make_shared<TWritten>();
  C().Client().OnAMQPBeforeWriteFrame = [record, channel](TzeqAMQP1*, TzeqAMQP1Frame* aFrame, bool&) {
    if (aFrame->Header().Channel() != channel) return;
    std::lock_guard<std::mutex> hold(record->Lock);
    if (auto* d = aFrame->Body().CommandAs<TzeqAMQP1FrameDisposition>()) {
      for (std::uint32_t id = d->First(); id <= (d->HasLast() ? d->Last() : d->First()); ++id)
        record->Frames.push_back("settle:" + std::to_string(id));
    } else if (aFrame->Body().CommandAs<TzeqAMQP1FrameEnd>()) {
      record->Frames.push_back("end");
    }
  };
  ASSERT_TRUE(C().Receiver("ending", "in", address));
  ASSERT_TRUE(C().WaitFor([&] { return C().ReceivedCount("in") == kCount; }));
  // The session leaves the list once its end is answered (no event wakes WaitFor).
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (C().Client().GetSessions().GetSession("ending") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(C().Client().GetSessions().GetSession("ending"), nullptr);
  std::vector<std::string> expected;
  for (std::uint32_t id = 0; id < kCount; ++id) expected.push_back("settle:" + std::to_string(id));
  expected.push_back("end");
  std::lock_guard<std::mutex> hold(record->Lock);
  EXPECT_EQ(record->Frames, expected);
}

INSTANTIATE_TEST_SUITE_P(Brokers, SessionBroker, ::testing::Values("rabbitmq", "proton_broker"),
                         [](const ::testing::TestParamInfo<std::string>& aInfo) { return aInfo.param; });

}  // namespace
}  // namespace zeq::sessiontest
