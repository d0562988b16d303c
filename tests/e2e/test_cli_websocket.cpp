// amqp1-cli over WebSocket against the rhea test broker behind a `ws`
// server: ws:// and wss:// (TLS in front), ws:// through the HTTP CONNECT and
// SOCKS5 proxies of the transport tests and wss:// through the HTTP CONNECT
// one, with the same results as over TCP to the same broker; a URL that does
// not reach a WebSocket server ends with one clear line.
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
using zeq::clitest::TResult;

// Reads up to the first whitespace, so a port file's trailing newline is dropped. A missing or
// empty file gives an empty string, which the callers take to mean that the server is not there.
std::string ReadFirst(const std::string& aPath) {
  std::ifstream in(aPath);
  std::string s;
  in >> s;
  return s;
}

// Splits each line at its first '=', so "A=b=c" gives key "A" and value "b=c". Lines without '='
// are skipped, a repeated key keeps its last value, and a missing file gives an empty map.
std::map<std::string, std::string> ReadEnvFile(const std::string& aPath) {
  std::map<std::string, std::string> out;
  std::ifstream in(aPath);
  for (std::string l; std::getline(in, l);) {
    const std::size_t eq = l.find('=');
    if (eq != std::string::npos) out[l.substr(0, eq)] = l.substr(eq + 1);
  }
  return out;
}

// Trailing newlines go first, otherwise text ending in one would give an empty last line: "a\nb\n"
// gives "b". Text of newlines alone gives an empty string.
std::string LastLine(const std::string& aText) {
  std::string t = aText;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  const std::size_t nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

// The process id separates concurrent runs and the counter separates calls within one run, so no
// two passes share a queue and leftovers of one cannot be counted in another.
std::string Address(const std::string& aTag) {
  static int n = 0;
  return "e2e-ws-" + aTag + "-" + std::to_string(getpid()) + "-" + std::to_string(++n);
}

// One way to reach the broker: the connection options to append to a command, and the environment
// that carries the passwords, which stay out of the URLs.
struct TTarget {
  std::string Name;
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;
};

std::string WSPort() {
  return ReadFirst(zeq::testpeers::PeerDir("rhea_broker") + "/ws/port");
}

// Every road to the rhea broker: TCP first, as the reference.
std::vector<TTarget> Targets() {
  std::vector<TTarget> t;
  const int rhea = zeq::testpeers::PeerPort("rhea_broker");
  const std::string ws = WSPort();
  // Without the broker or its WebSocket port the list is empty and the callers skip; a missing
  // proxy or TLS server only shortens it.
  if (!rhea || ws.empty()) return t;
  const std::map<std::string, std::string> guest = {{"AMQP1_PASSWORD", "guest"}};
  t.push_back({"tcp", {"--url", "amqp://guest@127.0.0.1:" + std::to_string(rhea)}, guest});
  const std::string url = "ws://guest@127.0.0.1:" + ws + "/amqp";
  t.push_back({"ws", {"--url", url}, guest});
  const auto proxies = ReadEnvFile(std::string(ZEQ_BINARY_DIR) + "/tests/transport/peers/proxies.env");
  if (proxies.count("HTTP_PROXY")) {
    // Starts from a copy of guest, so the broker's own password stays set beside the proxy's.
    auto env = guest;
    env["AMQP1_PROXY_PASSWORD"] = proxies.at("HTTP_PROXY_PASSWORD");
    t.push_back({"ws_http_proxy",
                 {"--url", url, "--proxy",
                  "http://" + proxies.at("HTTP_PROXY_USER") + "@127.0.0.1:" + proxies.at("HTTP_PROXY")},
                 env});
    // The target already pushed holds its own copy of env, so overwriting the password here does
    // not change the HTTP proxy's entry.
    env["AMQP1_PROXY_PASSWORD"] = proxies.at("SOCKS5_PASSWORD");
    t.push_back({"ws_socks5_proxy",
                 {"--url", url, "--proxy",
                  "socks5://" + proxies.at("SOCKS5_USER") + "@127.0.0.1:" + proxies.at("SOCKS5_PROXY")},
                 env});
  }
  const std::string tlsDir = std::string(ZEQ_BINARY_DIR) + "/peers/e2e_ws_tls";
  const std::string tlsPort = ReadFirst(tlsDir + "/port");
  if (!tlsPort.empty()) {
    const std::vector<std::string> wss = {"--url", "wss://guest@localhost:" + tlsPort + "/amqp", "--ca-file",
                                          tlsDir + "/ca.pem"};
    t.push_back({"wss", wss, guest});
    // TLS through the tunnel: the certificate is checked against the broker's name, not the proxy's.
    if (proxies.count("HTTP_PROXY")) {
      auto args = wss;
      args.insert(args.end(), {"--proxy", "http://" + proxies.at("HTTP_PROXY_USER") +
                                              "@127.0.0.1:" + proxies.at("HTTP_PROXY")});
      auto env = guest;
      env["AMQP1_PROXY_PASSWORD"] = proxies.at("HTTP_PROXY_PASSWORD");
      t.push_back({"wss_http_proxy", args, env});
    }
  }
  return t;
}

// Despite the parameter order, aMore goes in front: the command and its options come first, then
// the target's connection options.
std::vector<std::string> With(std::vector<std::string> aArgs, const std::vector<std::string>& aMore) {
  aArgs.insert(aArgs.begin(), aMore.begin(), aMore.end());
  return aArgs;
}

}  // namespace

TEST(CliWebSocket, SendAndReceiveOnEveryRoadAsOverTCP) {
  const auto targets = Targets();
  if (targets.empty()) GTEST_SKIP() << zeq::testpeers::PeerMissing("rhea_broker");
  // Six are tcp, ws, wss, two proxied ws and one proxied wss. This is an EXPECT, so the roads that
  // are present still run when one is missing.
  EXPECT_GE(targets.size(), 6u) << "a road is missing: are the proxy and TLS fixtures running?";
  for (const auto& t : targets) {
    SCOPED_TRACE(t.Name);
    for (const bool manual : {false, true}) {
      // A new address for each pass, so the manual receive cannot pick up messages of the
      // automatic one.
      const std::string address = Address(t.Name);
      const auto send =
          Cli(With(t.Args, {"send", "--address", address, "--count", "5", "--text", "body %n"}), t.Env);
      ASSERT_EQ(send.Status, 0) << send.Err;
      EXPECT_NE(send.Err.find("#msg-accepted: "), std::string::npos) << send.Err;
      std::vector<std::string> args = {"receive", "--address", address, "--count", "5"};
      if (manual) args.push_back("--manual");
      const auto recv = Cli(With(t.Args, args), t.Env);
      ASSERT_EQ(recv.Status, 0) << recv.Err;
      EXPECT_EQ(recv.OutLines(),
                (std::vector<std::string>{"body 0", "body 1", "body 2", "body 3", "body 4"}));
      EXPECT_NE(recv.Err.find("#disconnect"), std::string::npos);
      EXPECT_EQ(recv.Err.find("exception"), std::string::npos) << recv.Err;
    }
  }
}

TEST(CliWebSocket, AMessageOfManyFramesComesBackByteIdentical) {
  const auto targets = Targets();
  if (targets.empty()) GTEST_SKIP() << zeq::testpeers::PeerMissing("rhea_broker");
  const std::string file = std::string(ZEQ_BINARY_DIR) + "/e2e_ws_body_" + std::to_string(getpid());
  std::string body(3 * 1024 * 1024, '\0');
  // The bytes vary over the whole range (index 0 gives 0, index 1 gives 187) and the pattern
  // repeats only after 2 MiB, so a lost or reordered frame changes the content. Zeros and newlines
  // occur too, hence the binary file mode and raw output.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::ofstream(file, std::ios::binary) << body;
  for (const auto& t : targets) {
    if (t.Name != "ws" && t.Name != "wss") continue;
    SCOPED_TRACE(t.Name);
    const std::string address = Address(t.Name);
    const auto send = Cli(With(t.Args, {"send", "--address", address, "--file", file}), t.Env);
    ASSERT_EQ(send.Status, 0) << send.Err;
    const auto recv = Cli(With(t.Args, {"receive", "--address", address, "--format", "raw"}), t.Env);
    ASSERT_EQ(recv.Status, 0) << recv.Err;
    // Compared inside EXPECT_TRUE so that a mismatch prints the size received instead of megabytes
    // of binary.
    EXPECT_TRUE(recv.Out == body) << "received " << recv.Out.size() << " bytes";
  }
  std::remove(file.c_str());
}

TEST(CliWebSocket, AURLThatReachesNoWebSocketServerEndsWithOneClearLine) {
  const int rhea = zeq::testpeers::PeerPort("rhea_broker");
  if (!rhea) GTEST_SKIP() << zeq::testpeers::PeerMissing("rhea_broker");
  // The broker's plain AMQP port answers the upgrade request with AMQP, or not at all.
  const auto r =
      Cli({"send", "--address", "x", "--timeout", "3000", "--url", "ws://127.0.0.1:" + std::to_string(rhea)});
  EXPECT_EQ(r.Status, 1) << r.Err;
  // rfind with position 0 matches only at the start, so this checks that the last line begins with
  // the program's name.
  EXPECT_EQ(LastLine(r.Err).rfind("amqp1-cli: ", 0), 0u) << r.Err;
  EXPECT_NE(LastLine(r.Err).find("WebSocket handshake"), std::string::npos) << r.Err;
  // The 3000 ms timeout plus room for starting and ending the process.
  EXPECT_LT(r.Seconds, 5.0);
  // A password in the URL is refused before anything is sent.
  const auto p = Cli({"send", "--address", "x", "--url", "ws://guest:guest@127.0.0.1:1/"});
  // Status 2 marks rejected arguments, as opposed to the 1 of the failed handshake above.
  EXPECT_EQ(p.Status, 2);
  EXPECT_NE(p.Err.find("--url carries a password"), std::string::npos) << p.Err;
}
