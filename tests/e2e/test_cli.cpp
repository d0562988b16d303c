// amqp1-cli end to end: messages through RabbitMQ and the Proton test broker,
// over TLS with verification, through an HTTP CONNECT and a SOCKS5 proxy, and
// the exit status and the one line that says what failed. A receive takes
// exactly the messages it prints from the queue, and a connection that goes
// away under a send or a receive is reported as lost.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../peers/zeqTestPeers.h"
#include "cli_runner.h"
#include "sanitizers.h"

namespace {

using zeq::clitest::Cli;
using zeq::clitest::TResult;

// Runs amqp1-cli as a child process and judges it from outside, by exit status, standard output
// and standard error. Targets() turns the running peers into connection arguments and environment,
// With() puts the command in front of them, and Cli() runs the result to its end; tests skip when
// the peer they need is not there. A send and a later receive meet through a queue address that
// Address() makes new, so leftovers of one test do not reach the next. ReadRows(), Receive() and
// ExpectEmpty() serve the tests that account for what a receive takes from the queue. TRelay sits
// in the connection so that it can be cut, and TProcess starts the program without waiting for it,
// so that it can be signalled or lose its reader.
std::string LastLine(const std::string& aText) {
  std::string t = aText;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  // With the trailing newlines stripped, "a\nb\n\n" gives "b". Without that, rfind would hit the
  // final newline and the answer would be empty. Text without a newline is returned whole.
  const std::size_t nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

// The process id keeps test programs that run at the same time apart, and the counter, shared by
// all tags, keeps the calls within one program apart: process 4711 gets "e2e-big-4711-1", then
// "e2e-lines-4711-2". The counter has no lock, so call this from the test's own thread.
std::string Address(const std::string& aTag) {
  static int n = 0;
  return "e2e-" + aTag + "-" + std::to_string(getpid()) + "-" + std::to_string(++n);
}

// Args holds the connection options without a command, ready for With(). Env carries the
// passwords, because the program takes them from the environment and refuses a --password option
// (see HelpAndUsage). Name goes into failure traces and is also compared by tests that want
// particular brokers, so a changed name silently drops rows there.
struct TTarget {
  std::string Name;
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;
};

// Splits at the first '=', so "A=b=c" gives A the value "b=c". Lines without '=' are skipped, a
// repeated key keeps its last value, and nothing is trimmed or unquoted. A missing file gives an
// empty map, which Targets() takes as no proxies.
std::map<std::string, std::string> ReadEnvFile(const std::string& aPath) {
  std::map<std::string, std::string> out;
  std::ifstream in(aPath);
  for (std::string l; std::getline(in, l);) {
    const std::size_t eq = l.find('=');
    if (eq != std::string::npos) out[l.substr(0, eq)] = l.substr(eq + 1);
  }
  return out;
}

// Reads up to the first white space, so a trailing newline in the file does no harm. A missing or
// empty file gives an empty string, which the callers take to mean that there is no TLS peer.
std::string ReadFirst(const std::string& aPath) {
  std::ifstream in(aPath);
  std::string s;
  in >> s;
  return s;
}

// The ways to reach a broker that the suite has peers for.
std::vector<TTarget> Targets() {
  std::vector<TTarget> t;
  // A port of 0 stands for a broker that is not running; its targets are then left out of the
  // list.
  const int rabbit = zeq::testpeers::PeerPort("rabbitmq");
  const int proton = zeq::testpeers::PeerPort("proton_broker");
  const std::map<std::string, std::string> guest = {{"AMQP1_PASSWORD", "guest"}};
  if (rabbit) {
    const std::vector<std::string> base = {"--host", "127.0.0.1", "--port", std::to_string(rabbit),
                                           "--user", "guest"};
    t.push_back({"rabbitmq", base, guest});
    const auto proxies = ReadEnvFile(std::string(ZEQ_BINARY_DIR) + "/tests/transport/peers/proxies.env");
    // HTTP_PROXY alone decides whether both proxy targets are added. Once it is there the other
    // five keys must be too, since at() throws std::out_of_range on a missing one.
    if (proxies.count("HTTP_PROXY")) {
      auto args = base;
      args.insert(args.end(), {"--proxy", "http://" + proxies.at("HTTP_PROXY_USER") +
                                              "@127.0.0.1:" + proxies.at("HTTP_PROXY")});
      auto env = guest;
      env["AMQP1_PROXY_PASSWORD"] = proxies.at("HTTP_PROXY_PASSWORD");
      t.push_back({"rabbitmq_http_proxy", args, env});
      // Starts again from base; adding to the HTTP arguments would pass two --proxy options. In
      // env only the proxy password is replaced, so the broker password set above stays.
      args = base;
      args.insert(args.end(), {"--proxy", "socks5://" + proxies.at("SOCKS5_USER") +
                                              "@127.0.0.1:" + proxies.at("SOCKS5_PROXY")});
      env["AMQP1_PROXY_PASSWORD"] = proxies.at("SOCKS5_PASSWORD");
      t.push_back({"rabbitmq_socks5_proxy", args, env});
    }
    const std::string tlsDir = std::string(ZEQ_BINARY_DIR) + "/peers/e2e_tls";
    const std::string tlsPort = ReadFirst(tlsDir + "/port");
    if (!tlsPort.empty())
      t.push_back({"rabbitmq_tls",
                   {"--host", "localhost", "--port", tlsPort, "--tls", "--ca-file", tlsDir + "/ca.pem",
                    "--user", "guest"},
                   guest});
  }
  // No user and no password: Cli() also unsets both password variables, so nothing from the
  // tester's own environment reaches this broker's login.
  if (proton) t.push_back({"proton_broker", {"--host", "127.0.0.1", "--port", std::to_string(proton)}, {}});
  return t;
}

// The command goes in front of the connection options: {"--host", "h"} with {"send", "--text",
// "x"} becomes send --text x --host h. aArgs is taken by value, so the caller's base list stays as
// it was and can serve the next call.
std::vector<std::string> With(std::vector<std::string> aArgs, const std::vector<std::string>& aMore) {
  aArgs.insert(aArgs.begin(), aMore.begin(), aMore.end());
  return aArgs;
}

TEST(Cli, SendAndReceiveOnEveryRoad) {
  const auto targets = Targets();
  if (targets.empty()) GTEST_SKIP() << "no broker is running";
  for (const auto& t : targets) {
    SCOPED_TRACE(t.Name);
    // Both read modes get an address of their own, so the second pass cannot be satisfied by
    // messages of the first.
    for (const bool manual : {false, true}) {
      const std::string address = Address(t.Name);
      // The program replaces %n with the message's number, counted from 0, so five messages carry
      // "body 0" to "body 4". The receive below compares them as a list, which checks the order as
      // well as the content.
      const auto send =
          Cli(With(t.Args, {"send", "--address", address, "--count", "5", "--text", "body %n"}), t.Env);
      ASSERT_EQ(send.Status, 0) << send.Err;
      EXPECT_NE(send.Err.find("#session-open: "), std::string::npos) << send.Err;
      EXPECT_NE(send.Err.find("#msg-accepted: "), std::string::npos) << send.Err;
      std::vector<std::string> args = {"receive", "--address", address, "--count", "5"};
      if (manual) args.push_back("--manual");
      const auto recv = Cli(With(t.Args, args), t.Env);
      ASSERT_EQ(recv.Status, 0) << recv.Err;
      EXPECT_EQ(recv.OutLines(),
                (std::vector<std::string>{"body 0", "body 1", "body 2", "body 3", "body 4"}));
      EXPECT_NE(recv.Err.find("#disconnect"), std::string::npos);
    }
  }
}

// Without --user the program logs in anonymously where the broker offers it:
// RabbitMQ (whose default user takes anonymous logins) refused the PLAIN login
// with the anonymous name that went out before.
TEST(Cli, WithoutAUserTheLoginIsAnonymous) {
  const int rabbit = zeq::testpeers::PeerPort("rabbitmq");
  if (!rabbit) GTEST_SKIP() << zeq::testpeers::PeerMissing("rabbitmq");
  const std::string address = Address("anonymous");
  // No --user and no environment, so the choice of login is left to the program. --trace is needed
  // on the send, since the check below reads the mechanism from its frame lines.
  const std::vector<std::string> base = {"--host", "127.0.0.1", "--port", std::to_string(rabbit)};
  const auto send = Cli(With(base, {"send", "--address", address, "--text", "hello", "--trace"}));
  ASSERT_EQ(send.Status, 0) << send.Err;
  EXPECT_NE(send.Err.find("#frame-out: sasl-init {\"mechanism\":\"ANONYMOUS\""), std::string::npos)
      << send.Err;
  const auto recv = Cli(With(base, {"receive", "--address", address, "--count", "1"}));
  ASSERT_EQ(recv.Status, 0) << recv.Err;
  EXPECT_EQ(recv.OutLines(), std::vector<std::string>{"hello"});
}

TEST(Cli, SettleModesAndTraceWithMaskedCredentials) {
  const int rabbit = zeq::testpeers::PeerPort("rabbitmq");
  if (!rabbit) GTEST_SKIP() << zeq::testpeers::PeerMissing("rabbitmq");
  const std::vector<std::string> base = {"--host", "127.0.0.1", "--port", std::to_string(rabbit),
                                         "--user", "guest"};
  // The password equals the user name here, which the check for the unmasked login below relies
  // on.
  const std::map<std::string, std::string> env = {{"AMQP1_PASSWORD", "guest"}};
  // The settle mode changes how the sender gets its outcomes, not what arrives: in each mode the
  // send must end with status 0 and four messages must be there to receive.
  for (const char* mode : {"settled", "mixed", "unsettled"}) {
    const std::string address = Address(mode);
    const auto send =
        Cli(With(base, {"send", "--address", address, "--count", "4", "--settle", mode, "--trace"}), env);
    ASSERT_EQ(send.Status, 0) << mode << send.Err;
    EXPECT_NE(send.Err.find("#frame-out: sasl-init"), std::string::npos);
    // The sasl-init frame must be logged, but with its response masked. Both checks are needed:
    // the first shows that the field was printed at all, the next that the login did not slip
    // through elsewhere in the trace.
    EXPECT_NE(send.Err.find("\"initial-response\":\"***\""), std::string::npos);
    EXPECT_EQ(send.Err.find("guest\\u0000guest"), std::string::npos);
    EXPECT_NE(send.Err.find("#frame-in: open"), std::string::npos);
    const auto recv = Cli(With(base, {"receive", "--address", address, "--count", "4"}), env);
    ASSERT_EQ(recv.Status, 0) << recv.Err;
    EXPECT_EQ(recv.OutLines().size(), 4u);
  }
}

TEST(Cli, TenThousandMessagesNoneLostOrDuplicated) {
  const int rabbit = zeq::testpeers::PeerPort("rabbitmq");
  if (!rabbit) GTEST_SKIP() << zeq::testpeers::PeerMissing("rabbitmq");
  const std::vector<std::string> base = {"--host", "127.0.0.1", "--port", std::to_string(rabbit),
                                         "--user", "guest"};
  const std::map<std::string, std::string> env = {{"AMQP1_PASSWORD", "guest"}};
  const std::string address = Address("many");
  // The body is the bare message number, so the 10000 bodies differ and a repeated one can be told
  // from a new one.
  const auto send = Cli(With(base, {"send", "--address", address, "--count", "10000", "--text", "%n"}), env);
  ASSERT_EQ(send.Status, 0) << LastLine(send.Err);
  const auto recv = Cli(With(base, {"receive", "--address", address, "--count", "10000"}), env);
  ASSERT_EQ(recv.Status, 0) << LastLine(recv.Err);
  const auto lines = recv.OutLines();
  ASSERT_EQ(lines.size(), 10000u);
  std::set<std::string> unique(lines.begin(), lines.end());
  // The line count and the set size prove it together. One message lost and another doubled would
  // still give 10000 lines, but 9999 different ones.
  EXPECT_EQ(unique.size(), 10000u);
}

TEST(Cli, TenMebibyteMessage) {
  const int rabbit = zeq::testpeers::PeerPort("rabbitmq");
  if (!rabbit) GTEST_SKIP() << zeq::testpeers::PeerMissing("rabbitmq");
  const std::string file = std::string(ZEQ_BINARY_DIR) + "/e2e_big.txt";
  {
    // The inner block closes the stream, and so writes out its buffer, before the send opens the
    // file.
    std::ofstream out(file, std::ios::binary);
    std::string chunk(1024, 'x');
    // 10 * 1024 chunks of 1024 bytes make 10 MiB. The first letter of each chunk runs from a to z
    // and round again, so neighbouring chunks differ. The content has no line breaks and is plain
    // ASCII, which the text format prints unchanged; the size check below depends on that.
    for (int i = 0; i < 10 * 1024; ++i) {
      chunk[0] = static_cast<char>('a' + i % 26);
      out << chunk;
    }
  }
  const std::vector<std::string> base = {"--host", "127.0.0.1", "--port", std::to_string(rabbit),
                                         "--user", "guest"};
  const std::map<std::string, std::string> env = {{"AMQP1_PASSWORD", "guest"}};
  const std::string address = Address("big");
  const auto send =
      Cli(With(base, {"send", "--address", address, "--file", file, "--timeout", "60000"}), env);
  ASSERT_EQ(send.Status, 0) << LastLine(send.Err);
  // Without --count a receive waits for one message. Both commands get a time-out of 60 seconds
  // because of the size.
  const auto recv = Cli(With(base, {"receive", "--address", address, "--timeout", "60000"}), env);
  ASSERT_EQ(recv.Status, 0) << LastLine(recv.Err);
  // The extra byte is the newline that ends a text line: 10485760 + 1 = 10485761.
  EXPECT_EQ(recv.Out.size(), 10u * 1024 * 1024 + 1);
  std::remove(file.c_str());
}

// Whole messages: every property flag goes out with its type and comes back
// in the JSON rendering, through RabbitMQ and the Proton broker.
TEST(Cli, WholeMessagesKeepTheirPropertiesAndTypes) {
  const auto targets = Targets();
  if (targets.empty()) GTEST_SKIP() << "no broker is running";
  for (const auto& t : targets) {
    if (t.Name != "rabbitmq" && t.Name != "proton_broker") continue;
    SCOPED_TRACE(t.Name);
    const std::string address = Address("whole");
    // The value decides a property's type unless the key names one: k=7 goes out as a number and
    // t=true as a boolean, while n:string=5 stays the text "5". %n is replaced in the message id,
    // in the property value and in the body, so the two messages differ in all three.
    const auto send = Cli(With(t.Args, {"send",   "--address",      address,      "--count",
                                        "2",      "--message-id",   "m-%n",       "--subject",
                                        "s",      "--property",     "k=7",        "--property",
                                        "t=true", "--property",     "n:string=5", "--property",
                                        "p=v%n",  "--annotation",   "x-opt-a=-3", "--correlation-id",
                                        "c",      "--content-type", "text/plain", "--content-encoding",
                                        "utf-8",  "--reply-to",     "r",          "--to",
                                        "dest",   "--group-id",     "g",          "--ttl",
                                        "60000",  "--priority",     "7",          "--durable",
                                        "--text", "hi %n"}),
                          t.Env);
    ASSERT_EQ(send.Status, 0) << send.Err;
    const auto recv =
        Cli(With(t.Args, {"receive", "--address", address, "--count", "2", "--format", "json"}), t.Env);
    ASSERT_EQ(recv.Status, 0) << recv.Err;
    const auto lines = recv.OutLines();
    ASSERT_EQ(lines.size(), 2u) << recv.Out;
    // Each part is looked for on its own, so neither the order of the fields nor further fields
    // matter. The quotes are part of the check: "k":7 and "n":"5" tell a number from a string.
    for (const char* part :
         {R"("message_id":"m-0")", R"("subject":"s")", R"("k":7)", R"("t":true)", R"("n":"5")", R"("p":"v0")",
          R"("x-opt-a":-3)", R"("correlation_id":"c")", R"("content_type":"text/plain")",
          R"("content_encoding":"utf-8")", R"("reply_to":"r")", R"("to":"dest")", R"("group_id":"g")",
          R"("durable":true)", R"("priority":7)", R"("body":{"value":"hi 0"})"})
      EXPECT_NE(lines[0].find(part), std::string::npos) << part << " in " << lines[0];
    // The second message shows that %n is worked out anew for each message and not once for the
    // whole send.
    EXPECT_NE(lines[1].find(R"("message_id":"m-1")"), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find(R"("p":"v1")"), std::string::npos) << lines[1];
  }
}

// --file sends bytes as a data section: a binary file comes back byte for
// byte with --format raw, and a file that is no UTF-8 harms no broker.
TEST(Cli, BinaryFilesComeBackByteIdentical) {
  const auto targets = Targets();
  if (targets.empty()) GTEST_SKIP() << "no broker is running";
  const std::string file = std::string(ZEQ_BINARY_DIR) + "/e2e_binary_" + std::to_string(getpid());
  std::string bytes(1024 * 1024, '\0');
  // A fixed start value makes the bytes the same in each run, so a failure can be repeated. The
  // unsigned arithmetic wraps at 32 bits by definition, and the top byte is taken because the low
  // bits of such a generator repeat after short periods. The first step gives 3554416254, whose
  // top byte is 0xd3.
  std::uint32_t x = 12345;
  for (char& c : bytes) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before a send reads it.
  std::ofstream(file, std::ios::binary) << bytes;
  for (const auto& t : targets) {
    if (t.Name != "rabbitmq" && t.Name != "proton_broker") continue;
    SCOPED_TRACE(t.Name);
    const std::string address = Address("binary");
    const auto send = Cli(With(t.Args, {"send", "--address", address, "--file", file}), t.Env);
    ASSERT_EQ(send.Status, 0) << LastLine(send.Err);
    const auto raw = Cli(With(t.Args, {"receive", "--address", address, "--format", "raw"}), t.Env);
    ASSERT_EQ(raw.Status, 0) << LastLine(raw.Err);
    // Compared inside EXPECT_TRUE so that a failure prints a size and not a mebibyte of binary
    // data. The raw format adds no newline, hence plain equality.
    EXPECT_TRUE(raw.Out == bytes) << raw.Out.size() << " bytes came back";
    // The same bytes as a text line: hexadecimal, since they are no UTF-8.
    ASSERT_EQ(Cli(With(t.Args, {"send", "--address", address, "--file", file}), t.Env).Status, 0);
    const auto text = Cli(With(t.Args, {"receive", "--address", address}), t.Env);
    ASSERT_EQ(text.Status, 0) << LastLine(text.Err);
    char head[16];
    // Without the casts a byte above 0x7f could be sign-extended where char is signed, and 0xd3
    // would print as ffffffd3. The result is "0x" and six digits, the eight characters compared
    // below.
    std::snprintf(head, sizeof head, "0x%02x%02x%02x", static_cast<unsigned char>(bytes[0]),
                  static_cast<unsigned char>(bytes[1]), static_cast<unsigned char>(bytes[2]));
    EXPECT_EQ(text.Out.substr(0, 8), head);
    // "0x", two digits for each byte and the newline: 2 + 2 * 1048576 + 1 = 2097155.
    EXPECT_EQ(text.Out.size(), 2 + 2 * bytes.size() + 1);
  }
  std::remove(file.c_str());
}

// An empty file is a data section of no bytes (a null there made RabbitMQ end
// the session and the message was lost).
TEST(Cli, AnEmptyFileIsAnEmptyMessage) {
  const auto targets = Targets();
  if (targets.empty()) GTEST_SKIP() << "no broker is running";
  const std::string file = std::string(ZEQ_BINARY_DIR) + "/e2e_empty_" + std::to_string(getpid());
  // Opening for output creates the file, and truncates one left from before; closing it at once
  // leaves zero bytes.
  std::ofstream(file, std::ios::binary).close();
  for (const auto& t : targets) {
    if (t.Name != "rabbitmq" && t.Name != "proton_broker") continue;
    SCOPED_TRACE(t.Name);
    const std::string address = Address("empty");
    const auto send = Cli(With(t.Args, {"send", "--address", address, "--file", file}), t.Env);
    ASSERT_EQ(send.Status, 0) << send.Err;
    const auto json = Cli(With(t.Args, {"receive", "--address", address, "--format", "json"}), t.Env);
    ASSERT_EQ(json.Status, 0) << json.Err;
    // Expects exactly one data section whose binary is empty. A message without a section, or with
    // a null in its place, would not match.
    EXPECT_NE(json.Out.find(R"("body":{"data":[{"binary":""}]})"), std::string::npos) << json.Out;
  }
  std::remove(file.c_str());
}

// The text format: one line per message, an empty body an empty line, line
// breaks escaped, never a placeholder.
TEST(Cli, TextFormatIsOneLinePerMessage) {
  const int rabbit = zeq::testpeers::PeerPort("rabbitmq");
  if (!rabbit) GTEST_SKIP() << zeq::testpeers::PeerMissing("rabbitmq");
  const std::vector<std::string> base = {"--host", "127.0.0.1", "--port", std::to_string(rabbit),
                                         "--user", "guest"};
  const std::map<std::string, std::string> env = {{"AMQP1_PASSWORD", "guest"}};
  const std::string address = Address("lines");
  const std::string file = std::string(ZEQ_BINARY_DIR) + "/e2e_lines_" + std::to_string(getpid());
  std::ofstream(file, std::ios::binary) << "a\nb";
  // Four sends go into one queue and a single receive reads them back, so the expected output
  // below depends on this order. The text "(empty)" is an ordinary body here: next to the really
  // empty one it shows that the two can be told apart.
  for (const std::vector<std::string>& body : std::vector<std::vector<std::string>>{
           {"--text", ""}, {"--file", file}, {"--text", "(empty)"}, {"--text", "x\r\ny"}})
    ASSERT_EQ(Cli(With(base, {"send", "--address", address, body[0], body[1]}), env).Status, 0);
  const auto recv = Cli(With(base, {"receive", "--address", address, "--count", "4"}), env);
  ASSERT_EQ(recv.Status, 0) << recv.Err;
  // The whole output is compared, not its lines, so newlines count too. The empty body gives a
  // bare newline, the file's line break comes out as a backslash and an n, and CR LF as \r\n in
  // four visible characters; only the four real newlines end lines.
  EXPECT_EQ(recv.Out, "\na\\nb\n(empty)\nx\\r\\ny\n");
  std::remove(file.c_str());
}

// A rejected send names the broker's reason in its line and its exit; a
// receive settles what it prints with the outcome asked for.
TEST(Cli, OutcomesCarryTheBrokersReason) {
  const int proton = zeq::testpeers::PeerPort("proton_broker");
  if (!proton) GTEST_SKIP() << zeq::testpeers::PeerMissing("proton_broker");
  const std::vector<std::string> base = {"--host", "127.0.0.1", "--port", std::to_string(proton)};
  // The test broker chooses its outcome by the start of the address: "reject/" here and "modify/"
  // below. Both must end the send with status 1, and msg-0 is the first message of the send.
  const auto rejected = Cli(With(base, {"send", "--address", "reject/" + Address("q"), "--text", "x"}));
  EXPECT_EQ(rejected.Status, 1);
  EXPECT_NE(rejected.Err.find("#msg-rejected: msg-0 amqp:precondition-failed: rejected by the test broker"),
            std::string::npos)
      << rejected.Err;
  EXPECT_NE(LastLine(rejected.Err).find("rejected by the broker: amqp:precondition-failed: "),
            std::string::npos)
      << LastLine(rejected.Err);
  const auto modified = Cli(With(base, {"send", "--address", "modify/" + Address("q"), "--text", "x"}));
  EXPECT_EQ(modified.Status, 1);
  EXPECT_NE(modified.Err.find("#msg-modified: msg-0 delivery-failed"), std::string::npos) << modified.Err;

  // release puts the message back (it comes again), reject takes it away.
  const std::string address = Address("outcome");
  ASSERT_EQ(Cli(With(base, {"send", "--address", address, "--text", "once"})).Status, 0);
  // One message serves all three rounds, so the order matters: release and modify must leave it on
  // the queue for the next round, and reject, which removes it, has to come last. The receive
  // itself succeeds whichever outcome it was told to give.
  for (const char* outcome : {"release", "modify", "reject"}) {
    const auto recv = Cli(With(base, {"receive", "--address", address, "--outcome", outcome}));
    ASSERT_EQ(recv.Status, 0) << outcome << recv.Err;
    EXPECT_EQ(recv.Out, "once\n") << outcome;
  }
  // After the reject nothing may come. The short time-out keeps the wait to half a second, and a
  // receive that gets fewer messages than it asked for ends with status 1 and an empty output.
  const auto none = Cli(With(base, {"receive", "--address", address, "--timeout", "500"}));
  EXPECT_EQ(none.Status, 1);
  EXPECT_EQ(none.Out, "");
  EXPECT_NE(LastLine(none.Err).find("0 of 1 messages received"), std::string::npos) << none.Err;
}

TEST(Cli, FailuresEndWithOneClearLine) {
  const int rabbit = zeq::testpeers::PeerPort("rabbitmq");
  if (!rabbit) GTEST_SKIP() << zeq::testpeers::PeerMissing("rabbitmq");
  const std::string tlsDir = std::string(ZEQ_BINARY_DIR) + "/peers/e2e_tls";
  const std::string tlsPort = ReadFirst(tlsDir + "/port");
  struct TCase {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    const char* expected;  // in the last line of standard error
  };
  // Port 1 on the loopback address stands for a port where nobody listens. None of these sends
  // gets as far as a queue, so the fixed address "x" is enough.
  std::vector<TCase> cases = {
      {"wrong password",
       {"send", "--address", "x", "--host", "127.0.0.1", "--port", std::to_string(rabbit), "--user", "guest"},
       {{"AMQP1_PASSWORD", "wrong"}},
       "SASL"},
      {"refused", {"send", "--address", "x", "--host", "127.0.0.1", "--port", "1"}, {}, "cannot connect"},
  };
  // The same host and port as the rabbitmq_tls target but without --ca-file, so the certificate
  // cannot be verified and the connection must fail although the password is right.
  if (!tlsPort.empty())
    cases.push_back(
        {"untrusted certificate",
         {"send", "--address", "x", "--host", "localhost", "--port", tlsPort, "--tls", "--user", "guest"},
         {{"AMQP1_PASSWORD", "guest"}},
         "cannot connect"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = Cli(c.args, c.env);
    EXPECT_NE(r.Status, 0);
    EXPECT_NE(LastLine(r.Err).find(c.expected), std::string::npos) << r.Err;
    // rfind with position 0 can match only at the very start, so this is a starts-with test; a
    // result of 0 means the line begins with the program's name.
    EXPECT_EQ(LastLine(r.Err).rfind("amqp1-cli: ", 0), 0u) << r.Err;
  }
}

// ---------------------------------------------------------------------------
// A receive takes from the queue exactly what it prints

// The two brokers, reached directly, each read with credit in advance and one
// message at a time.
struct TReadRow {
  // A copy, so a row stays valid after the list that Targets() returned is gone.
  TTarget Target;
  bool Manual;
  std::string Name() const { return Target.Name + (Manual ? " manual" : " auto"); }
};

// Gives up to four rows, in a fixed order: RabbitMQ before the Proton broker, and automatic before
// manual for each. The interrupted-receive test takes the first row for its closed-pipe part and
// so gets an automatic read.
std::vector<TReadRow> ReadRows() {
  std::vector<TReadRow> rows;
  for (const auto& t : Targets())
    if (t.Name == "rabbitmq" || t.Name == "proton_broker")
      for (const bool manual : {false, true}) rows.push_back({t, manual});
  return rows;
}

// Hands back the result unjudged, since some callers expect status 1. No --format is passed, so
// the output is text with one line for each message, which the callers count.
TResult Receive(const TReadRow& aRow, const std::string& aAddress, long aCount, int aTimeoutMs = 10000) {
  std::vector<std::string> args = {"receive",
                                   "--address",
                                   aAddress,
                                   "--count",
                                   std::to_string(aCount),
                                   "--timeout",
                                   std::to_string(aTimeoutMs)};
  if (aRow.Manual) args.push_back("--manual");
  return Cli(With(aRow.Target.Args, args), aRow.Target.Env);
}

// Nothing is left in the queue: a marker sent now is the next message a
// receive gets (the queue is first in, first out, and a message an earlier
// receive left unsettled goes back ahead of it). A receive that waited for
// nothing to arrive would prove the same only by waiting out its time-out.
void ExpectEmpty(const TReadRow& aRow, const std::string& aAddress) {
  const std::string marker = "nothing before me";
  const auto send =
      Cli(With(aRow.Target.Args, {"send", "--address", aAddress, "--text", marker}), aRow.Target.Env);
  // This ASSERT leaves only the helper, and the calling test carries on after it. It is also why
  // the function returns void.
  ASSERT_EQ(send.Status, 0) << send.Err;
  // If "m 7" were still queued it would come out in place of the marker and the comparison would
  // show it. When nothing was left, this receive takes the marker too and the queue ends up empty.
  const auto rest = Receive(aRow, aAddress, 1);
  EXPECT_EQ(rest.Status, 0) << rest.Err;
  EXPECT_EQ(rest.OutLines(), std::vector<std::string>{marker}) << "left in the queue";
}

TEST(Cli, ReceiveCountTakesExactlyThatManyFromTheQueue) {
  const auto rows = ReadRows();
  if (rows.empty()) GTEST_SKIP() << "no broker is running";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name());
    const std::string address = Address("split");
    const auto send =
        Cli(With(row.Target.Args, {"send", "--address", address, "--count", "20", "--text", "m %n"}),
            row.Target.Env);
    ASSERT_EQ(send.Status, 0) << send.Err;
    std::set<std::string> seen;
    // 4 receives of 5 use up the 20 messages exactly. A receive that took more from the queue than
    // it printed would leave a later round short, or a gap in the final comparison.
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE("receive " + std::to_string(round + 1));
      const auto recv = Receive(row, address, 5);
      EXPECT_EQ(recv.Status, 0) << recv.Err;
      const auto lines = recv.OutLines();
      EXPECT_EQ(lines.size(), 5u) << recv.Out;
      // seen is kept across the rounds, so insert() also reports a message that an earlier receive
      // had already shown.
      for (const auto& l : lines) EXPECT_TRUE(seen.insert(l).second) << "shown twice: " << l;
    }
    std::set<std::string> all;
    for (int i = 0; i < 20; ++i) all.insert("m " + std::to_string(i));
    EXPECT_EQ(seen, all);
    ExpectEmpty(row, address);
  }
}

TEST(Cli, ReceiveOfMoreThanArrivesSettlesWhatItPrintedAndFails) {
  const auto rows = ReadRows();
  if (rows.empty()) GTEST_SKIP() << "no broker is running";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name());
    const std::string address = Address("short");
    const auto send =
        Cli(With(row.Target.Args, {"send", "--address", address, "--count", "3", "--text", "s %n"}),
            row.Target.Env);
    ASSERT_EQ(send.Status, 0) << send.Err;
    // Five are asked for and three exist, so the program runs into the 1500 ms time-out. It must
    // fail and say how far it got, yet still settle the three it printed; ExpectEmpty() below
    // would otherwise get "s 0" back before its marker.
    const auto recv = Receive(row, address, 5, 1500);
    EXPECT_EQ(recv.Status, 1) << recv.Err;
    EXPECT_EQ(recv.OutLines(), (std::vector<std::string>{"s 0", "s 1", "s 2"}));
    EXPECT_NE(LastLine(recv.Err).find("3 of 5 messages received"), std::string::npos) << recv.Err;
    EXPECT_EQ(LastLine(recv.Err).rfind("amqp1-cli: ", 0), 0u) << recv.Err;
    ExpectEmpty(row, address);
  }
}

// Rounds of one message sent and one received, each by a program of its own:
// a receive never shows a message that an earlier one showed. 10 rounds per
// broker and read mode (40 in all): each round starts two programs, each with
// a connection of its own.
TEST(Cli, RoundsOfOneNeverShowAMessageTwice) {
  const auto rows = ReadRows();
  if (rows.empty()) GTEST_SKIP() << "no broker is running";
  constexpr int kRounds = 10;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name());
    const std::string address = Address("rounds");
    for (int i = 0; i < kRounds; ++i) {
      // The round's number in the text lets a message from an earlier round be recognised.
      const std::string text = "round " + std::to_string(i);
      const auto send =
          Cli(With(row.Target.Args, {"send", "--address", address, "--text", text}), row.Target.Env);
      ASSERT_EQ(send.Status, 0) << send.Err;
      const auto recv = Receive(row, address, 1);
      ASSERT_EQ(recv.Status, 0) << recv.Err;
      // ASSERT and not EXPECT: after one wrong message the later rounds would read shifted
      // messages and fail for the same cause.
      ASSERT_EQ(recv.OutLines(), std::vector<std::string>{text}) << "round " << i;
    }
    ExpectEmpty(row, address);
  }
}

// ---------------------------------------------------------------------------
// A connection that goes away

// socat between the program and RabbitMQ, killed while the program works.
class TRelay {
 public:
  explicit TRelay(int aTarget) {
    // Chosen before the fork, so that the child and the parent know the same port.
    FPort = FreePort();
    FPid = fork();
    if (FPid == 0) {
      // Without socat's fork option it accepts a single connection, so one relay serves one run of
      // the program.
      const std::string listen = "TCP-LISTEN:" + std::to_string(FPort) + ",bind=127.0.0.1,reuseaddr";
      const std::string target = "TCP:127.0.0.1:" + std::to_string(aTarget);
      execlp("socat", "socat", listen.c_str(), target.c_str(), static_cast<char*>(nullptr));
      // Reached only when socat could not be started. _exit skips the exit handlers and stream
      // buffers that the child copied from the test program, which would otherwise run or be
      // written twice.
      _exit(127);
    }
    // Waits up to 100 * 50 ms = 5 seconds for the listener and gives up quietly; the caller learns
    // the result from Up().
    for (int i = 0; i < 100 && !Listening(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~TRelay() { Kill(); }
  int Port() const { return FPort; }
  // Ask before the program connects: once socat has taken its one connection it no longer listens,
  // and this turns false although the relay works.
  bool Up() const { return FPid > 0 && Listening(); }
  void Kill() {
    // Lets the destructor follow an explicit Kill() without effect, and covers a failed fork. The
    // guard matters, since kill() with a process id of -1 signals every process the user may
    // signal.
    if (FPid <= 0) return;
    kill(FPid, SIGKILL);
    // Collects the dead child so that no zombie stays behind, and makes sure that it is gone
    // before Kill() returns.
    waitpid(FPid, nullptr, 0);
    FPid = -1;
  }

 private:
  // Binds with port 0, which lets the system pick an unused port, and asks for its number with
  // getsockname. The socket is closed again so that socat can take the port.
  static int FreePort() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(s);
    return ntohs(a.sin_port);
  }
  // Binding fails while socat listens there (a probe connection would use up
  // the one connection it relays).
  bool Listening() const {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(FPort));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // With SO_REUSEADDR, old connections still in their closing wait do not count as taken, while
    // a live listener still makes the bind fail.
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const bool taken = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
    ::close(s);
    return taken;
  }
  int FPort = 0;
  pid_t FPid = -1;
};

// The numbers of the last line "...; W written, A accepted, U unconfirmed".
struct TSendCounts {
  long Written = -1, Accepted = -1, Unconfirmed = -1;
};
TSendCounts SendCounts(const std::string& aLine) {
  TSendCounts c;
  // The last "; " is used, since the reason before it may hold others. "...; 12 written, 10
  // accepted, 2 unconfirmed" gives 12, 10 and 2. sscanf stops at the first part that does not fit
  // and leaves the rest at -1.
  const std::size_t at = aLine.rfind("; ");
  if (at != std::string::npos)
    std::sscanf(aLine.c_str() + at + 2, "%ld written, %ld accepted, %ld unconfirmed", &c.Written, &c.Accepted,
                &c.Unconfirmed);
  return c;
}

// The message numbers of "#msg-failed: msg-N ..." lines whose reason starts with aReason.
std::set<long> FailedMessages(const std::string& aErr, const std::string& aReason) {
  std::set<long> numbers;
  std::istringstream in(aErr);
  for (std::string l; std::getline(in, l);) {
    long n = -1;
    char rest[64] = {};
    // Both conversions must succeed, so other log lines drop out. The reason is cut to 63
    // characters plus the closing zero, enough for a prefix comparison. "#msg-failed: msg-7
    // written, but no outcome" adds 7 when that reason is asked for.
    if (std::sscanf(l.c_str(), "#msg-failed: msg-%ld %63[^\n]", &n, rest) == 2 &&
        std::string(rest).rfind(aReason, 0) == 0)
      numbers.insert(n);
  }
  return numbers;
}

TEST(Cli, ConnectionLostDuringSendOrReceiveSaysSoWithHowFarItGot) {
  const int rabbit = zeq::testpeers::PeerPort("rabbitmq");
  if (!rabbit) GTEST_SKIP() << zeq::testpeers::PeerMissing("rabbitmq");
  struct TCase {
    const char* command;
    const char* linkLine;  // logged once the program is under way
  };
  const TCase cases[] = {{"send", "#link-open: sender"}, {"receive", "#link-open: receiver"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    TRelay relay(rabbit);
    ASSERT_TRUE(relay.Up()) << "socat is not installed";
    const std::string address = Address("lost");
    const std::string errFile = std::string(ZEQ_BINARY_DIR) + "/e2e_cli_lost_" + std::to_string(getpid());
    // Both cases use the same file name, and the wait below would take an old link line for the
    // new program's.
    std::remove(errFile.c_str());
    TResult r;
    // Cli() returns only when the program has ended, so it runs in a thread while this one watches
    // the error file and cuts the relay. r belongs to that thread until join(). No ASSERT may
    // stand in between: leaving the scope with the thread unjoined would end the whole test
    // program.
    std::thread run([&] {
      // A million messages are asked for so that neither command is done before the relay is
      // killed.
      r = Cli({c.command, "--address", address, "--count", "1000000", "--host", "127.0.0.1", "--port",
               std::to_string(relay.Port()), "--user", "guest"},
              {{"AMQP1_PASSWORD", "guest"}}, errFile);
    });
    // Under way: the link is open (a send is writing, a receive is waiting).
    bool underWay = false;
    // Polls the error file for up to 400 * 25 ms = 10 seconds. If the line does not come, the
    // relay is still killed and the thread joined before the test fails.
    for (int i = 0; i < 400 && !underWay; ++i) {
      std::ifstream in(errFile);
      std::ostringstream all;
      all << in.rdbuf();
      underWay = all.str().find(c.linkLine) != std::string::npos;
      if (!underWay) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // Gives the send time to write messages after its link opened; the counts below need at least
    // one written.
    if (std::string(c.command) == "send") std::this_thread::sleep_for(std::chrono::milliseconds(300));
    relay.Kill();
    run.join();
    ASSERT_TRUE(underWay) << r.Err;
    EXPECT_EQ(r.Status, 1);
    const std::string last = LastLine(r.Err);
    EXPECT_EQ(last.rfind("amqp1-cli: connection lost: ", 0), 0u)
        << r.Err.substr(r.Err.size() > 4000 ? r.Err.size() - 4000 : 0);
    if (std::string(c.command) == "receive") {
      EXPECT_NE(last.find(" of 1000000 messages received"), std::string::npos) << last;
      // Nothing was sent to the receiver's queue, so there are no message counts to compare.
      continue;
    }
    // What the broker confirmed is on the queue; what was written without an
    // outcome may or may not be, and each such message is named.
    const TSendCounts counts = SendCounts(last);
    ASSERT_GE(counts.Written, 1) << last;
    // Every written message must be reported either as accepted or as unconfirmed, so the two add
    // up to the written count.
    EXPECT_EQ(counts.Accepted + counts.Unconfirmed, counts.Written) << last;
    const std::set<long> unconfirmed = FailedMessages(r.Err, "written, but no outcome");
    EXPECT_EQ(static_cast<long>(unconfirmed.size()), counts.Unconfirmed) << last;
    // Goes straight to RabbitMQ, as the relay is dead. It asks for more than can be there and so
    // ends by its time-out; its status is therefore not checked.
    const auto queued = Cli({"receive", "--address", address, "--count", "1000000", "--timeout", "2000",
                             "--host", "127.0.0.1", "--port", std::to_string(rabbit), "--user", "guest"},
                            {{"AMQP1_PASSWORD", "guest"}});
    long acceptedThere = 0;
    std::set<long> seen;
    for (const auto& line : queued.OutLines()) {
      long n = -1;
      ASSERT_EQ(std::sscanf(line.c_str(), "message %ld", &n), 1) << line;
      EXPECT_TRUE(seen.insert(n).second) << "twice on the queue: " << line;
      // Numbers start at 0, so with 12 written the highest that may turn up is 11.
      EXPECT_LT(n, counts.Written) << "never written: " << line;
      // An unconfirmed message may have reached the queue and is left out of the count. With 12
      // written and 10 and 11 unconfirmed, a queue holding 0 to 10 gives 10, which must equal the
      // accepted count.
      if (!unconfirmed.count(n)) ++acceptedThere;
    }
    EXPECT_EQ(acceptedThere, counts.Accepted) << last;
  }
}

// ---------------------------------------------------------------------------
// An interrupted receive

// amqp1-cli started with its standard output in a file or a pipe.
class TProcess {
 public:
  TProcess(const std::vector<std::string>& aArgs, const std::map<std::string, std::string>& aEnv,
           const std::string& aOutFile, const std::string& aErrFile, bool aPipe) {
    int fds[2] = {-1, -1};
    // A failed pipe leaves FPid at -1, so Wait() returns -1 and the destructor has nothing to
    // kill.
    if (aPipe && ::pipe(fds) != 0) return;
    FPid = fork();
    if (FPid == 0) {
      const int out = aPipe ? fds[1] : ::open(aOutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = ::open(aErrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int in = ::open("/dev/null", O_RDONLY);
      if (out < 0 || err < 0 || in < 0) _exit(126);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      // The program must not keep a read end of its own pipe: as long as one is open, a write
      // after ClosePipe() would not fail.
      if (aPipe) ::close(fds[0]);
      ::unsetenv("AMQP1_PASSWORD");
      // Set after the unsetenv, so a password from the test's own environment is dropped but one
      // in aEnv counts.
      for (const auto& [k, v] : aEnv) ::setenv(k.c_str(), v.c_str(), 1);
      // The pointers refer to strings that live until execv replaces the process, and execv does
      // not change them, hence the const_cast. The list has to end with a null pointer.
      std::vector<char*> argv{const_cast<char*>(AMQP1_CLI)};
      for (const auto& a : aArgs) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(AMQP1_CLI, argv.data());
      _exit(127);
    }
    // The parent gives up its write end; otherwise ReadLines() would not see the end of the output
    // when the program exits.
    if (aPipe) {
      ::close(fds[1]);
      FPipe = fds[0];
    }
  }
  // Kills a program that is still running, for instance when an ASSERT leaves the test early.
  // After a successful Wait() FPid is -1 and only the pipe is left to close.
  ~TProcess() {
    if (FPipe >= 0) ::close(FPipe);
    if (FPid > 0) {
      ::kill(FPid, SIGKILL);
      Wait();
    }
  }
  // Call it before Wait(): afterwards FPid is -1, which kill() takes as every process it may
  // reach.
  void Signal(int aSignal) { ::kill(FPid, aSignal); }
  // Reads from the pipe until aLines lines came.
  std::string ReadLines(int aLines) {
    std::string got;
    char c;
    // Reads byte by byte so that nothing beyond the last wanted newline is taken from the pipe,
    // and a second call goes on exactly there. At the end of the output it returns what came,
    // which may be fewer lines or a cut one.
    for (int n = 0; n < aLines && ::read(FPipe, &c, 1) == 1;)
      if ((got += c, c == '\n')) ++n;
    return got;
  }
  void ClosePipe() {
    ::close(FPipe);
    // Keeps the destructor from closing the same number again, which could by then belong to
    // another open file.
    FPipe = -1;
  }
  // Follows the shell's convention for a program ended by a signal: SIGTERM, 15, gives 143. -1
  // means that there was no process to wait for, as on a second call.
  int Wait() {
    int status = 0;
    if (FPid <= 0 || ::waitpid(FPid, &status, 0) != FPid) return -1;
    FPid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t FPid = -1;
  int FPipe = -1;
};

// A file that does not exist yet gives an empty string, so callers can poll for one that the
// program is still to create.
std::string ReadAll(const std::string& aFile) {
  std::ifstream in(aFile);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// Counts newlines, so a last line that is not finished yet is not counted.
std::size_t CountLines(const std::string& aText) {
  return static_cast<std::size_t>(std::count(aText.begin(), aText.end(), '\n'));
}

// A receive ended mid-stream by SIGTERM or SIGINT (its output in a file or a
// pipe), then a second receive: every message exactly once across both.
TEST(Cli, AnInterruptedReceiveLosesAndRepeatsNothing) {
  const auto rows = ReadRows();
  if (rows.empty()) GTEST_SKIP() << "no broker is running";
  struct TEnding {
    const char* Name;
    int Signal;
    bool Pipe;
  };
  // Each signal is paired with one kind of output. With the manual pipe run passed over below,
  // that makes three runs for each broker.
  const TEnding endings[] = {{"SIGTERM", SIGTERM, false}, {"SIGINT", SIGINT, true}};
  // Enough that the signal comes mid-stream (a sanitizer's build is several times slower).
  const long total = ZEQ_ASAN || ZEQ_TSAN ? 5000 : 20000;
  const std::string base = std::string(ZEQ_BINARY_DIR) + "/e2e_interrupted_" + std::to_string(getpid());
  for (const auto& row : rows) {
    for (const auto& ending : endings) {
      // A manual receive waits in GetMessage for each message: the signal ends that wait.
      if (row.Manual && ending.Pipe) continue;
      SCOPED_TRACE(row.Name() + " " + ending.Name);
      const std::string address = Address("interrupted");
      const auto send =
          Cli(With(row.Target.Args, {"send", "--address", address, "--count", std::to_string(total)}),
              row.Target.Env);
      ASSERT_EQ(send.Status, 0) << LastLine(send.Err);
      std::remove((base + ".out").c_str());  // nothing of an earlier round is read as this one's
      std::remove((base + ".err").c_str());
      std::string first;
      int status;
      {
        TProcess p(With(row.Target.Args, {"receive", "--address", address, "--count", std::to_string(total)}),
                   row.Target.Env, base + ".out", base + ".err", ending.Pipe);
        if (ending.Pipe) {
          first = p.ReadLines(500);
          p.Signal(ending.Signal);
          // Reading on until the output ends is necessary: with nobody emptying the pipe, the
          // program could block in a write and not finish. total is more than can still come, so
          // the end of the pipe stops the loop.
          first += p.ReadLines(total);  // to the end
        } else {
          // Waits up to 4000 * 5 ms = 20 seconds for 500 lines in the file, so the signal meets a
          // receive that is already printing.
          for (int i = 0; i < 4000 && CountLines(ReadAll(base + ".out")) < 500; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          p.Signal(ending.Signal);
        }
        status = p.Wait();
      }
      if (!ending.Pipe) first = ReadAll(base + ".out");
      const std::string err = ReadAll(base + ".err");
      // 143 for SIGTERM and 130 for SIGINT. Wait() gives the same number for a program killed by
      // the signal, so the check of the last line is what shows that it ended in an orderly way.
      EXPECT_EQ(status, 128 + ending.Signal) << err.substr(err.size() > 3000 ? err.size() - 3000 : 0);
      ASSERT_FALSE(first.empty());
      EXPECT_EQ(first.back(), '\n') << "a line cut short";
      EXPECT_EQ(LastLine(err).rfind(std::string("amqp1-cli: interrupted by ") + ending.Name + "; ", 0), 0u)
          << LastLine(err);
      // What the interrupted receive had and did not show goes back to the
      // queue when its connection goes; a busy broker may take some seconds.
      const auto rest = Receive({row.Target, false}, address, total, 10000);
      std::map<std::string, int> seen;
      // The cast gives both list entries one pointer type, as first is not const and rest is.
      // Pointers spare copying the two outputs.
      for (const std::string* out : {static_cast<const std::string*>(&first), &rest.Out}) {
        std::istringstream in(*out);
        for (std::string l; std::getline(in, l);) ++seen[l];
      }
      // The bodies carry their numbers and so differ: as many different lines as messages means
      // none was lost, and the count of 1 for each line below means none was shown twice.
      EXPECT_EQ(static_cast<long>(seen.size()), total) << CountLines(first) << " + " << CountLines(rest.Out);
      for (const auto& [line, times] : seen) EXPECT_EQ(times, 1) << line;
    }
  }
  // A reader that goes away: the message that could not be written goes back
  // to the broker, and the program says why.
  const auto& row = rows.front();
  const std::string address = Address("closed-pipe");
  ASSERT_EQ(
      Cli(With(row.Target.Args, {"send", "--address", address, "--count", "5000"}), row.Target.Env).Status,
      0);
  TProcess p(With(row.Target.Args, {"receive", "--address", address, "--count", "5000"}), row.Target.Env,
             base + ".out", base + ".err", true);
  EXPECT_EQ(CountLines(p.ReadLines(10)), 10u);
  p.ClosePipe();
  // The program has to notice the failed write itself and end with status 1. Death by SIGPIPE,
  // signal 13, would show here as 141.
  EXPECT_EQ(p.Wait(), 1);
  const std::string last = LastLine(ReadAll(base + ".err"));
  EXPECT_EQ(last.rfind("amqp1-cli: cannot write to standard output: ", 0), 0u) << last;
  std::remove((base + ".out").c_str());
  std::remove((base + ".err").c_str());
}

// Needs no broker. Status 2 marks a wrong command line, apart from the 1 that other tests expect
// for a failed send or receive: here a missing address, a password given as an option and an
// unknown command.
TEST(Cli, HelpAndUsage) {
  EXPECT_EQ(Cli({"--help"}).Status, 0);
  const auto send = Cli({"send", "--help"});
  EXPECT_EQ(send.Status, 0);
  EXPECT_NE(send.Out.find("--settle"), std::string::npos);
  EXPECT_EQ(Cli({"receive", "--help"}).Status, 0);
  EXPECT_EQ(Cli({"send"}).Status, 2);
  EXPECT_EQ(Cli({"receive", "--address", "a", "--password", "x"}).Status, 2);
  EXPECT_EQ(Cli({"bogus"}).Status, 2);
}

}  // namespace
