// amqp1-cli's broker work against the rhea test broker: a browse shows the
// queue's messages and leaves every one of them (a broker whose attach does
// not confirm the distribution-mode copy gets no credit, and nothing is
// taken); messages exported as JSON lines and replayed come back the same.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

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

std::string Unique(const std::string& aTag) {
  static int n = 0;
  return "e2e-" + aTag + "-" + std::to_string(getpid()) + "-" + std::to_string(++n);
}

// A file of aText for standard input.
std::string InputFile(const std::string& aText) {
  const std::string path = std::string(ZEQ_BINARY_DIR) + "/" + Unique("stdin");
  std::ofstream(path, std::ios::binary) << aText;
  return path;
}

// The counts of a send's summary line ("3 sent, 3 accepted in 0.0 s, 535/s"), or -1.
struct TSummary {
  long Sent = -1, Accepted = -1;
  std::string Rest;  // what follows the accepted count, up to " in"
};
TSummary SendSummary(const std::string& aLine) {
  static const std::regex kLine(R"(^(\d+) sent, (\d+) accepted(.*) in \d+\.\d s, [\d,]+(\.\d)?/s$)");
  std::smatch m;
  TSummary s;
  if (std::regex_match(aLine, m, kLine)) {
    s.Sent = std::stol(m[1]);
    s.Accepted = std::stol(m[2]);
    s.Rest = m[3];
  }
  return s;
}

// amqp1-cli in the background: standard input a pipe this side holds open
// (or /dev/null), standard error a file, standard output dropped.
class TRunning {
 public:
  TRunning(const std::vector<std::string>& aArgs, bool aPipeIn)
      : FErrFile(std::string(ZEQ_BINARY_DIR) + "/" + Unique("bg-err")) {
    int in[2] = {-1, -1};
    if (aPipeIn && ::pipe(in) != 0) return;
    std::vector<std::string> args = {AMQP1_CLI};
    args.insert(args.end(), aArgs.begin(), aArgs.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    FPid = ::fork();
    if (FPid == 0) {
      const int input = aPipeIn ? in[0] : ::open("/dev/null", O_RDONLY);
      ::dup2(input, STDIN_FILENO);
      ::dup2(::open(FErrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), STDERR_FILENO);
      ::dup2(::open("/dev/null", O_WRONLY), STDOUT_FILENO);
      if (aPipeIn) ::close(in[1]);
      ::setenv("AMQP1_PASSWORD", "guest", 1);
      ::execv(AMQP1_CLI, argv.data());
      _exit(127);
    }
    if (aPipeIn) {
      ::close(in[0]);
      FIn = in[1];
    }
  }
  ~TRunning() {
    if (FPid > 0) {
      ::kill(FPid, SIGKILL);
      ::waitpid(FPid, nullptr, 0);
    }
    if (FIn >= 0) ::close(FIn);
    std::remove(FErrFile.c_str());
  }
  TRunning(const TRunning&) = delete;
  TRunning& operator=(const TRunning&) = delete;

  std::string Err() const {
    std::ifstream in(FErrFile, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
  }
  // Whether aText shows on standard error within 10 s.
  bool WaitFor(const std::string& aText) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Err().find(aText) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  void Signal(int aSignal) const { ::kill(FPid, aSignal); }
  // Writes to its standard input (a pipe), or ends it.
  void Input(const std::string& aText) const {
    [[maybe_unused]] const ssize_t n = ::write(FIn, aText.data(), aText.size());
  }
  void EndInput() {
    ::close(FIn);
    FIn = -1;
  }
  // The exit status (-1 when it did not exit), within 10 s of the call.
  int Wait() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (::waitpid(FPid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FPid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  std::string FErrFile;
  pid_t FPid = -1;
  int FIn = -1;
};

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

// ---------------------------------------------------------------------------
// Sending lines of standard input, paced, quiet, and stopped

// One message per line, the line its body; with -q the summary is the one
// line on standard error.
TEST(CliStdin, EachLineIsOneMessage) {
  const auto broker = Broker();
  if (broker.empty()) GTEST_SKIP() << zeq::testpeers::PeerMissing("rhea_broker");
  const struct {
    const char* Name;
    std::string Input;
    std::vector<std::string> More;
    std::vector<std::string> Bodies;  // what arrives
  } rows[] = {
      {"three lines, quiet", "a\nb\nc\n", {"-q"}, {"a", "b", "c"}},
      {"a last line without its line break", "one\ntwo", {"-q"}, {"one", "two"}},
      {"blanks and an empty line kept", " x \n\nz\n", {"-q"}, {" x ", "", "z"}},
      {"--count stops early", "1\n2\n3\n4\n", {"-q", "-c", "2"}, {"1", "2"}},
      {"--count 0 takes every line", "1\n2\n3\n", {"-q", "--count=0"}, {"1", "2", "3"}},
      {"no input", "", {"-q"}, {}},
      {"with message options", "p\n", {"-q", "--subject", "s", "--property", "k=v"}, {"p"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    const std::string address = Unique("stdin");
    std::vector<std::string> args = {"send", "--stdin", "--address", address};
    args.insert(args.end(), row.More.begin(), row.More.end());
    const std::string in = InputFile(row.Input);
    const auto send = Cli(With(broker, args), kGuest, {}, in);
    std::remove(in.c_str());
    EXPECT_EQ(send.Status, 0) << send.Err;
    const auto lines = send.ErrLines();
    ASSERT_EQ(lines.size(), 1u) << send.Err;
    const TSummary summary = SendSummary(lines[0]);
    EXPECT_EQ(summary.Sent, static_cast<long>(row.Bodies.size())) << lines[0];
    EXPECT_EQ(summary.Accepted, static_cast<long>(row.Bodies.size())) << lines[0];
    EXPECT_LT(send.Seconds, 2.0);
    const auto recv =
        Cli(With(broker, {"receive", "-a", address, "-c", "10", "-t", "300", "-f", "json"}), kGuest);
    ASSERT_EQ(recv.OutLines().size(), row.Bodies.size()) << recv.Out;
    for (std::size_t i = 0; i < row.Bodies.size(); ++i) {
      nlohmann::json json = nlohmann::json::parse(recv.OutLines()[i]);
      EXPECT_EQ(json["body"]["value"], row.Bodies[i]) << recv.OutLines()[i];
    }
  }
}

// Long names with their value after = or as the next word, short names with
// theirs attached or apart: the same messages arrive.
TEST(CliOptions, EveryFormOfAnOptionMeansTheSame) {
  const int port = zeq::testpeers::PeerPort("rhea_broker");
  if (!port) GTEST_SKIP() << zeq::testpeers::PeerMissing("rhea_broker");
  const std::string url = "amqp://guest@127.0.0.1:" + std::to_string(port);
  const struct {
    const char* Name;
    std::vector<std::string> Args;  // {A}: the address
  } rows[] = {
      {"long, apart", {"--url", url, "--address", "{A}", "--count", "2", "--text", "m%n"}},
      {"long, with =", {"--url=" + url, "--address={A}", "--count=2", "--text=m%n"}},
      {"short, apart", {"--url", url, "-a", "{A}", "-c", "2", "--text", "m%n", "-t", "5000"}},
      {"short, attached", {"--url", url, "-a{A}", "-c2", "--text=m%n", "-t5000"}},
      {"host, port and user",
       {"-H", "127.0.0.1", "-p", std::to_string(port), "-u", "guest", "-a", "{A}", "-c", "2", "--text",
        "m%n"}},
      {"repeated: the last counts", {"--url", url, "-a", "{A}", "-c", "7", "-c", "2", "--text", "m%n"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    const std::string address = Unique("forms");
    std::vector<std::string> args = {"send"};
    for (std::string a : row.Args) {
      if (const auto at = a.find("{A}"); at != std::string::npos) a.replace(at, 3, address);
      args.push_back(a);
    }
    const auto send = Cli(args, kGuest);
    EXPECT_EQ(send.Status, 0) << send.Err;
    const auto recv = Cli({"receive", "--url", url, "-a", address, "-c", "3", "-t", "300"}, kGuest);
    EXPECT_EQ(recv.OutLines(), (std::vector<std::string>{"m0", "m1"})) << recv.Err;
  }
}

// What standard error shows: -q the summary alone, the default every event
// and the summary, -v a line per message too; a failure's line stays last.
TEST(CliOptions, QuietDefaultAndVerbose) {
  const auto broker = Broker();
  if (broker.empty()) GTEST_SKIP() << zeq::testpeers::PeerMissing("rhea_broker");
  const std::string address = Unique("verbosity");
  const struct {
    const char* Name;
    std::vector<std::string> Args;
    int Status;
    std::vector<std::string> Present, Absent;  // beginnings of lines
  } rows[] = {
      {"send -q", {"send", "-a", address, "-c", "2", "-q"}, 0, {"2 sent, 2 accepted in "}, {"#"}},
      {"send",
       {"send", "-a", address, "-c", "2"},
       0,
       {"#connect", "#msg-accepted: msg-1", "2 sent, 2 accepted in "},
       {"#message-sent"}},
      {"send -v",
       {"send", "-a", address, "-c", "2", "-v"},
       0,
       {"#message-sent: msg-0", "#msg-accepted: msg-0", "2 sent, 2 accepted in "},
       {}},
      {"receive -v",
       {"receive", "-a", address, "-c", "2", "-v"},
       0,
       {"#link-open", "#message-received: message 0", "2 received in "},
       {}},
      {"receive -q of more than there is",
       {"receive", "-a", address, "-c", "5", "-t", "300", "-q"},
       1,
       {"4 received in ", "amqp1-cli: 4 of 5 messages received"},
       {"#"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    const auto r = Cli(With(broker, row.Args), kGuest);
    EXPECT_EQ(r.Status, row.Status) << r.Err;
    const auto lines = r.ErrLines();
    const auto has = [&](const std::string& aStart) {
      return std::any_of(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.rfind(aStart, 0) == 0; });
    };
    for (const auto& p : row.Present) EXPECT_TRUE(has(p)) << p << "\n" << r.Err;
    for (const auto& a : row.Absent) EXPECT_FALSE(has(a)) << a << "\n" << r.Err;
    // The summary comes last, or just before the line that says what failed.
    ASSERT_FALSE(lines.empty());
    const std::string summary = lines.size() >= 2 && row.Status != 0 ? lines[lines.size() - 2] : lines.back();
    EXPECT_NE(summary.find(" in "), std::string::npos) << r.Err;
  }
}

// --rate spaces the messages: progress lines every 0.3 s show them going out
// one by one, and the last one goes 7/8 s after the first.
TEST(CliSend, RateSpacesTheMessages) {
  const auto broker = Broker();
  if (broker.empty()) GTEST_SKIP() << zeq::testpeers::PeerMissing("rhea_broker");
  const std::string address = Unique("rate");
  const auto r = Cli(
      With(broker, {"send", "-a", address, "-c", "8", "--rate", "8", "--report-every", "0.3", "-q"}), kGuest);
  ASSERT_EQ(r.Status, 0) << r.Err;
  std::vector<long> sent;
  for (const auto& line : r.ErrLines())
    if (const TSummary s = SendSummary(line); s.Sent >= 0) sent.push_back(s.Sent);
  ASSERT_GE(sent.size(), 3u) << r.Err;  // at 0.3 s and 0.6 s, and the summary
  EXPECT_EQ(sent.back(), 8) << r.Err;
  EXPECT_GE(sent[0], 1) << r.Err;
  EXPECT_LE(sent[0], 4) << r.Err;  // not all at once
  for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_GE(sent[i], sent[i - 1]) << r.Err;
  EXPECT_GE(r.Seconds, 0.85);
  EXPECT_LT(r.Seconds, 3.0);
  EXPECT_EQ(Cli(With(broker, {"receive", "-a", address, "-c", "8"}), kGuest).OutLines().size(), 8u);
}

// Lines that come late are not made up for: after a pause the next lines
// still go out one period apart, not in a burst.
TEST(CliSend, RateMakesNoBurstAfterAPause) {
  const auto broker = Broker();
  if (broker.empty()) GTEST_SKIP() << zeq::testpeers::PeerMissing("rhea_broker");
  const std::string address = Unique("pause");
  TRunning p(With(broker, {"send", "-a", address, "--stdin", "--rate", "4", "-q"}), true);
  p.Input("first\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const auto burst = std::chrono::steady_clock::now();
  p.Input("a\nb\nc\nd\n");
  p.EndInput();
  EXPECT_EQ(p.Wait(), 0) << p.Err();
  // Four lines at four a second: the last goes out 3/4 s after the first of them.
  EXPECT_GE(std::chrono::steady_clock::now() - burst, std::chrono::milliseconds(700)) << p.Err();
  EXPECT_EQ(SendSummary(zeq::clitest::TResult::Lines(p.Err()).back()).Accepted, 5) << p.Err();
}

// A send without an end (--count 0, or --stdin whose input stays open) stopped
// by a signal: it closes the connection, reports what was sent and accepted,
// and every message it counts as accepted is in the queue.
TEST(CliSend, AStopClosesCleanlyAndReportsWhatWasSent) {
  const auto broker = Broker();
  if (broker.empty()) GTEST_SKIP() << zeq::testpeers::PeerMissing("rhea_broker");
  const struct {
    const char* Name;
    std::vector<std::string> Args;
    bool PipeIn;
    int Signal;
  } rows[] = {
      {"--count 0 --rate 100, SIGINT", {"--count", "0", "--rate", "100"}, false, SIGINT},
      {"--stdin waiting for a line, SIGTERM", {"--stdin"}, true, SIGTERM},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    const std::string address = Unique("stop");
    std::vector<std::string> args = {"send", "-a", address};
    args.insert(args.end(), row.Args.begin(), row.Args.end());
    TRunning p(With(broker, args), row.PipeIn);
    ASSERT_TRUE(p.WaitFor("#link-open")) << p.Err();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto stopped = std::chrono::steady_clock::now();
    p.Signal(row.Signal);
    EXPECT_EQ(p.Wait(), 128 + row.Signal) << p.Err();
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(2));
    const std::string err = p.Err();
    const auto lines = zeq::clitest::TResult::Lines(err);
    ASSERT_GE(lines.size(), 3u) << err;
    EXPECT_NE(err.find("\n#link-close: sender"), std::string::npos) << "the link was detached: " << err;
    EXPECT_NE(err.find("\n#close"), std::string::npos) << "the connection was closed: " << err;
    EXPECT_EQ(
        lines.back().rfind(
            std::string("amqp1-cli: interrupted by ") + (row.Signal == SIGINT ? "SIGINT" : "SIGTERM"), 0),
        0u)
        << err;
    const TSummary summary = SendSummary(lines[lines.size() - 2]);
    EXPECT_EQ(summary.Sent, summary.Accepted) << err;
    if (row.PipeIn) {
      EXPECT_EQ(summary.Sent, 0) << err;
    } else {
      EXPECT_GE(summary.Sent, 10) << err;
    }
    const auto recv = Cli(With(broker, {"receive", "-a", address, "-c", "1000", "-t", "300", "-q"}), kGuest);
    EXPECT_EQ(static_cast<long>(recv.OutLines().size()), summary.Sent) << recv.Err;
  }
}
