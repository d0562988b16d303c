// amqp1-cli --reconnect --failover against two Qpid Proton brokers of the
// test's own: the first is killed while messages flow and the second takes
// over; every message sent gets its outcome, and a receive takes exactly
// the count asked for.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>

#include "../protocol/protocol_test_util.h"
#include "cli_runner.h"

namespace zeq::clitest {
namespace {

using protocoltest::TPrivateBroker;
using namespace std::chrono_literals;

bool HasLine(const TResult& aResult, const std::string& aPart) {
  const auto lines = aResult.ErrLines();
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.find(aPart) != l.npos; });
}

TEST(CliReconnect, SendGoesOnAtTheFailoverBrokerWhenTheFirstDies) {
  TPrivateBroker first("cli_reconnect_send_a"), second("cli_reconnect_send_b");
  ASSERT_GT(first.Port(), 0);
  ASSERT_GT(second.Port(), 0);
  TResult r;
  std::thread run([&] {
    r = Cli({"send", "--port", std::to_string(first.Port()), "--address", "q", "--count", "600", "--rate",
             "400", "--reconnect-delay", "50", "--failover", "127.0.0.1:" + std::to_string(second.Port())});
  });
  std::this_thread::sleep_for(700ms);
  first.Kill(SIGKILL);
  run.join();
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_TRUE(HasLine(r, "reconnected to 127.0.0.1:" + std::to_string(second.Port()) + " after ")) << r.Err;
  EXPECT_NE(r.LastLine().find("600 sent, 600 accepted"), std::string::npos) << r.Err;
  // What the second broker took arrives there; nothing is reported failed.
  const TResult got = Cli({"receive", "--port", std::to_string(second.Port()), "--address", "q", "--count",
                           "1", "--timeout", "3000"});
  EXPECT_EQ(got.Status, 0) << got.Err;
}

TEST(CliReconnect, ReceiveTakesExactlyTheCountAcrossAFailover) {
  TPrivateBroker first("cli_reconnect_recv_a"), second("cli_reconnect_recv_b");
  ASSERT_GT(first.Port(), 0);
  ASSERT_GT(second.Port(), 0);
  for (const auto& [port, count, text] :
       {std::tuple{first.Port(), "10", "first %n"}, std::tuple{second.Port(), "30", "second %n"}}) {
    const TResult put = Cli(
        {"send", "--port", std::to_string(port), "--address", "q", "--count", count, "--text", text, "-q"});
    ASSERT_EQ(put.Status, 0) << put.Err;
  }
  TResult r;
  std::thread run([&] {
    r = Cli({"receive", "--port", std::to_string(first.Port()), "--address", "q", "--count", "20",
             "--reconnect", "--reconnect-delay", "50", "--failover",
             "127.0.0.1:" + std::to_string(second.Port())});
  });
  std::this_thread::sleep_for(1500ms);  // the 10 of the first broker are taken; the receive waits for more
  first.Kill(SIGKILL);
  run.join();
  EXPECT_EQ(r.Status, 0) << r.Err;
  const auto lines = r.OutLines();
  ASSERT_EQ(lines.size(), 20u) << r.Out << r.Err;
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.rfind("first", 0) == 0; }),
            10);
  EXPECT_TRUE(HasLine(r, "reconnected to 127.0.0.1:" + std::to_string(second.Port()))) << r.Err;
  // The new link asked for the 10 still wanted, no more: nothing was sent only to go back.
  EXPECT_EQ(r.Err.find("released unseen"), std::string::npos) << r.Err;
}

TEST(CliReconnect, GivesUpAfterTheAttemptsWithTheReason) {
  auto broker = std::make_unique<TPrivateBroker>("cli_reconnect_gone");
  ASSERT_GT(broker->Port(), 0);
  const int port = broker->Port();
  TResult r;
  std::thread run([&] {
    r = Cli({"receive", "--port", std::to_string(port), "--address", "q", "--count", "5",
             "--reconnect-attempts", "3", "--reconnect-delay", "20"});
  });
  std::this_thread::sleep_for(700ms);
  broker.reset();
  run.join();
  EXPECT_NE(r.Status, 0);
  EXPECT_NE(r.LastLine().find("not made again"), std::string::npos) << r.Err;
  EXPECT_NE(r.Err.find("after 3 attempts"), std::string::npos) << r.Err;
}

}  // namespace
}  // namespace zeq::clitest
