// The listening peer of the end-to-end benchmarks, on Qpid Proton's C++ API.
//
//   zeq_bench_proton_peer --listen 127.0.0.1:PORT [--count N] [--size BYTES] [--credit N]
//
// What it does for a link depends on the link's address:
//   a link the client sends on (any target)   sink: grants --credit, accepts
//                                              and settles every message, counts
//   target "relay"                             as the sink, and forwards each
//                                              message to the receivers of "relay"
//   a link the client receives on, source:
//     "relay"                                  gets what the relay forwards
//     "presettled" / "unsettled"               source: sends --count messages of
//                                              --size bytes as credit allows,
//                                              pre-settled or waiting for the
//                                              client's outcome
//     anything else                            nothing (idle links)
// Every text starts with its send time (monotonic nanoseconds). The server
// side offers SASL ANONYMOUS only (Debian's Proton has no Cyrus SASL).
// Prints "listening" once the port is open; runs until it is killed.
#include <proton/connection.hpp>
#include <proton/container.hpp>
#include <proton/delivery.hpp>
#include <proton/listen_handler.hpp>
#include <proton/listener.hpp>
#include <proton/message.hpp>
#include <proton/messaging_handler.hpp>
#include <proton/receiver.hpp>
#include <proton/receiver_options.hpp>
#include <proton/sender.hpp>
#include <proton/sender_options.hpp>
#include <proton/source.hpp>
#include <proton/source_options.hpp>
#include <proton/target.hpp>
#include <proton/target_options.hpp>
#include <proton/tracker.hpp>
#include <proton/transport.hpp>

#include <cstdio>
#include <deque>
#include <iostream>
#include <map>
#include <set>
#include <string>

#include "bench_common.h"

namespace {

class TListenReady : public proton::listen_handler {
  void on_open(proton::listener&) override {
    std::printf("listening\n");
    std::fflush(stdout);
  }
  void on_error(proton::listener&, const std::string& aWhat) override {
    std::cerr << "proton peer: cannot listen: " << aWhat << "\n";
    std::exit(1);
  }
};

class TPeer : public proton::messaging_handler {
 public:
  TPeer(std::string aUrl, long aCount, std::size_t aSize, int aCredit)
      : FUrl(std::move(aUrl)), FCount(aCount), FSize(aSize), FCredit(aCredit) {}

  void on_container_start(proton::container& aContainer) override {
    FListener = aContainer.listen(FUrl, FReady);
  }

  void on_sender_open(proton::sender& aSender) override {
    const std::string address = aSender.source().address();
    proton::sender_options options;
    options.source(proton::source_options().address(address));
    if (address == "presettled") options.delivery_mode(proton::delivery_mode::AT_MOST_ONCE);
    if (!aSender.active()) aSender.open(options);
    if (address == "relay")
      FRelayOut.insert(aSender);
    else if (address == "presettled" || address == "unsettled")
      FToSend[aSender] = FCount;
  }

  void on_sendable(proton::sender& aSender) override {
    auto it = FToSend.find(aSender);
    if (it != FToSend.end()) {
      while (aSender.credit() > 0 && it->second > 0) {
        aSender.send(proton::message(zeqbench::StampedText(FSize)));
        --it->second;
      }
      return;
    }
    if (FRelayOut.count(aSender))
      while (aSender.credit() > 0 && !FRelayQueue.empty()) {
        aSender.send(FRelayQueue.front());
        FRelayQueue.pop_front();
      }
  }

  void on_receiver_open(proton::receiver& aReceiver) override {
    if (!aReceiver.active())
      aReceiver.open(proton::receiver_options().credit_window(FCredit).target(
          proton::target_options().address(aReceiver.target().address())));
  }

  void on_message(proton::delivery& aDelivery, proton::message& aMessage) override {
    ++FReceived;
    if (aDelivery.receiver().target().address() != "relay") return;
    for (proton::sender out : FRelayOut) {
      if (out.credit() > 0 && FRelayQueue.empty()) {
        out.send(aMessage);
        return;
      }
    }
    FRelayQueue.push_back(aMessage);
  }

  void on_sender_close(proton::sender& aSender) override {
    FToSend.erase(aSender);
    FRelayOut.erase(aSender);
  }

  // A connection that ends without detaching its links leaves nothing behind.
  void on_transport_close(proton::transport& aTransport) override {
    const proton::connection connection = aTransport.connection();
    std::erase_if(FToSend, [&](const auto& aEntry) { return aEntry.first.connection() == connection; });
    std::erase_if(FRelayOut,
                  [&](const proton::sender& aSender) { return aSender.connection() == connection; });
  }
  void on_transport_error(proton::transport&) override {}
  void on_error(const proton::error_condition& aError) override {
    std::cerr << "proton peer: " << aError.what() << "\n";
  }

 private:
  std::string FUrl;
  long FCount;
  std::size_t FSize;
  int FCredit;
  long FReceived = 0;
  TListenReady FReady;
  proton::listener FListener;
  std::map<proton::sender, long> FToSend;
  std::set<proton::sender> FRelayOut;
  std::deque<proton::message> FRelayQueue;
};

}  // namespace

int main(int argc, char** argv) {
  const zeqbench::TArguments args(argc, argv);
  TPeer peer(args.Text("listen", "127.0.0.1:5680"), args.Number("count", 10000),
             static_cast<std::size_t>(args.Number("size", 100)),
             static_cast<int>(args.Number("credit", 1000)));
  try {
    proton::container(peer, "zeq-bench-peer").run();
  } catch (const std::exception& e) {
    std::cerr << "proton peer: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
