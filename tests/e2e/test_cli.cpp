// amqp1-cli end to end: messages through RabbitMQ and the Proton test broker,
// over TLS with verification, through an HTTP CONNECT and a SOCKS5 proxy, and
// the exit status and the one line that says what failed.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../peers/zeqTestPeers.h"

namespace {

struct TResult {
  int Status = -1;
  std::string Out, Err;
  std::vector<std::string> OutLines() const {
    std::vector<std::string> lines;
    std::istringstream in(Out);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
};

std::string Quote(const std::string& aText) {
  std::string q = "'";
  for (char c : aText) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

TResult Cli(const std::vector<std::string>& aArgs, const std::map<std::string, std::string>& aEnv = {}) {
  static int serial = 0;
  const std::string errFile = std::string(ZEQ_BINARY_DIR) + "/e2e_cli_err_" + std::to_string(++serial);
  std::string cmd = "env -u AMQP1_PASSWORD -u AMQP1_PROXY_PASSWORD";
  for (const auto& [k, v] : aEnv) cmd += " " + k + "=" + Quote(v);
  cmd += std::string(" ") + AMQP1_CLI;
  for (const auto& a : aArgs) cmd += " " + Quote(a);
  cmd += " </dev/null 2>" + errFile;
  TResult r;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[65536];
  for (std::size_t n; (n = fread(buf, 1, sizeof(buf), p)) > 0;) r.Out.append(buf, n);
  const int status = pclose(p);
  r.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream in(errFile);
  std::ostringstream all;
  all << in.rdbuf();
  r.Err = all.str();
  std::remove(errFile.c_str());
  return r;
}

std::string LastLine(const std::string& aText) {
  std::string t = aText;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  const std::size_t nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

std::string Address(const std::string& aTag) {
  static int n = 0;
  return "e2e-" + aTag + "-" + std::to_string(getpid()) + "-" + std::to_string(++n);
}

struct TTarget {
  std::string Name;
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;
};

std::map<std::string, std::string> ReadEnvFile(const std::string& aPath) {
  std::map<std::string, std::string> out;
  std::ifstream in(aPath);
  for (std::string l; std::getline(in, l);) {
    const std::size_t eq = l.find('=');
    if (eq != std::string::npos) out[l.substr(0, eq)] = l.substr(eq + 1);
  }
  return out;
}

std::string ReadFirst(const std::string& aPath) {
  std::ifstream in(aPath);
  std::string s;
  in >> s;
  return s;
}

// The ways to reach a broker that the suite has peers for.
std::vector<TTarget> Targets() {
  std::vector<TTarget> t;
  const int rabbit = zeq::testpeers::PeerPort("rabbitmq");
  const int proton = zeq::testpeers::PeerPort("proton_broker");
  const std::map<std::string, std::string> guest = {{"AMQP1_PASSWORD", "guest"}};
  if (rabbit) {
    const std::vector<std::string> base = {"--host", "127.0.0.1", "--port", std::to_string(rabbit), "--user", "guest"};
    t.push_back({"rabbitmq", base, guest});
    const auto proxies = ReadEnvFile(std::string(ZEQ_BINARY_DIR) + "/tests/transport/peers/proxies.env");
    if (proxies.count("HTTP_PROXY")) {
      auto args = base;
      args.insert(args.end(), {"--proxy", "http://" + proxies.at("HTTP_PROXY_USER") + "@127.0.0.1:" +
                                              proxies.at("HTTP_PROXY")});
      auto env = guest;
      env["AMQP1_PROXY_PASSWORD"] = proxies.at("HTTP_PROXY_PASSWORD");
      t.push_back({"rabbitmq_http_proxy", args, env});
      args = base;
      args.insert(args.end(), {"--proxy", "socks5://" + proxies.at("SOCKS5_USER") + "@127.0.0.1:" +
                                              proxies.at("SOCKS5_PROXY")});
      env["AMQP1_PROXY_PASSWORD"] = proxies.at("SOCKS5_PASSWORD");
      t.push_back({"rabbitmq_socks5_proxy", args, env});
    }
    const std::string tlsDir = std::string(ZEQ_BINARY_DIR) + "/peers/e2e_tls";
    const std::string tlsPort = ReadFirst(tlsDir + "/port");
    if (!tlsPort.empty())
      t.push_back({"rabbitmq_tls",
                   {"--host", "localhost", "--port", tlsPort, "--tls", "--ca-file", tlsDir + "/ca.pem", "--user",
                    "guest"},
                   guest});
  }
  if (proton) t.push_back({"proton_broker", {"--host", "127.0.0.1", "--port", std::to_string(proton)}, {}});
  return t;
}

std::vector<std::string> With(std::vector<std::string> aArgs, const std::vector<std::string>& aMore) {
  aArgs.insert(aArgs.begin(), aMore.begin(), aMore.end());
  return aArgs;
}

TEST(Cli, SendAndReceiveOnEveryRoad) {
  const auto targets = Targets();
  if (targets.empty()) GTEST_SKIP() << "no broker is running";
  for (const auto& t : targets) {
    SCOPED_TRACE(t.Name);
    for (const bool manual : {false, true}) {
      const std::string address = Address(t.Name);
      const auto send = Cli(With(t.Args, {"send", "--address", address, "--count", "5", "--text", "body %n"}), t.Env);
      ASSERT_EQ(send.Status, 0) << send.Err;
      EXPECT_NE(send.Err.find("#session-open: "), std::string::npos) << send.Err;
      EXPECT_NE(send.Err.find("#msg-accepted: "), std::string::npos) << send.Err;
      std::vector<std::string> args = {"receive", "--address", address, "--count", "5"};
      if (manual) args.push_back("--manual");
      const auto recv = Cli(With(t.Args, args), t.Env);
      ASSERT_EQ(recv.Status, 0) << recv.Err;
      EXPECT_EQ(recv.OutLines(), (std::vector<std::string>{"body 0", "body 1", "body 2", "body 3", "body 4"}));
      EXPECT_NE(recv.Err.find("#disconnect"), std::string::npos);
    }
  }
}

TEST(Cli, SettleModesAndTraceWithMaskedCredentials) {
  const int rabbit = zeq::testpeers::PeerPort("rabbitmq");
  if (!rabbit) GTEST_SKIP() << zeq::testpeers::PeerMissing("rabbitmq");
  const std::vector<std::string> base = {"--host", "127.0.0.1", "--port", std::to_string(rabbit), "--user", "guest"};
  const std::map<std::string, std::string> env = {{"AMQP1_PASSWORD", "guest"}};
  for (const char* mode : {"settled", "mixed", "unsettled"}) {
    const std::string address = Address(mode);
    const auto send =
        Cli(With(base, {"send", "--address", address, "--count", "4", "--settle", mode, "--trace"}), env);
    ASSERT_EQ(send.Status, 0) << mode << send.Err;
    EXPECT_NE(send.Err.find("#frame-out: sasl-init"), std::string::npos);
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
  const std::vector<std::string> base = {"--host", "127.0.0.1", "--port", std::to_string(rabbit), "--user", "guest"};
  const std::map<std::string, std::string> env = {{"AMQP1_PASSWORD", "guest"}};
  const std::string address = Address("many");
  const auto send = Cli(With(base, {"send", "--address", address, "--count", "10000", "--text", "%n"}), env);
  ASSERT_EQ(send.Status, 0) << LastLine(send.Err);
  const auto recv = Cli(With(base, {"receive", "--address", address, "--count", "10000"}), env);
  ASSERT_EQ(recv.Status, 0) << LastLine(recv.Err);
  const auto lines = recv.OutLines();
  ASSERT_EQ(lines.size(), 10000u);
  std::set<std::string> unique(lines.begin(), lines.end());
  EXPECT_EQ(unique.size(), 10000u);
}

TEST(Cli, TenMebibyteMessage) {
  const int rabbit = zeq::testpeers::PeerPort("rabbitmq");
  if (!rabbit) GTEST_SKIP() << zeq::testpeers::PeerMissing("rabbitmq");
  const std::string file = std::string(ZEQ_BINARY_DIR) + "/e2e_big.txt";
  {
    std::ofstream out(file, std::ios::binary);
    std::string chunk(1024, 'x');
    for (int i = 0; i < 10 * 1024; ++i) {
      chunk[0] = static_cast<char>('a' + i % 26);
      out << chunk;
    }
  }
  const std::vector<std::string> base = {"--host", "127.0.0.1", "--port", std::to_string(rabbit), "--user", "guest"};
  const std::map<std::string, std::string> env = {{"AMQP1_PASSWORD", "guest"}};
  const std::string address = Address("big");
  const auto send = Cli(With(base, {"send", "--address", address, "--file", file, "--timeout", "60000"}), env);
  ASSERT_EQ(send.Status, 0) << LastLine(send.Err);
  const auto recv = Cli(With(base, {"receive", "--address", address, "--timeout", "60000"}), env);
  ASSERT_EQ(recv.Status, 0) << LastLine(recv.Err);
  EXPECT_EQ(recv.Out.size(), 10u * 1024 * 1024 + 1);
  std::remove(file.c_str());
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
  std::vector<TCase> cases = {
      {"wrong password",
       {"send", "--address", "x", "--host", "127.0.0.1", "--port", std::to_string(rabbit), "--user", "guest"},
       {{"AMQP1_PASSWORD", "wrong"}},
       "SASL"},
      {"refused", {"send", "--address", "x", "--host", "127.0.0.1", "--port", "1"}, {}, "cannot connect"},
  };
  if (!tlsPort.empty())
    cases.push_back({"untrusted certificate",
                     {"send", "--address", "x", "--host", "localhost", "--port", tlsPort, "--tls", "--user", "guest"},
                     {{"AMQP1_PASSWORD", "guest"}},
                     "cannot connect"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = Cli(c.args, c.env);
    EXPECT_NE(r.Status, 0);
    EXPECT_NE(LastLine(r.Err).find(c.expected), std::string::npos) << r.Err;
    EXPECT_EQ(LastLine(r.Err).rfind("amqp1-cli: ", 0), 0u) << r.Err;
  }
}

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
