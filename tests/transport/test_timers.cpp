// Heartbeat, heartbeat time-out and watchdog of the transport component,
// against scripted peers in the test process. The client's timers run on a
// manual clock that each test moves forward: a step is made once the timer
// threads are asleep on the clock, and what must not happen is checked once
// they are asleep again after a step past the moment it would have happened.
#include <regex>

#include "transport_test_util.h"
#include "zeqClock.h"

using namespace zeq;
using namespace zeqtest;

namespace {

// A peer that records everything it receives and keeps the connection open.
struct Sink {
  std::mutex lock;
  std::condition_variable cv;
  std::string received;
  int connections = 0;

  TestServer::Script Script() {
    return [this](TestSocket& s) {
      {
        std::lock_guard<std::mutex> l(lock);
        ++connections;
      }
      cv.notify_all();
      for (;;) {
        std::string d = s.ReadUntil([](const std::string& x) { return !x.empty(); }, 60s);
        if (d.empty()) return;
        {
          std::lock_guard<std::mutex> l(lock);
          received += d;
        }
        cv.notify_all();
      }
    };
  }
  std::string Received() {
    std::lock_guard<std::mutex> l(lock);
    return received;
  }
  bool WaitReceived(std::size_t aSize, std::chrono::milliseconds aLimit) {
    std::unique_lock<std::mutex> l(lock);
    return cv.wait_for(l, aLimit, [&] { return received.size() >= aSize; });
  }
};

// A protocol component that does its own keep-alive.
class KeepAliveProtocol : public TzeqWSProtocol_Client_Base {
 public:
  KeepAliveProtocol() { SetProtocol("amqp1"); }
  bool DoHeartBeat() override {
    ++FBeats;
    TzeqMemoryStream frame(TBytes{0, 0, 0, 8, 2, 0, 0, 0});
    WriteData(frame, 0, false);
    return true;
  }
  std::atomic<int> FBeats{0};
};

// A manual clock set on the client.
std::shared_ptr<TzeqManualClock> ManualClock(TzeqWebSocketClient& aClient) {
  auto clock = std::make_shared<TzeqManualClock>();
  aClient.SetClock(clock);
  return clock;
}

}  // namespace

TEST(TransportTimers, HeartBeatWritesTheTimeAsPingAndMarksIt) {
  Sink sink;
  TestServer server(sink.Script());
  Recorder r;
  TzeqWebSocketClient client;
  RawRoad(client, "127.0.0.1", server.Port());
  client.HeartBeat().SetEnabled(true);
  client.HeartBeat().SetInterval(1);
  Record(client, r);
  auto clock = ManualClock(client);
  client.SetActive(true);
  ASSERT_TRUE(client.Active());
  EXPECT_TRUE(client.HeartBeatTimerEnabled());
  EXPECT_EQ(client.HeartBeatTimerInterval(), 1000);
  for (int ping = 0; ping < 2; ++ping) {
    ASSERT_TRUE(clock->WaitForWaiters(1));
    clock->Advance(1s);
  }
  ASSERT_TRUE(sink.WaitReceived(34, 5s));  // two pings
  const std::string text = sink.Received();
  EXPECT_TRUE(std::regex_match(text.substr(0, 34), std::regex("(20[0-9]{15}){2}"))) << text;
  EXPECT_GT(client.Connection()->LastPing(), 0);
  EXPECT_GT(client.Connection()->FirstPing(), 0);
  EXPECT_LE(client.Connection()->FirstPing(), client.Connection()->LastPing());
  client.SetActive(false);
  EXPECT_FALSE(client.HeartBeatTimerEnabled());
}

TEST(TransportTimers, ZeroIntervalRunsNoHeartBeatAndAnEnabledOneStops) {
  Sink sink;
  TestServer server(sink.Script());
  TzeqWebSocketClient client;
  RawRoad(client, "127.0.0.1", server.Port());
  client.HeartBeat().SetEnabled(true);
  client.HeartBeat().SetInterval(0);
  auto clock = ManualClock(client);
  client.SetActive(true);
  ASSERT_TRUE(client.Active());
  EXPECT_FALSE(client.HeartBeatTimerEnabled());
  // A protocol component re-arming the heartbeat with 0 (a truncated idle
  // time-out) stops it rather than letting it tick without pause.
  client.HeartBeat().SetIntervalMs(300);
  client.DoStartHeartBeat();
  EXPECT_TRUE(client.HeartBeatTimerEnabled());
  ASSERT_TRUE(clock->WaitForWaiters(1));
  clock->Advance(300ms);
  ASSERT_TRUE(sink.WaitReceived(17, 5s));
  ASSERT_TRUE(clock->WaitForWaiters(1));  // the tick is over
  client.HeartBeat().SetInterval(0);
  client.DoStartHeartBeat();
  EXPECT_FALSE(client.HeartBeatTimerEnabled());
  ASSERT_TRUE(clock->WaitForWaiters(0));  // the heartbeat's run has ended
  const std::size_t settled = sink.Received().size();
  const auto pinged = client.Connection()->LastPingTick();
  clock->Advance(900ms);  // three periods of the stopped heartbeat
  ASSERT_TRUE(clock->WaitForWaiters(0));
  EXPECT_EQ(client.Connection()->LastPingTick(), pinged);
  EXPECT_EQ(sink.Received().size(), settled);
  EXPECT_TRUE(client.Active());
}

TEST(TransportTimers, HeartBeatTimeoutDropsASilentConnectionOnce) {
  Sink sink;
  TestServer server(sink.Script());
  Recorder r;
  TzeqWebSocketClient client;
  RawRoad(client, "127.0.0.1", server.Port());
  client.HeartBeat().SetEnabled(true);
  client.HeartBeat().SetInterval(1);
  client.HeartBeat().SetTimeout(1);
  Record(client, r);
  auto clock = ManualClock(client);
  client.SetActive(true);
  ASSERT_TRUE(clock->WaitForWaiters(1));
  clock->Advance(1s);  // the first ping, which starts the time-out
  ASSERT_TRUE(clock->WaitForWaiters(2));
  EXPECT_EQ(r.Count("disconnect"), 0);
  clock->Advance(1s);  // unanswered for a second
  ASSERT_TRUE(r.WaitCount("disconnect", 1, 15s));
  EXPECT_EQ(r.First("exception"), "exception conn: HeartBeat Timeout exceeded.");
  ASSERT_TRUE(clock->WaitForWaiters(0));  // both timers have stopped
  clock->Advance(3s);
  ASSERT_TRUE(clock->WaitForWaiters(0));
  EXPECT_EQ(r.Count("disconnect"), 1);
  EXPECT_EQ(r.Count("exception"), 1);
  EXPECT_FALSE(client.Active());
  EXPECT_FALSE(client.HeartBeatTimerEnabled());
  EXPECT_FALSE(client.HeartBeatTimeoutTimerEnabled());
  // The tick that dropped the connection may still be on its way out (handed
  // to the reaper when the heartbeat's tick had started a new run of the
  // time-out meanwhile): the client's destruction waits for it.
}

TEST(TransportTimers, OnBeforeHeartBeatHandledSendsNoPingAndStartsNoTimeout) {
  Sink sink;
  TestServer server(sink.Script());
  Recorder r;
  TzeqWebSocketClient client;
  RawRoad(client, "127.0.0.1", server.Port());
  client.HeartBeat().SetEnabled(true);
  client.HeartBeat().SetInterval(1);
  client.HeartBeat().SetTimeout(1);
  std::atomic<int> asked{0};
  client.OnBeforeHeartBeat = [&](TzeqComponent_Base* aSender, TzeqWSConnection* aConnection, bool& Handled) {
    EXPECT_EQ(aSender, &client);
    EXPECT_NE(aConnection, nullptr);
    EXPECT_FALSE(Handled);
    ++asked;
    Handled = true;
  };
  Record(client, r);
  auto clock = ManualClock(client);
  client.SetActive(true);
  for (int tick = 0; tick < 3; ++tick) {
    ASSERT_TRUE(clock->WaitForWaiters(1));  // the heartbeat alone: no time-out runs
    clock->Advance(1s);
  }
  ASSERT_TRUE(r.WaitFor([&] { return asked >= 3; }, 10s));
  ASSERT_TRUE(clock->WaitForWaiters(1));
  EXPECT_EQ(sink.Received(), "");
  EXPECT_FALSE(client.HeartBeatTimeoutTimerEnabled());
  EXPECT_TRUE(client.Active());
}

TEST(TransportTimers, AProtocolDoingItsOwnKeepAliveGetsTheTicksAndTheTimeoutNeverFires) {
  Sink sink;
  TestServer server(sink.Script());
  Recorder r;
  TzeqWebSocketClient client;
  RawRoad(client, "127.0.0.1", server.Port());
  client.HeartBeat().SetEnabled(true);
  client.HeartBeat().SetInterval(1);
  client.HeartBeat().SetTimeout(1);
  KeepAliveProtocol amqp;
  amqp.SetClient(&client);
  auto clock = ManualClock(client);
  client.SetActive(true);
  ASSERT_TRUE(client.Active());
  ASSERT_TRUE(clock->WaitForWaiters(1));
  clock->Advance(1s);  // the first beat, which starts the time-out
  for (int tick = 0; tick < 4; ++tick) {
    ASSERT_TRUE(clock->WaitForWaiters(2));
    clock->Advance(1s);  // a beat and a time-out tick
  }
  ASSERT_TRUE(sink.WaitReceived(3 * 8, 10s));
  ASSERT_TRUE(clock->WaitForWaiters(2));  // several time-out ticks have passed
  EXPECT_TRUE(client.Active());
  const std::string text = sink.Received();
  const std::string frame("\x00\x00\x00\x08\x02\x00\x00\x00", 8);
  ASSERT_EQ(text.size() % 8, 0u) << "a ping text was written";
  for (std::size_t at = 0; at < text.size(); at += 8) EXPECT_EQ(text.substr(at, 8), frame);
  EXPECT_GE(amqp.FBeats, 3);
  EXPECT_EQ(client.Connection()->LastPing(), 0);
  client.SetActive(false);
  amqp.SetClient(nullptr);
}

TEST(TransportTimers, WatchDogCountsAttemptsAgainstADeadPeerThenStops) {
  Recorder r;
  TzeqWebSocketClient client;
  RawRoad(client, "127.0.0.1", ClosedPort());
  client.WatchDog().SetEnabled(true);
  client.WatchDog().SetInterval(1);
  client.WatchDog().SetAttempts(3);
  std::atomic<int> ticks{0};
  client.OnBeforeWatchDog = [&](TzeqComponent_Base*, bool& Handled) {
    EXPECT_FALSE(Handled);
    ++ticks;
  };
  Record(client, r);
  auto clock = ManualClock(client);
  client.SetActive(true);  // fails: the watchdog starts
  EXPECT_TRUE(client.WatchDogTimerEnabled());
  for (int retry = 1; retry <= 3; ++retry) {
    ASSERT_TRUE(clock->WaitForWaiters(1));
    clock->Advance(1s);
    ASSERT_TRUE(r.WaitCount("exception nil", 1 + retry, 15s));  // the first failure and the retries
  }
  ASSERT_TRUE(r.WaitFor([&] { return !client.WatchDogTimerEnabled(); }, 5s));
  ASSERT_TRUE(clock->WaitForWaiters(0));
  clock->Advance(1500ms);
  ASSERT_TRUE(clock->WaitForWaiters(0));
  EXPECT_EQ(ticks, 3);
  EXPECT_EQ(client.WatchDogAttempts(), 3);
  EXPECT_EQ(r.Count("exception nil"), 4);
  EXPECT_FALSE(client.Active());
  // The last tick freed its own timer; the client's destruction waits for it to return.
}

TEST(TransportTimers, WatchDogReconnectsAndASuccessfulConnectResetsTheCount) {
  const int port = ClosedPort();
  Recorder r;
  TzeqWebSocketClient client;
  RawRoad(client, "127.0.0.1", port);
  client.WatchDog().SetEnabled(true);
  client.WatchDog().SetInterval(1);
  client.WatchDog().SetAttempts(5);
  Record(client, r);
  auto clock = ManualClock(client);
  client.SetActive(true);
  ASSERT_TRUE(clock->WaitForWaiters(1));
  clock->Advance(1s);
  ASSERT_TRUE(r.WaitFor([&] { return client.WatchDogAttempts() >= 1; }, 5s));
  // The retry runs on a helper thread: it has failed before the peer comes up.
  ASSERT_TRUE(r.WaitCount("exception nil", 2, 10s));
  // The peer comes up; it closes the first connection it gets.
  std::atomic<int> accepted{0};
  TestServer server(
      [&](TestSocket& s) {
        if (++accepted == 1) {
          s.Close();
        } else {
          s.WaitStop();
        }
      },
      false, port);
  ASSERT_TRUE(clock->WaitForWaiters(1));
  clock->Advance(1s);
  ASSERT_TRUE(r.WaitCount("connect", 1, 10s));
  ASSERT_TRUE(r.WaitCount("disconnect", 1, 10s));
  // The disconnect started the watchdog again, which reconnects.
  ASSERT_TRUE(clock->WaitForWaiters(1));
  clock->Advance(1s);
  ASSERT_TRUE(r.WaitCount("connect", 2, 10s));
  // The count is reset right after the connect event.
  EXPECT_TRUE(r.WaitFor([&] { return client.WatchDogAttempts() == 0; }, 5s));
  EXPECT_FALSE(client.WatchDogTimerEnabled());
  EXPECT_TRUE(client.Active());
  // Deactivation stops further retries.
  client.SetActive(false);
  ASSERT_TRUE(clock->WaitForWaiters(0));
  clock->Advance(1500ms);
  ASSERT_TRUE(clock->WaitForWaiters(0));
  EXPECT_FALSE(client.Active());
  EXPECT_FALSE(client.WatchDogTimerEnabled());
  EXPECT_EQ(r.Count("connect"), 2);
}

TEST(TransportTimers, DeactivationStopsAPendingWatchDog) {
  Recorder r;
  TzeqWebSocketClient client;
  RawRoad(client, "127.0.0.1", ClosedPort());
  client.WatchDog().SetEnabled(true);
  client.WatchDog().SetInterval(1);
  Record(client, r);
  auto clock = ManualClock(client);
  client.SetActive(true);
  EXPECT_TRUE(client.WatchDogTimerEnabled());
  client.SetActive(false);
  EXPECT_FALSE(client.WatchDogTimerEnabled());
  ASSERT_TRUE(clock->WaitForWaiters(0));
  clock->Advance(1500ms);
  ASSERT_TRUE(clock->WaitForWaiters(0));
  EXPECT_EQ(r.Count("exception"), 1);
}
