// amqp1-cli's broker work against the rhea test broker: a browse shows the
// queue's messages and leaves every one of them (a broker whose attach does
// not confirm the distribution-mode copy gets no credit, and nothing is
// taken); messages exported as JSON lines and replayed come back the same.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "../peers/zeqTestPeers.h"
#include "cli_runner.h"

namespace {

using zeq::clitest::Cli;

std::vector<std::string> Broker() {
  const int port = zeq::testpeers::PeerPort("rhea_broker");
  if (!port) return {};
  return {"--url", "amqp://guest@127.0.0.1:" + std::to_string(port)};
}

const std::map<std::string, std::string> kGuest = {{"AMQP1_PASSWORD", "guest"}};

// The command and its options, then the broker's.
std::vector<std::string> With(const std::vector<std::string>& aBroker, std::vector<std::string> aCommand) {
  aCommand.insert(aCommand.end(), aBroker.begin(), aBroker.end());
  return aCommand;
}

}  // namespace

TEST(CliBrowse, ShowsTheQueuedMessagesAndLeavesThem) {
  const auto broker = Broker();
  if (broker.empty()) GTEST_SKIP() << zeq::testpeers::PeerMissing("rhea_broker");
  const std::string address = "e2e-browse-" + std::to_string(getpid());
  const auto send =
      Cli(With(broker, {"send", "--address", address, "--count", "3", "--text", "m%n"}), kGuest);
  ASSERT_EQ(send.Status, 0) << send.Err;
  const std::vector<std::string> all = {"m0", "m1", "m2"};
  // Twice, and once asking one message at a time: each browse sees them all.
  for (const bool manual : {false, false, true}) {
    std::vector<std::string> args = {"browse", "--address", address, "--count", "3"};
    if (manual) args.push_back("--manual");
    const auto browse = Cli(With(broker, args), kGuest);
    EXPECT_EQ(browse.Status, 0) << browse.Err;
    EXPECT_EQ(browse.OutLines(), all);
    EXPECT_EQ(browse.Err.find("disposition"), std::string::npos) << browse.Err;
  }
  // A browse asking for more than is there shows what there is.
  const auto more =
      Cli(With(broker, {"browse", "--address", address, "--count", "5", "--timeout", "1000"}), kGuest);
  EXPECT_EQ(more.Status, 1);
  EXPECT_EQ(more.OutLines(), all);
  EXPECT_NE(more.Err.find("3 of 5 messages browsed"), std::string::npos) << more.Err;
  const auto take = Cli(With(broker, {"receive", "--address", address, "--count", "3"}), kGuest);
  EXPECT_EQ(take.Status, 0) << take.Err;
  EXPECT_EQ(take.OutLines(), all);
}

TEST(CliBrowse, ABrokerThatWouldNotCopyGetsNoCreditAndKeepsItsMessages) {
  const auto broker = Broker();
  if (broker.empty()) GTEST_SKIP() << zeq::testpeers::PeerMissing("rhea_broker");
  const std::string address = "nocopy/e2e-browse-" + std::to_string(getpid());
  ASSERT_EQ(Cli(With(broker, {"send", "--address", address, "--count", "2", "--text", "k%n"}), kGuest).Status,
            0);
  const auto browse = Cli(With(broker, {"browse", "--address", address, "--count", "2"}), kGuest);
  EXPECT_EQ(browse.Status, 1);
  EXPECT_TRUE(browse.OutLines().empty());
  EXPECT_NE(browse.Err.find("does not confirm the distribution-mode copy"), std::string::npos) << browse.Err;
  const auto take = Cli(With(broker, {"receive", "--address", address, "--count", "2"}), kGuest);
  EXPECT_EQ(take.Status, 0) << take.Err;
  EXPECT_EQ(take.OutLines(), (std::vector<std::string>{"k0", "k1"}));
}

// Messages of every body kind and typed sections, exported as JSON lines,
// replayed to another address and exported again: identical line for line.
TEST(CliExport, AnExportReplayedAndExportedAgainIsIdentical) {
  const auto broker = Broker();
  if (broker.empty()) GTEST_SKIP() << zeq::testpeers::PeerMissing("rhea_broker");
  const std::string first = "e2e-export-a-" + std::to_string(getpid());
  const std::string second = "e2e-export-b-" + std::to_string(getpid());
  const std::string file = std::string(ZEQ_BINARY_DIR) + "/e2e_export_" + std::to_string(getpid()) + ".jsonl";
  {
    std::ofstream out(file);
    out << R"({"header":{"durable":true,"priority":7,"ttl":60000,"first_acquirer":false,"delivery_count":0},)"
        << R"("message_annotations":{"x-opt-k":{"symbol":"v"}},)"
        << R"("properties":{"message_id":{"ulong":42},"subject":"s","content_type":"text/plain",)"
        << R"("creation_time":"2026-06-16T05:21:17.123Z"},)"
        << R"("application_properties":{"i":{"int":-7},"l":5,"u":{"uint":3},"d":2.5,"b":true,)"
        << R"("bin":{"binary":"AQI="},"ts":{"timestamp":"2026-01-01T00:00:00.000Z"}},)"
        << R"("body":{"value":"hello"}})"
        << "\n"
        << "\n"  // an empty line is skipped
        << R"({"body":{"data":[{"binary":"AP8="}]}})"
        << "\n"
        << R"({"properties":{"message_id":"m-2"},"body":{"sequence":[[1,"two",{"symbol":"three"}]]}})"
        << "\n"
        << R"({"body":{"value":{"map":[[1,{"array":[{"int":1},{"int":2}],"of":"int"}]]}}})"
        << "\n";
  }
  const auto send = Cli(With(broker, {"send", "--address", first, "--from", file}), kGuest);
  ASSERT_EQ(send.Status, 0) << send.Err;
  const auto exported =
      Cli(With(broker, {"receive", "--address", first, "--count", "4", "--format", "json"}), kGuest);
  ASSERT_EQ(exported.Status, 0) << exported.Err;
  ASSERT_EQ(exported.OutLines().size(), 4u);
  EXPECT_NE(exported.Out.find(R"("i":{"int":-7})"), std::string::npos) << exported.Out;
  {
    std::ofstream out(file);
    out << exported.Out;
  }
  const auto replay = Cli(With(broker, {"send", "--address", second, "--from", file}), kGuest);
  ASSERT_EQ(replay.Status, 0) << replay.Err;
  const auto again =
      Cli(With(broker, {"receive", "--address", second, "--count", "4", "--format", "json"}), kGuest);
  ASSERT_EQ(again.Status, 0) << again.Err;
  EXPECT_EQ(again.OutLines(), exported.OutLines());
  std::remove(file.c_str());
}

// From standard input, each message to its own to when no --address is given;
// a line that describes no message stops the program before it connects.
TEST(CliExport, StandardInputLinesGoToTheirOwnAddresses) {
  const auto broker = Broker();
  if (broker.empty()) GTEST_SKIP() << zeq::testpeers::PeerMissing("rhea_broker");
  const std::string a = "e2e-to-a-" + std::to_string(getpid()), b = "e2e-to-b-" + std::to_string(getpid());
  const std::string lines = R"({"properties":{"to":")" + a +
                            R"("},"body":{"value":"for a"}})"
                            "\n" +
                            R"({"properties":{"to":")" + b +
                            R"("},"body":{"value":"for b"}})"
                            "\n";
  const std::string in = std::string(ZEQ_BINARY_DIR) + "/e2e_stdin_" + std::to_string(getpid());
  const auto input = [&](const std::string& aText) {
    std::ofstream(in) << aText;
    return in;
  };
  const auto send = Cli(With(broker, {"send", "--from", "-"}), kGuest, {}, input(lines));
  ASSERT_EQ(send.Status, 0) << send.Err;
  EXPECT_EQ(Cli(With(broker, {"receive", "--address", a}), kGuest).OutLines(),
            std::vector<std::string>{"for a"});
  EXPECT_EQ(Cli(With(broker, {"receive", "--address", b}), kGuest).OutLines(),
            std::vector<std::string>{"for b"});
  const auto bad = Cli(With(broker, {"send", "--from", "-"}), kGuest, {}, input("{\"body\":{}}\n"));
  EXPECT_EQ(bad.Status, 2);
  EXPECT_NE(bad.Err.find("standard input line 1: Invalid message JSON"), std::string::npos) << bad.Err;
  EXPECT_EQ(bad.Err.find("#connect"), std::string::npos) << bad.Err;
  std::remove(in.c_str());
}
