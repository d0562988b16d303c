// This client's side of the end-to-end benchmarks, on the pack's own API
// (TzeqWebSocketClient + TzeqWSPClient_AMQP1): the same runs, options and
// timing as the Qpid Proton rival (bench/rivals/proton_client.cpp).
//
//   zeq_bench_client send     --url HOST:PORT --address A --count N --size B --settle presettled|unsettled
//   zeq_bench_client receive  --url HOST:PORT --address A --count N --credit W
//   zeq_bench_client latency  --url HOST:PORT --address A --count N --size B --interval MS --credit W
//   zeq_bench_client idle     --url HOST:PORT --sessions S --seconds T
//   every mode also takes --user NAME (SASL PLAIN; password from AMQP1_PASSWORD)
//
// Timing starts when the session and link are asked for (after the
// connection's open) and ends at the last outcome (unsettled send), at the
// peer's answer to the close that follows the last message written
// (pre-settled send) or at the last message received. SASL ANONYMOUS, or
// PLAIN with --user and the password from AMQP1_PASSWORD.
// Prints one "RESULT" line (bench_common.h).
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "bench_common.h"
#include "zeqWebSocket_Protocols.h"

using namespace zeq;
using zeqbench::NowNs;

namespace {

// What the events report, under one lock.
struct TState {
  std::mutex Lock;
  std::condition_variable Changed;
  bool Connected = false, Disconnected = false;
  std::string Failure;
  long Sent = 0, Acked = 0, Received = 0;
  std::int64_t LastReceived = 0;
  zeqbench::TLatencies Latencies;

  // Applies aChange under the lock and wakes the waiter.
  template <class F>
  void Update(F&& aChange) {
    std::lock_guard<std::mutex> lock(Lock);
    aChange();
    Changed.notify_all();
  }
  // Counts one more on aCounter; wakes the waiter only when aTarget is
  // reached (the run's waits are for the last message, and a wake-up per
  // message would cost the measured threads a futex call each).
  void Count(long& aCounter, long aTarget, const std::function<void()>& aOnLast = {}) {
    std::lock_guard<std::mutex> lock(Lock);
    if (++aCounter != aTarget) return;
    if (aOnLast) aOnLast();
    Changed.notify_all();
  }
  // Keeps the first failure only.
  void Fail(const std::string& aText) {
    Update([&] { Failure = Failure.empty() ? aText : Failure; });
  }
  // Waits until aDone, a failure or the end of the connection; false on time-out.
  bool Wait(const std::function<bool()>& aDone, int aTimeoutMs) {
    std::unique_lock<std::mutex> lock(Lock);
    Changed.wait_for(lock, std::chrono::milliseconds(aTimeoutMs),
                     [&] { return aDone() || !Failure.empty() || Disconnected; });
    return aDone();
  }
};

class TBench {
 public:
  TBench(std::string aMode, const zeqbench::TArguments& aArgs)
      : FMode(std::move(aMode)),
        FAddress(aArgs.Text("address", "bench")),
        FCount(aArgs.Number("count", 10000)),
        FSize(static_cast<std::size_t>(aArgs.Number("size", 100))),
        FCredit(static_cast<std::uint32_t>(aArgs.Number("credit", 300))),
        FPresettled(aArgs.Text("settle", "unsettled") == "presettled"),
        FIntervalMs(static_cast<int>(aArgs.Number("interval", 2))),
        FSessions(aArgs.Number("sessions", 100)),
        FSeconds(static_cast<int>(aArgs.Number("seconds", 10))) {
    const std::string url = aArgs.Text("url", "127.0.0.1:5680");
    const std::size_t colon = url.rfind(':');
    FClient.SetNotifyEvents(neNoSync);
    FClient.Specifications().SetRFC6455(false);
    FClient.SetHost(url.substr(0, colon));
    FClient.SetPort(std::stoi(url.substr(colon + 1)));
    FAMQP.SetClient(&FClient);
    TzeqAMQP1Authentication& auth = FAMQP.AMQPOptions().Authentication();
    const std::string user = aArgs.Text("user", "");
    if (user.empty()) {
      auth.SetAuthType(amqp1authSASLAnonymous);
      auth.SetUsername("anonymous");
    } else {
      const char* password = std::getenv("AMQP1_PASSWORD");
      auth.SetAuthType(amqp1authSASLPlain);
      auth.SetUsername(user);
      auth.SetPassword(password ? password : "");
    }
    FAMQP.AMQPOptions().SetCreditSize(FCredit);
    Bind();
  }

  int Run() {
    FClient.SetActive(true);
    if (!FState.Wait([&] { return FState.Connected; }, kTimeoutMs)) return Failed("no open from the peer");
    try {
      if (FMode == "send") return Send();
      if (FMode == "receive") return Receive();
      if (FMode == "latency") return Latency();
      if (FMode == "idle") return Idle();
      return Failed("unknown mode " + FMode);
    } catch (const std::exception& e) {
      return Failed(e.what());
    }
  }

 private:
  static constexpr int kTimeoutMs = 30000;

  void Bind() {
    FClient.OnException = [this](TzeqWSConnection*, const std::exception& E) { FState.Fail(E.what()); };
    FAMQP.OnAMQPConnect = [this](TzeqComponent_Base*, TzeqAMQP1FrameOpen*) {
      FState.Update([&] { FState.Connected = true; });
    };
    FAMQP.OnAMQPException = [this](TzeqComponent_Base*, const Exception& E) { FState.Fail(E.Message()); };
    FAMQP.OnAMQPDisconnect = [this](TzeqComponent_Base*, int) {
      FState.Update([&] { FState.Disconnected = true; });
    };
    FAMQP.OnAMQPMessageSent = [this](TzeqComponent_Base*, TzeqAMQP1Session*, TzeqAMQP1SenderLink*,
                                     const std::string&) { FState.Count(FState.Sent, FCount); };
    FAMQP.OnAMQPMessageSentAck = [this](TzeqComponent_Base*, TzeqAMQP1Session*, TzeqAMQP1SenderLink*,
                                        const std::string& aId, TzeqAMQP1FrameDeliveryStates aState,
                                        TzeqAMQP1FrameDisposition*) {
      if (aState != amqp1fdtsAccepted) FState.Fail("message " + aId + " was not accepted");
      FState.Count(FState.Acked, FCount);
    };
    FAMQP.OnAMQPMessage = [this](TzeqComponent_Base*, TzeqAMQP1Session*, TzeqAMQP1ReceiverLink*,
                                 TzeqAMQP1Message* aMessage, TzeqAMQP1MessageDeliveryState&) {
      if (FMode == "latency") {
        const std::string& text = aMessage->ApplicationData().AMQPValue().Value();
        std::lock_guard<std::mutex> lock(FState.Lock);
        FState.Latencies.AddStamped(text);
      }
      FState.Count(FState.Received, FCount, [&] { FState.LastReceived = NowNs(); });
    };
  }

  void OpenSession(const std::string& aName) {
    TzeqAMQP1MethodOptions_SessionOpen options;
    options.SetAwait(true);
    options.SetTimeout(kTimeoutMs);
    if (!FAMQP.CreateSession(aName, &options))
      throw Exception("the session " + aName + " could not be opened");
  }
  void OpenSender(const std::string& aSession, const std::string& aName) {
    TzeqAMQP1MethodOptions_CreateSenderLink options;
    options.SetAwait(true);
    options.SetTimeout(kTimeoutMs);
    options.SetSndSettleMode(FPresettled ? amqp1ssmSettled : amqp1ssmUnsettled);
    if (!FAMQP.CreateSenderLink(aSession, aName, FAddress, &options))
      throw Exception("the sender was refused");
    FLinks.insert({aSession, aName});
  }
  void OpenReceiver(const std::string& aSession, const std::string& aName) {
    TzeqAMQP1MethodOptions_CreateReceiverLink options;
    options.SetAwait(true);
    options.SetTimeout(kTimeoutMs);
    if (!FAMQP.CreateReceiverLink(aSession, aName, FAddress, &options))
      throw Exception("the receiver was refused");
    FLinks.insert({aSession, aName});
  }
  void SendOne(long aIndex) {
    TzeqAMQP1MethodOptions_SendMessage options;
    options.SetSettled(FPresettled);
    // Appended rather than concatenated: GCC 12 raises a false -Wrestrict
    // for a literal + std::to_string at -O3.
    std::string id = "m";
    id += std::to_string(aIndex);
    if (!FAMQP.SendMessage("bench", "sender", zeqbench::StampedText(FSize), id, &options))
      throw Exception("message " + id + " could not be sent");
  }

  // Waits for aDone while the run makes progress; fails after kTimeoutMs without any.
  bool Progress(const std::function<bool()>& aDone, const std::function<long()>& aCounter) {
    for (;;) {
      long before;
      {
        std::lock_guard<std::mutex> lock(FState.Lock);
        before = aCounter();
      }
      if (FState.Wait(aDone, kTimeoutMs)) return true;
      std::lock_guard<std::mutex> lock(FState.Lock);
      if (!FState.Failure.empty() || FState.Disconnected || aCounter() == before) return false;
    }
  }

  int Send() {
    const std::int64_t start = NowNs();
    OpenSession("bench");
    OpenSender("bench", "sender");
    for (long i = 0; i < FCount; ++i) SendOne(i);
    std::int64_t end = 0;
    if (FPresettled) {
      if (!Progress([&] { return FState.Sent >= FCount; }, [&] { return FState.Sent; }))
        return Failed("not every message was written");
      CloseConnection();
      end = NowNs();
    } else {
      if (!Progress([&] { return FState.Acked >= FCount; }, [&] { return FState.Acked; }))
        return Failed("not every message was accepted");
      end = NowNs();
      CloseConnection();
    }
    return Report(start, end);
  }

  int Receive() {
    const std::int64_t start = NowNs();
    OpenSession("bench");
    OpenReceiver("bench", "receiver");
    if (!Progress([&] { return FState.Received >= FCount; }, [&] { return FState.Received; }))
      return Failed("not every message was received");
    const std::int64_t end = FState.LastReceived;
    CloseConnection();
    return Report(start, end);
  }

  int Latency() {
    FState.Latencies.Reserve(static_cast<std::size_t>(FCount));
    OpenSession("bench");
    OpenReceiver("bench", "receiver");
    OpenSender("bench", "sender");
    auto next = std::chrono::steady_clock::now();
    for (long i = 0; i < FCount; ++i) {
      SendOne(i);
      next += std::chrono::milliseconds(FIntervalMs);
      std::this_thread::sleep_until(next);  // the pace of the run, not a wait for work
    }
    if (!Progress([&] { return FState.Received >= FCount; }, [&] { return FState.Received; }))
      return Failed("not every message came back");
    CloseConnection();
    std::lock_guard<std::mutex> lock(FState.Lock);
    zeqbench::PrintResult("latency", {{"p50_us", FState.Latencies.PercentileUs(50)},
                                      {"p99_us", FState.Latencies.PercentileUs(99)},
                                      {"count", static_cast<double>(FState.Latencies.Count())}});
    return 0;
  }

  int Idle() {
    for (long i = 0; i < FSessions; ++i) {
      std::string session = "s";
      session += std::to_string(i);
      OpenSession(session);
      OpenSender(session, "sender");
      OpenReceiver(session, "receiver");
    }
    const zeqbench::TUsage begin = zeqbench::Usage();
    const std::int64_t start = NowNs();
    FState.Wait([] { return false; }, FSeconds * 1000);
    const double seconds = static_cast<double>(NowNs() - start) / 1e9;
    {
      std::lock_guard<std::mutex> lock(FState.Lock);
      if (!FState.Failure.empty() || FState.Disconnected) return Failed("the connection failed while idle");
    }
    zeqbench::PrintIdleResult(begin, seconds);
    CloseConnection();
    return 0;
  }

  // Links and sessions are closed (each answered) before the connection:
  // a session thread that still owes a frame (a flow or disposition) when
  // the engine's close has been written raises "... is not legal to be sent
  // when the connection state is CLOSE_SENT" on that thread.
  void CloseConnection() {
    try {
      for (const auto& [session, link] : FLinks) {
        TzeqAMQP1MethodOptions_CloseLink options;
        options.SetAwait(true);
        options.SetTimeout(kTimeoutMs);
        options.SetRaiseTimeoutException(false);
        FAMQP.CloseLink(session, link, &options);
      }
      for (const auto& [session, link] : FLinks) {
        if (link != "sender" && FLinks.count({session, "sender"})) continue;  // each session once
        TzeqAMQP1MethodOptions_SessionClose options;
        options.SetAwait(true);
        options.SetTimeout(kTimeoutMs);
        options.SetRaiseTimeoutException(false);
        FAMQP.CloseSession(session, &options);
      }
    } catch (const std::exception&) {
    }
    try {
      TzeqAMQP1MethodOptions_Close options;
      options.SetAwait(true);
      options.SetTimeout(kTimeoutMs);
      options.SetRaiseTimeoutException(false);
      FAMQP.Close(&options);
    } catch (const std::exception&) {
    }
    FClient.SetActive(false);
    FState.Wait([&] { return FState.Disconnected; }, 2000);
  }

  int Report(std::int64_t aStart, std::int64_t aEnd) {
    const double seconds = static_cast<double>(aEnd - aStart) / 1e9;
    zeqbench::PrintResult(FMode, {{"msgs_per_s", static_cast<double>(FCount) / seconds},
                                  {"count", static_cast<double>(FCount)},
                                  {"seconds", seconds}});
    return 0;
  }

  int Failed(const std::string& aWhy) {
    std::string why;
    {
      std::lock_guard<std::mutex> lock(FState.Lock);
      why = FState.Failure.empty() ? aWhy : aWhy + ": " + FState.Failure;
    }
    std::cerr << "zeq client bench: " << why << "\n";
    FClient.SetActive(false);
    return 1;
  }

  std::string FMode, FAddress;
  long FCount;
  std::size_t FSize;
  std::uint32_t FCredit;
  bool FPresettled;
  int FIntervalMs;
  long FSessions;
  int FSeconds;
  std::set<std::pair<std::string, std::string>> FLinks;  // session, link
  TState FState;
  TzeqWebSocketClient FClient;
  TzeqWSPClient_AMQP1 FAMQP;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: zeq_bench_client send|receive|latency|idle --url HOST:PORT [options]\n";
    return 2;
  }
  try {
    TBench bench(argv[1], zeqbench::TArguments(argc, argv, 2));
    return bench.Run();
  } catch (const std::exception& e) {
    std::cerr << "zeq client bench: " << e.what() << "\n";
    return 1;
  }
}
