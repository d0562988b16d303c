// The rival of this client in the end-to-end benchmarks, on Qpid Proton's
// C++ API: the same runs as bench/client, with the same message size,
// credit window and settle modes.
//
//   zeq_bench_proton_client send     --url HOST:PORT --address A --count N --size B --settle
//   presettled|unsettled zeq_bench_proton_client receive  --url HOST:PORT --address A --count N --credit W
//   zeq_bench_proton_client latency  --url HOST:PORT --address A --count N --size B --interval MS --credit W
//   zeq_bench_proton_client idle     --url HOST:PORT --sessions S --seconds T
//
// Timing starts when the link is asked for (after the connection's open)
// and ends at the last outcome (unsettled send), at the peer's answer to the
// close that follows the last message (pre-settled send: every transfer has
// then reached the peer) or at the last message received. SASL ANONYMOUS, or
// PLAIN with --user and the password from AMQP1_PASSWORD.
// Prints one "RESULT" line (bench_common.h).
#include <proton/connection.hpp>
#include <proton/connection_options.hpp>
#include <proton/container.hpp>
#include <proton/delivery.hpp>
#include <proton/message.hpp>
#include <proton/messaging_handler.hpp>
#include <proton/receiver.hpp>
#include <proton/receiver_options.hpp>
#include <proton/sender.hpp>
#include <proton/sender_options.hpp>
#include <proton/session.hpp>
#include <proton/tracker.hpp>
#include <proton/work_queue.hpp>

#include <cstdlib>
#include <iostream>
#include <string>

#include "bench_common.h"

namespace {

using zeqbench::NowNs;

class TRival : public proton::messaging_handler {
 public:
  TRival(std::string aMode, const zeqbench::TArguments& aArgs)
      : FMode(std::move(aMode)),
        FUrl(aArgs.Text("url", "127.0.0.1:5680")),
        FAddress(aArgs.Text("address", "bench")),
        FCount(aArgs.Number("count", 10000)),
        FSize(static_cast<std::size_t>(aArgs.Number("size", 100))),
        FCredit(static_cast<int>(aArgs.Number("credit", 300))),
        FPresettled(aArgs.Text("settle", "unsettled") == "presettled"),
        FIntervalMs(aArgs.Number("interval", 2)),
        FSessions(aArgs.Number("sessions", 100)),
        FSeconds(aArgs.Number("seconds", 10)),
        FUser(aArgs.Text("user", "")) {}

  bool Ok() const { return FOk; }

  void on_container_start(proton::container& aContainer) override {
    proton::connection_options options;
    if (FUser.empty()) {
      options.sasl_allowed_mechs("ANONYMOUS");
    } else {
      const char* password = std::getenv("AMQP1_PASSWORD");
      options.sasl_allowed_mechs("PLAIN").sasl_allow_insecure_mechs(true).user(FUser).password(
          password ? password : "");
    }
    aContainer.connect(FUrl, options);
  }

  void on_connection_open(proton::connection& aConnection) override {
    FStart = NowNs();
    const proton::sender_options sendOptions = proton::sender_options().delivery_mode(
        FPresettled ? proton::delivery_mode::AT_MOST_ONCE : proton::delivery_mode::AT_LEAST_ONCE);
    const proton::receiver_options receiveOptions = proton::receiver_options().credit_window(FCredit);
    if (FMode == "send") {
      aConnection.open_sender(FAddress, sendOptions);
    } else if (FMode == "receive") {
      aConnection.open_receiver(FAddress, receiveOptions);
    } else if (FMode == "latency") {
      FLatencies.Reserve(static_cast<std::size_t>(FCount));
      aConnection.open_receiver(FAddress, receiveOptions);
      FSender = aConnection.open_sender(FAddress, sendOptions);
    } else if (FMode == "idle") {
      for (long i = 0; i < FSessions; ++i) {
        proton::session session = aConnection.open_session();
        session.open_sender("idle-" + std::to_string(i));
        session.open_receiver("idle-" + std::to_string(i));
      }
    }
  }

  void on_sendable(proton::sender& aSender) override {
    if (FMode != "send") return;
    while (aSender.credit() > 0 && FSent < FCount) {
      aSender.send(proton::message(zeqbench::StampedText(FSize)));
      ++FSent;
    }
    if (FSent == FCount && FPresettled && !FClosing) {
      FClosing = true;
      aSender.connection().close();
    }
  }

  void on_tracker_accept(proton::tracker& aTracker) override {
    if (++FSettled == FCount && FMode == "send") Finish(aTracker.connection());
  }
  void on_tracker_reject(proton::tracker& aTracker) override { Fail(aTracker.connection(), "rejected"); }
  void on_tracker_release(proton::tracker& aTracker) override { Fail(aTracker.connection(), "released"); }

  void on_message(proton::delivery& aDelivery, proton::message& aMessage) override {
    if (FMode == "latency") FLatencies.AddStamped(proton::get<std::string>(aMessage.body()));
    if (++FReceived == FCount) Finish(aDelivery.connection());
  }

  void on_sender_open(proton::sender& aSender) override {
    if (FMode == "latency") SendTimed(aSender);
    if (FMode == "idle") LinkOpened(aSender.connection());
  }
  void on_receiver_open(proton::receiver& aReceiver) override {
    if (FMode == "idle") LinkOpened(aReceiver.connection());
  }

  void on_connection_close(proton::connection&) override {
    if (FMode == "send" && FPresettled && FEnd == 0) {
      FEnd = NowNs();
      Report();
    }
  }

  void on_error(const proton::error_condition& aError) override {
    std::cerr << "proton client: " << aError.what() << "\n";
    FOk = false;
  }

 private:
  // One message per interval while the run lasts (low load).
  void SendTimed(proton::sender aSender) {
    if (FEnd != 0 || FSent >= FCount) return;
    if (aSender.credit() > 0) {
      aSender.send(proton::message(zeqbench::StampedText(FSize)));
      ++FSent;
    }
    aSender.work_queue().schedule(proton::duration(FIntervalMs), [this, aSender] { SendTimed(aSender); });
  }

  void LinkOpened(proton::connection aConnection) {
    if (++FOpenLinks != 2 * FSessions) return;
    FIdleStart = zeqbench::Usage();
    FStart = NowNs();
    aConnection.work_queue().schedule(proton::duration(FSeconds * 1000), [this, aConnection]() mutable {
      zeqbench::PrintIdleResult(FIdleStart, static_cast<double>(NowNs() - FStart) / 1e9);
      FEnd = NowNs();
      aConnection.close();
    });
  }

  void Finish(proton::connection aConnection) {
    if (FEnd != 0) return;
    FEnd = NowNs();
    Report();
    aConnection.close();
  }

  void Fail(proton::connection aConnection, const char* aWhat) {
    std::cerr << "proton client: a message was " << aWhat << "\n";
    FOk = false;
    aConnection.close();
  }

  void Report() {
    const double seconds = static_cast<double>(FEnd - FStart) / 1e9;
    if (FMode == "latency") {
      zeqbench::PrintResult("latency", {{"p50_us", FLatencies.PercentileUs(50)},
                                        {"p99_us", FLatencies.PercentileUs(99)},
                                        {"count", static_cast<double>(FLatencies.Count())}});
    } else {
      zeqbench::PrintResult(FMode, {{"msgs_per_s", static_cast<double>(FCount) / seconds},
                                    {"count", static_cast<double>(FCount)},
                                    {"seconds", seconds}});
    }
  }

  std::string FMode, FUrl, FAddress;
  long FCount;
  std::size_t FSize;
  int FCredit;
  bool FPresettled;
  long FIntervalMs, FSessions, FSeconds;
  std::string FUser;
  bool FOk = true, FClosing = false;
  long FSent = 0, FSettled = 0, FReceived = 0, FOpenLinks = 0;
  std::int64_t FStart = 0, FEnd = 0;
  zeqbench::TLatencies FLatencies;
  zeqbench::TUsage FIdleStart;
  proton::sender FSender;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: zeq_bench_proton_client send|receive|latency|idle --url HOST:PORT [options]\n";
    return 2;
  }
  const zeqbench::TArguments args(argc, argv, 2);
  TRival rival(argv[1], args);
  try {
    proton::container(rival).run();
  } catch (const std::exception& e) {
    std::cerr << "proton client: " << e.what() << "\n";
    return 1;
  }
  return rival.Ok() ? 0 : 1;
}
