// The AMQP 1.0 protocol component against small peers made here: one that
// answers with garbage, one that opens and closes at once, one that attaches
// beyond the handle-max, one that never answers the open, and Proton brokers
// of the test's own: one that asks for a short idle time-out, one that dies
// while messages flow; and one that grants credit and then stops reading.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "protocol_test_util.h"

namespace zeq::protocoltest {
namespace {

// Accepts one connection on a loopback port and runs a script on it; the
// socket stays open until the peer is destroyed.
class TScriptPeer {
 public:
  // aReceiveBuffer: SO_RCVBUF of the accepted socket (0: the system's).
  explicit TScriptPeer(std::function<void(int)> aScript, int aReceiveBuffer = 0)
      : FScript(std::move(aScript)) {
    FListen = socket(AF_INET, SOCK_STREAM, 0);
    if (aReceiveBuffer > 0)
      setsockopt(FListen, SOL_SOCKET, SO_RCVBUF, &aReceiveBuffer, sizeof aReceiveBuffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(FListen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(FListen, reinterpret_cast<sockaddr*>(&addr), &len);
    FPort = ntohs(addr.sin_port);
    listen(FListen, 1);
    FThread = std::thread([this] {
      FConn = accept(FListen, nullptr, nullptr);
      if (FConn >= 0) FScript(FConn);
    });
  }
  ~TScriptPeer() {
    shutdown(FListen, SHUT_RDWR);
    close(FListen);
    FThread.join();
    if (FConn >= 0) close(FConn);
  }
  int Port() const { return FPort; }

  static TBytes ReadN(int aFd, std::size_t aCount) {
    TBytes out(aCount);
    std::size_t got = 0;
    while (got < aCount) {
      const ssize_t n = recv(aFd, out.data() + got, aCount - got, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
  }
  static void Write(int aFd, const TBytes& aBytes) {
    ssize_t n = send(aFd, aBytes.data(), aBytes.size(), MSG_NOSIGNAL);
    (void)n;
  }

 private:
  std::function<void(int)> FScript;
  int FListen = -1;
  int FConn = -1;
  int FPort = 0;
  std::thread FThread;
};

TBytes FrameBytes(TzeqAMQP1RestrictedDescribed& aCommand, std::uint16_t aChannel = 0) {
  TzeqAMQP1Frame frame;
  frame.Header().SetChannel(aChannel);
  frame.Body().SetCommand(&aCommand);
  return frame.Write();
}

const TBytes kAMQPHeader = {'A', 'M', 'Q', 'P', 0, 1, 0, 0};

TEST(ProtocolPeers, GarbageFromThePeerDropsTheConnection) {
  TScriptPeer peer([](int fd) {
    TScriptPeer::ReadN(fd, 8);
    TScriptPeer::Write(
        fd, TBytes{'H', 'T', 'T', 'P', '/', '1', '.', '1', ' ', '4', '0', '0', '\r', '\n', '\r', '\n'});
  });
  TLink link(peer.Port(), amqp1authSASLPlain);
  TEvents& e = link.Events();
  link.Client().SetActive(true);
  ASSERT_TRUE(e.WaitFor([&] { return e.Disconnects > 0; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(e.Disconnects, 1);
  EXPECT_EQ(e.Connects, 0);
  EXPECT_FALSE(e.Exceptions.empty());
  EXPECT_FALSE(link.Client().Active());
}

TEST(ProtocolPeers, ThePeersCloseDropsTheConnectionWithoutAClose) {
  std::atomic<int> bytesAfterClose{-1};
  TScriptPeer peer([&](int fd) {
    TScriptPeer::ReadN(fd, 8);  // the client's header, then its open
    TBytes out = kAMQPHeader;
    TzeqAMQP1FrameOpen open;
    open.SetContainerId("peer");
    TBytes bytes = FrameBytes(open);
    out.insert(out.end(), bytes.begin(), bytes.end());
    TzeqAMQP1FrameClose closeFrame;
    bytes = FrameBytes(closeFrame);
    out.insert(out.end(), bytes.begin(), bytes.end());
    TScriptPeer::Write(fd, out);
    // Whatever the client writes from now on (it must not answer the close).
    TBytes rest;
    std::uint8_t buf[4096];
    for (;;) {
      const ssize_t n = recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      rest.insert(rest.end(), buf, buf + n);
    }
    bytesAfterClose = static_cast<int>(rest.size());
  });
  TLink link(peer.Port(), amqp1authNone);
  TEvents& e = link.Events();
  link.Client().SetActive(true);
  ASSERT_TRUE(e.WaitFor([&] { return e.Disconnects > 0; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(e.Connects, 1);
  EXPECT_EQ(e.Closes, 1);
  EXPECT_EQ(e.Disconnects, 1);
  EXPECT_FALSE(link.Client().Active());
}

// Reads one frame (its 4-byte size first); empty when the socket ends.
TBytes ReadFrame(int aFd) {
  TBytes size = TScriptPeer::ReadN(aFd, 4);
  if (size.size() < 4) return {};
  const std::size_t n = (std::size_t{size[0]} << 24) | (std::size_t{size[1]} << 16) |
                        (std::size_t{size[2]} << 8) | std::size_t{size[3]};
  TBytes rest = TScriptPeer::ReadN(aFd, n < 4 ? 0 : n - 4);
  size.insert(size.end(), rest.begin(), rest.end());
  return size;
}

void Append(TBytes& aOut, const TBytes& aMore) {
  aOut.insert(aOut.end(), aMore.begin(), aMore.end());
}

// The peer's side of the opening: the client's header and open, answered
// with the peer's header and open.
void AnswerTheOpen(int aFd) {
  TScriptPeer::ReadN(aFd, 8);
  ReadFrame(aFd);
  TBytes out = kAMQPHeader;
  TzeqAMQP1FrameOpen open;
  open.SetContainerId("peer");
  Append(out, FrameBytes(open));
  TScriptPeer::Write(aFd, out);
}

// The peer's begin answering the client's begin on aChannel.
TBytes PeerBegin(std::uint16_t aChannel) {
  TzeqAMQP1FrameBegin begin;
  begin.SetRemoteChannel(aChannel);
  begin.SetNextOutgoingId(1);
  begin.SetIncomingWindow(100);
  begin.SetOutgoingWindow(100);
  return FrameBytes(begin, aChannel);
}

// An attach with a handle beyond the session's handle-max: the session on
// aChannel fails on its own thread.
TBytes IntruderAttach(std::uint16_t aChannel) {
  TzeqAMQP1FrameAttach attach;
  attach.SetName("intruder");
  attach.SetHandle(0xFFFFFF00u);
  attach.SetRole(false);
  return FrameBytes(attach, aChannel);
}

// A failure raised on a session's own thread (here the peer's attach with a
// handle beyond the session's handle-max) drops the transport from another
// thread: one exception, one disconnect, and no session thread waits for
// its own end.
TEST(ProtocolPeers, AFailureOnASessionThreadDropsTheConnectionOnce) {
  TScriptPeer peer([](int fd) {
    AnswerTheOpen(fd);
    ReadFrame(fd);  // the client's begin on channel 0
    TBytes out = PeerBegin(0);
    Append(out, IntruderAttach(0));
    TScriptPeer::Write(fd, out);
    while (!ReadFrame(fd).empty()) {
    }
  });
  TLink link(peer.Port(), amqp1authNone);
  TEvents& e = link.Events();
  ASSERT_TRUE(link.Connect());
  ASSERT_NE(link.AMQP().CreateSession("s"), nullptr);
  ASSERT_TRUE(e.WaitFor([&] { return e.Disconnects > 0; }));
  std::this_thread::sleep_for(200ms);
  std::lock_guard<std::mutex> lock(e.Lock);
  EXPECT_EQ(e.Disconnects, 1);
  ASSERT_EQ(e.Exceptions.size(), 1u);
  EXPECT_NE(e.Exceptions[0].find("Cannot allocate more handles"), std::string::npos) << e.Exceptions[0];
  EXPECT_FALSE(link.Client().Active());
}

// Two sessions fail on their own threads, the second while the first one's
// drop is under way (held here while it waits for the read thread, which
// waits in a frame handler): the second drop must not wait for the first,
// whose disconnect waits for the sessions' threads. One disconnect, no hang.
TEST(ProtocolPeers, TwoSessionsFailingTogetherDropTheConnectionOnce) {
  TScriptPeer peer([](int fd) {
    AnswerTheOpen(fd);
    ReadFrame(fd);  // the client's begins on channels 0 and 1
    ReadFrame(fd);
    TBytes out = PeerBegin(0);
    Append(out, PeerBegin(1));
    TScriptPeer::Write(fd, out);
    std::this_thread::sleep_for(100ms);  // both sessions opened
    // An intruding attach on each session, then a frame the test holds the
    // read thread on.
    out = IntruderAttach(0);
    Append(out, IntruderAttach(1));
    TzeqAMQP1FrameFlow flow;
    flow.SetIncomingWindow(100);
    flow.SetNextOutgoingId(1);
    flow.SetOutgoingWindow(100);
    Append(out, FrameBytes(flow));
    TScriptPeer::Write(fd, out);
    while (!ReadFrame(fd).empty()) {
    }
  });
  TLink link(peer.Port(), amqp1authNone);
  TEvents& e = link.Events();
  std::atomic<int> failures{0};
  std::atomic<bool> bothReported{false};
  auto recorded = link.AMQP().OnAMQPException;
  link.AMQP().OnAMQPException = [&, recorded](TzeqComponent_Base* aSender, const Exception& E) {
    recorded(aSender, E);
    if (++failures == 2) bothReported = true;  // its drop follows at once
  };
  link.AMQP().OnAMQPBeforeReadFrame = [&](TzeqComponent_Base*, TzeqAMQP1Frame* aFrame, bool&) {
    if (!dynamic_cast<TzeqAMQP1FrameFlow*>(aFrame->Body().Command())) return;
    for (int i = 0; i < 500 && !bothReported; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(100ms);  // the second drop has begun
  };
  ASSERT_TRUE(link.Connect());
  ASSERT_NE(link.AMQP().CreateSession("s0"), nullptr);
  ASSERT_NE(link.AMQP().CreateSession("s1"), nullptr);
  ASSERT_TRUE(e.WaitFor([&] { return e.Disconnects > 0; }, 10s));
  std::this_thread::sleep_for(200ms);
  std::lock_guard<std::mutex> lock(e.Lock);
  EXPECT_EQ(failures, 2);
  EXPECT_EQ(e.Disconnects, 1);
  EXPECT_FALSE(link.Client().Active());
}

TEST(ProtocolPeers, APeerThatNeverAnswersTheOpenIsLeftByTheIdleSupervision) {
  TScriptPeer peer([](int fd) {
    std::uint8_t buf[4096];
    while (recv(fd, buf, sizeof(buf), 0) > 0) {
    }
  });
  TLink link(peer.Port(), amqp1authNone);
  link.AMQP().AMQPOptions().SetIdleTimeout(1000);
  // The supervision's time is a manual clock's: the test moves it past the
  // first tick (2 s) and past the wait for the peer to end the connection
  // after the idle close (10 s).
  auto clock = std::make_shared<TzeqManualClock>();
  link.Client().SetClock(clock);
  TEvents& e = link.Events();
  link.Client().SetActive(true);
  ASSERT_TRUE(clock->WaitForWaiters(1));  // the supervision's timer
  clock->Advance(2000ms);
  ASSERT_TRUE(clock->WaitForWaiters(1));  // the tick, waiting for the end
  EXPECT_EQ(e.Disconnects, 0);
  clock->Advance(10000ms);
  ASSERT_TRUE(e.WaitFor([&] { return e.Disconnects > 0; }, 30s));
  EXPECT_EQ(e.Connects, 0);
  EXPECT_EQ(e.Disconnects, 1);
}

// The process's threads, as the kernel counts them.
std::size_t ThreadCount() {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++n;
  }
  return n;
}

// A Proton broker configured with a 1.5 s idle time-out announces half of it
// (750 ms) in its open: empty frames every 375 ms (not every 0 s), and the
// broker keeps the connection.
TEST(ProtocolPeers, HeartbeatAtHalfAShortIdleTimeout) {
  TPrivateBroker broker("protocol_idle_broker", "--idle-timeout 1.5");
  const int port = broker.Port();
  ASSERT_NE(port, 0) << "the Proton broker did not start";

  const std::size_t threadsBefore = ThreadCount();
  TLink link(port, amqp1authSASLAnonymous);
  TEvents& e = link.Events();
  ASSERT_TRUE(link.Connect());
  ASSERT_TRUE(link.OpenSessionAndLinks("s", "q"));
  // The heartbeat, the idle supervision and the session all run on the
  // connection's owner: the socket's reader and the owner are all it takes.
  EXPECT_LE(ThreadCount(), threadsBefore + 2);
  EXPECT_TRUE(link.Client().HeartBeat().Enabled());
  EXPECT_EQ(link.Client().HeartBeat().IntervalMs(), 375);
  EXPECT_EQ(link.Client().HeartBeat().Timeout(), 0);
  EXPECT_EQ(link.Client().HeartBeatTimerInterval(), 375);
  std::this_thread::sleep_for(4s);  // well past the broker's idle time-out
  EXPECT_LE(ThreadCount(), threadsBefore + 2);
  EXPECT_EQ(e.Disconnects, 0);
  EXPECT_EQ(e.Closes, 0);
  EXPECT_TRUE(link.Client().Active());
}

// The broker dies while messages flow both ways: one disconnect, no hang,
// the sending thread's calls return, and the same component connects again.
TEST(ProtocolPeers, ABrokerThatDiesWhileMessagesFlow) {
  auto broker = std::make_unique<TPrivateBroker>("protocol_dying_broker");
  ASSERT_NE(broker->Port(), 0) << "the Proton broker did not start";
  TLink link(broker->Port(), amqp1authSASLAnonymous);
  TEvents& e = link.Events();
  TzeqWSPClient_AMQP1& amqp = link.AMQP();
  ASSERT_TRUE(link.Connect());
  ASSERT_TRUE(link.OpenSessionAndLinks("s", "q"));

  std::atomic<bool> stop{false};
  std::thread sender([&] {
    for (int i = 0; i < 5000 && !stop; ++i)
      if (!amqp.SendMessage("s", "out", "flowing", "f" + std::to_string(i))) break;
  });
  struct TJoin {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~TJoin() {
      stop = true;
      if (thread.joinable()) thread.join();
    }
  } join{stop, sender};
  EXPECT_TRUE(e.WaitFor([&] { return e.Received["in"].size() > 50u; }));
  broker->Kill(SIGKILL);
  ASSERT_TRUE(e.WaitFor([&] { return e.Disconnects > 0; }, 30s));
  stop = true;
  sender.join();
  std::this_thread::sleep_for(200ms);  // a second notification would arrive now
  EXPECT_EQ(e.Disconnects, 1);
  EXPECT_FALSE(link.Client().Active());

  broker = std::make_unique<TPrivateBroker>("protocol_dying_broker_2");
  ASSERT_NE(broker->Port(), 0) << "the Proton broker did not start";
  link.Client().SetPort(broker->Port());
  ASSERT_TRUE(link.Connect());
  TzeqAMQP1MethodOptions_SessionOpen so;
  so.SetAwait(true);
  EXPECT_NE(amqp.CreateSession("again", &so), nullptr);
}
// A peer that answers up to the attach of the client's sender link "out",
// grants large windows and credit, then reads nothing until Release.
class TStalledPeer {
 public:
  TStalledPeer()
      : FPeer(
            [this](int fd) {
              AnswerTheOpen(fd);
              ReadFrame(fd);  // the client's begin
              TzeqAMQP1FrameBegin begin;
              begin.SetRemoteChannel(0);
              begin.SetNextOutgoingId(1);
              begin.SetIncomingWindow(1u << 30);
              begin.SetOutgoingWindow(1u << 30);
              TScriptPeer::Write(fd, FrameBytes(begin));
              ReadFrame(fd);  // the attach of "out"
              TzeqAMQP1FrameAttach attach;
              attach.SetName("out");
              attach.SetRole(true);
              attach.Source().SetAddress("q");
              attach.Target().SetAddress("q");
              TBytes out = FrameBytes(attach);
              TzeqAMQP1FrameFlow flow;
              flow.SetIncomingWindow(1u << 30);
              flow.SetNextOutgoingId(1);
              flow.SetOutgoingWindow(1u << 30);
              flow.SetHasHandle(true);
              flow.SetLinkCredit(1u << 30);
              Append(out, FrameBytes(flow));
              TScriptPeer::Write(fd, out);
              std::unique_lock<std::mutex> lock(FLock);
              FReleased.wait(lock, [this] { return FRelease; });
            },
            4096) {}
  ~TStalledPeer() { Release(); }
  int Port() const { return FPeer.Port(); }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(FLock);
      FRelease = true;
    }
    FReleased.notify_all();
  }

 private:
  std::mutex FLock;
  std::condition_variable FReleased;
  bool FRelease = false;
  TScriptPeer FPeer;  // last: its script uses the members above
};

// A peer that grants credit and then stops reading: what waits for the
// socket counts against the sender link's limits, so a send finds no room
// within its time-out and says why (and its failure drops the connection);
// a close, or a stop of the transport, ends the connection within its
// time-out instead of waiting for a write that never finishes. The default
// limits (10000 messages, 64 MiB) hold far more than the socket buffers
// take: 50000 messages of 1 KiB cannot all be taken, 6000 of 4 KiB all are,
// with the writer stuck behind them.
TEST(ProtocolPeers, APeerThatStopsReadingFailsTheSendsAndTheCloseWithinTheirTimeOuts) {
  enum TEnd { endRefusedSend, endClose, endStop };
  struct TCase {
    const char* name;
    std::size_t size;  // of each message's text
    int count;         // messages to hand over
    TEnd end;
  };
  constexpr int kSendTimeoutMs = 1000, kCloseTimeoutMs = 1500, kSlackMs = 1500;
  const TCase cases[] = {{"a send finds no room", 1024, 50000, endRefusedSend},
                         {"the close", 4096, 6000, endClose},
                         {"the stop", 4096, 6000, endStop}};
  const auto msSince = [](std::chrono::steady_clock::time_point aStart) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - aStart)
            .count());
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TStalledPeer peer;
    TLink link(peer.Port(), amqp1authNone);
    TEvents& e = link.Events();
    TzeqWSPClient_AMQP1& amqp = link.AMQP();
    ASSERT_TRUE(link.Connect());
    TzeqAMQP1MethodOptions_SessionOpen so;
    so.SetAwait(true);
    ASSERT_NE(amqp.CreateSession("s", &so), nullptr);
    TzeqAMQP1MethodOptions_CreateSenderLink lo;
    lo.SetAwait(true);
    ASSERT_NE(amqp.CreateSenderLink("s", "out", "q", &lo), nullptr);

    const std::string text(c.size, 'x');
    TzeqAMQP1MethodOptions_SendMessage mo;
    mo.SetTimeout(kSendTimeoutMs);
    int handed = 0;
    long refusedAfterMs = -1;
    for (; handed < c.count; ++handed) {
      const auto start = std::chrono::steady_clock::now();
      if (!amqp.SendMessage("s", "out", text, "m" + std::to_string(handed), &mo)) {
        refusedAfterMs = msSince(start);
        break;
      }
    }
    if (c.end == endRefusedSend) {
      ASSERT_GE(refusedAfterMs, kSendTimeoutMs - 50) << handed << " handed over";
      EXPECT_LE(refusedAfterMs, kSendTimeoutMs + kSlackMs);
      EXPECT_GE(handed, 10000);  // the default message limit, and what the socket took
      std::lock_guard<std::mutex> lock(e.Lock);
      ASSERT_FALSE(e.Exceptions.empty());
      EXPECT_NE(e.Exceptions[0].find("no room came within 1000 ms: the peer has not read what was written."),
                std::string::npos)
          << e.Exceptions[0];
    } else {
      ASSERT_EQ(handed, c.count);
      // The writer is stuck: nothing more is written for a while.
      std::size_t sent = 0;
      for (;;) {
        std::this_thread::sleep_for(300ms);
        std::lock_guard<std::mutex> lock(e.Lock);
        if (e.Sent.size() == sent) break;
        sent = e.Sent.size();
      }
      EXPECT_LT(sent, static_cast<std::size_t>(c.count));
      const auto start = std::chrono::steady_clock::now();
      if (c.end == endClose) {
        TzeqAMQP1MethodOptions_Close co;
        co.SetAwait(true);
        co.SetTimeout(kCloseTimeoutMs);
        co.SetRaiseTimeoutException(false);
        amqp.Close(&co);
        EXPECT_LE(msSince(start), kCloseTimeoutMs + kSlackMs);
      } else {
        link.Client().SetActive(false);
        EXPECT_LE(msSince(start), kSlackMs);
      }
    }
    EXPECT_TRUE(e.WaitFor([&] { return e.Disconnects > 0; }, 5s));
    EXPECT_FALSE(link.Client().Active());
  }
}

}  // namespace
}  // namespace zeq::protocoltest
