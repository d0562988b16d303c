// amqp1-cli browse against the rhea test broker: a browse shows the queue's
// messages and leaves every one of them; a broker whose attach does not
// confirm the distribution-mode copy gets no credit, and nothing is taken.
#include <gtest/gtest.h>
#include <unistd.h>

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
