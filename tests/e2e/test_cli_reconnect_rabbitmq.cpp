// amqp1-cli --reconnect against a RabbitMQ node of the test's own, on a
// free port, stopped and started again (same port, same state) while
// messages flow: durable messages in a durable queue survive the restarts,
// so what the broker holds afterwards shows what got there and how often.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli_runner.h"

namespace zeq::clitest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// aArgs with --reconnect: attempts about a second apart once backed off,
// and a node that does not come back (each start may take up to 60 s) ends
// the run rather than hanging it.
std::vector<std::string> Reconnecting(std::vector<std::string> aArgs) {
  for (const char* a : {"--reconnect", "--reconnect-delay", "100", "--reconnect-max-delay", "1000",
                        "--reconnect-attempts", "90"})
    aArgs.emplace_back(a);
  return aArgs;
}

// Whether a TCP port on loopback can be bound now.
bool PortFree(int aPort) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(aPort));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  close(fd);
  return ok;
}

// The node listens on its port and on port + 20000 for Erlang distribution:
// both have to be free.
int FreeNodePort() {
  for (int i = 0; i < 2000; ++i) {
    const int port = 30000 + static_cast<int>((getpid() * 7919L + i * 104729L) % 15000);
    if (PortFree(port) && PortFree(port + 20000)) return port;
  }
  return 0;
}

std::string Run(const std::string& aCommand, int* aStatus = nullptr) {
  std::string out;
  FILE* p = popen((aCommand + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (std::size_t n; (n = fread(buf, 1, sizeof(buf), p)) > 0;) out.append(buf, n);
  const int status = pclose(p);
  if (aStatus) *aStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

// A RabbitMQ node for this suite alone (scripts/peers/rabbitmq.sh), its
// state kept across Stop and Start.
class TRabbitNode {
 public:
  explicit TRabbitNode(const std::string& aName)
      : FDir(std::string(ZEQ_BINARY_DIR) + "/peers/" + aName), FPort(FreeNodePort()) {
    Script("stop");
    Run("rm -rf " + Quote(FDir));
  }
  ~TRabbitNode() { Script("stop"); }
  TRabbitNode(const TRabbitNode&) = delete;
  TRabbitNode& operator=(const TRabbitNode&) = delete;

  int Port() const { return FPort; }
  // Up and listening (the script waits up to 60 s); its output when not.
  std::string Start() {
    int status = -1;
    const std::string out = Script("start", &status);
    return status == 0 ? std::string() : out.empty() ? "no output" : out;
  }
  void Stop() { Script("stop"); }
  std::string Ctl(const std::string& aArgs) { return Script("ctl", nullptr, aArgs); }

  // A durable classic queue: a queue the AMQP 1.0 plugin declares for
  // /queue/NAME is not durable (the target's durability decides), so the
  // test declares it and sends to /amq/queue/NAME.
  bool DeclareDurableQueue(const std::string& aName) {
    const std::string out =
        Ctl("eval " + Quote("rabbit_amqqueue:declare(rabbit_misc:r(<<\"/\">>, queue, <<\"" + aName +
                            "\">>), true, false, [], none, <<\"guest\">>)."));
    return out.find("{new,") != std::string::npos || out.find("{existing,") != std::string::npos;
  }
  // The number of messages in a queue, or -1.
  long Messages(const std::string& aQueue) {
    std::istringstream in(Ctl("list_queues -q --no-table-headers name messages"));
    for (std::string name, count; in >> name >> count;)
      if (name == aQueue && !count.empty() && count.find_first_not_of("0123456789") == std::string::npos)
        return std::stol(count);
    return -1;
  }

 private:
  std::string Script(const std::string& aCommand, int* aStatus = nullptr, const std::string& aArgs = {}) {
    std::string cmd = "ZEQ_RABBITMQ_PORT=" + std::to_string(FPort) + " bash " + std::string(ZEQ_SOURCE_DIR) +
                      "/scripts/peers/rabbitmq.sh " + aCommand + " " + Quote(FDir);
    if (!aArgs.empty()) cmd += " " + aArgs;
    return Run(cmd, aStatus);
  }

  std::string FDir;
  int FPort;
};

// What amqp1-cli has written to its standard error so far, read as it grows.
class TErrWatch {
 public:
  explicit TErrWatch(std::string aFile) : FFile(std::move(aFile)) { std::remove(FFile.c_str()); }
  const std::string& File() const { return FFile; }

  // Waits (up to aWait) until aDone holds for what has been written; false when not.
  template <class F>
  bool WaitFor(F aDone, std::chrono::seconds aWait) {
    const auto end = Clock::now() + aWait;
    for (;;) {
      Read();
      if (aDone()) return true;
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(100ms);
    }
  }
  // "N sent, ..." of the last progress line, or 0.
  long Sent() const { return FSent; }
  long Received() const { return FReceived; }
  int Reconnects() const { return FReconnects; }

 private:
  void Read() {
    std::ifstream in(FFile, std::ios::binary);
    if (!in) return;
    in.seekg(FOffset);
    std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    FOffset += static_cast<std::streamoff>(chunk.size());
    FPartial += chunk;
    for (std::size_t nl; (nl = FPartial.find('\n')) != std::string::npos;) {
      const std::string line = FPartial.substr(0, nl);
      FPartial.erase(0, nl + 1);
      std::smatch m;
      if (std::regex_search(line, m, std::regex("^(\\d+) sent, "))) FSent = std::stol(m[1]);
      if (std::regex_search(line, m, std::regex("^(\\d+) received"))) FReceived = std::stol(m[1]);
      if (line.rfind("reconnected to ", 0) == 0) ++FReconnects;
    }
  }

  std::string FFile, FPartial;
  std::streamoff FOffset = 0;
  long FSent = 0, FReceived = 0;
  int FReconnects = 0;
};

std::vector<std::string> ReconnectLines(const TResult& aResult) {
  std::vector<std::string> found;
  for (const auto& l : aResult.ErrLines())
    if (l.rfind("reconnected to ", 0) == 0) found.push_back(l);
  return found;
}

// One node for the suite: each start costs 5-15 s (up to 60 s under load).
class CliReconnectRabbitMQ : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    FNode = std::make_unique<TRabbitNode>("e2e_reconnect_rabbitmq");
    FStartError = FNode->Port() > 0 ? FNode->Start() : "no free port pair for the node";
  }
  static void TearDownTestSuite() { FNode.reset(); }
  void SetUp() override { ASSERT_TRUE(FStartError.empty()) << FStartError; }

  // Stops the node and starts it again on the same port with the same state;
  // aWhileDown runs while the node is down.
  static void Restart(const std::function<void()>& aWhileDown = {}) {
    FNode->Stop();
    if (aWhileDown) aWhileDown();
    const std::string error = FNode->Start();
    ASSERT_TRUE(error.empty()) << "the node did not start again: " << error;
  }

  static std::unique_ptr<TRabbitNode> FNode;
  static std::string FStartError;
};
std::unique_ptr<TRabbitNode> CliReconnectRabbitMQ::FNode;
std::string CliReconnectRabbitMQ::FStartError;

TEST_F(CliReconnectRabbitMQ, SendOf100000GetsEveryOutcomeAcrossTwoRestarts) {
  const std::string queue = "reconnect_send";
  ASSERT_TRUE(FNode->DeclareDurableQueue(queue));
  const std::string port = std::to_string(FNode->Port());
  const std::string address = "/amq/queue/" + queue;
  TErrWatch watch(std::string(ZEQ_BINARY_DIR) + "/e2e_rmq_send_err_" + std::to_string(getpid()));
  TResult r;
  // Paced, so that the restarts fall in the middle of the stream; progress
  // lines every second tell how far it is. Quiet: only those, a line per
  // reconnect and the summary. The node's shutdown (rabbitmqctl) takes up to
  // some 20 s on a busy machine while the stream goes on: the restarts are
  // asked for early, the second soon after the first reconnect, and the pace
  // leaves room for both before the last message.
  std::thread run([&] {
    r = Cli(Reconnecting({"send", "--port", port, "--address", address, "--count", "100000", "--durable",
                          "--rate", "1500", "--report-every", "1", "-q"}),
            {}, watch.File());
  });
  // How far the stream had got when the node was down.
  long down[2] = {0, 0};
  bool midStream = watch.WaitFor([&] { return watch.Sent() >= 5000; }, 90s);
  Restart([&] { down[0] = watch.Sent(); });
  midStream = midStream && watch.WaitFor([&] { return watch.Reconnects() >= 1; }, 60s);
  midStream = midStream && watch.WaitFor([&] { return watch.Sent() >= down[0] + 5000; }, 90s);
  Restart([&] { down[1] = watch.Sent(); });
  run.join();
  ASSERT_TRUE(midStream) << "the stream did not get as far as expected before a restart\n" << r.Err;
  EXPECT_LT(down[1], 100000) << "the second restart came after the last message";

  EXPECT_EQ(r.Status, 0) << r.LastLine();
  const std::string last = r.LastLine();
  EXPECT_EQ(last.rfind("100000 sent, 100000 accepted", 0), 0u) << last;
  EXPECT_EQ(last.find("failed"), std::string::npos) << last;
  EXPECT_EQ(last.find("unconfirmed"), std::string::npos) << last;
  const auto reconnects = ReconnectLines(r);
  ASSERT_EQ(reconnects.size(), 2u) << r.Err.substr(r.Err.size() > 4000 ? r.Err.size() - 4000 : 0);
  for (const auto& l : reconnects)
    EXPECT_TRUE(std::regex_search(
        l, std::regex("^reconnected to localhost:" + port + " after \\d+\\.\\d s, attempt \\d+")))
        << l;

  // Every message accepted is in the queue; one more at most for each sent again.
  std::smatch m;
  long resent = 0;
  if (std::regex_search(last, m, std::regex(", (\\d+) sent again after a reconnect")))
    resent = std::stol(m[1]);
  const long held = FNode->Messages(queue);
  EXPECT_GE(held, 100000) << last;
  EXPECT_LE(held, 100000 + resent) << last;
}

TEST_F(CliReconnectRabbitMQ, ReceiveTakesExactlyTheCountAcrossARestart) {
  const std::string queue = "reconnect_receive";
  ASSERT_TRUE(FNode->DeclareDurableQueue(queue));
  const std::string port = std::to_string(FNode->Port());
  const std::string address = "/amq/queue/" + queue;
  const TResult first = Cli({"send", "--port", port, "--address", address, "--count", "500", "--durable",
                             "--text", "first %n", "-q"});
  ASSERT_EQ(first.Status, 0) << first.Err;

  TErrWatch watch(std::string(ZEQ_BINARY_DIR) + "/e2e_rmq_receive_err_" + std::to_string(getpid()));
  TResult r;
  std::thread run([&] {
    r = Cli(Reconnecting({"receive", "--port", port, "--address", address, "--count", "1000", "--timeout",
                          "120000", "--report-every", "1", "-q"}),
            {}, watch.File());
  });
  // The 500 there are taken and accepted; the receive waits for more.
  const bool tookFirst = watch.WaitFor([&] { return watch.Received() >= 500; }, 60s);
  Restart();
  const bool back = watch.WaitFor([&] { return watch.Reconnects() >= 1; }, 60s);
  // 510: ten are left over once the receive has its 1000.
  const TResult second = Cli({"send", "--port", port, "--address", address, "--count", "510", "--durable",
                              "--text", "second %n", "-q"});
  run.join();
  ASSERT_TRUE(tookFirst) << r.Err;
  ASSERT_TRUE(back) << r.Err;
  ASSERT_EQ(second.Status, 0) << second.Err;

  EXPECT_EQ(r.Status, 0) << r.LastLine();
  const auto lines = r.OutLines();
  ASSERT_EQ(lines.size(), 1000u) << r.LastLine();
  EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()).size(), 1000u) << "a message was shown twice";
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.rfind("first ", 0) == 0; }),
            500);
  EXPECT_EQ(ReconnectLines(r).size(), 1u) << r.Err;
  // What was accepted before the restart is gone from the queue, and so is
  // what was accepted after it: only the ten left over remain.
  EXPECT_EQ(FNode->Messages(queue), 10);
}

}  // namespace
}  // namespace zeq::clitest
