// amqp1-cli against a peer scripted in the test process: options that would
// change nothing are refused, what a hostile peer says reaches standard
// error escaped and cut, a peer that does not speak AMQP 1.0 is named with
// the bytes it sent, a silent one within the time-out, and the last line
// names the error with which this side closed the connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli_runner.h"
#include "wire.h"
#include "zeqWebSocket_RFC6455.h"

namespace {

using namespace zeq::testcommon;
using zeq::TBytes;

using zeq::clitest::Cli;
using zeq::clitest::TResult;

// Well-formed UTF-8 without C0, DEL or C1 controls: what a line may carry.
bool CleanLine(const std::string& aLine, std::string& aWhy) {
  for (std::size_t i = 0; i < aLine.size();) {
    const auto b = static_cast<unsigned char>(aLine[i]);
    if (b < 0x20 || b == 0x7F) {
      aWhy = "control byte at " + std::to_string(i);
      return false;
    }
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
    if (n == 0 || b > 0xF4 || i + n > aLine.size()) {
      aWhy = "invalid UTF-8 at " + std::to_string(i);
      return false;
    }
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(aLine[i + k]) & 0xC0) != 0x80) {
        aWhy = "invalid UTF-8 at " + std::to_string(i);
        return false;
      }
    if (b == 0xC2 && static_cast<unsigned char>(aLine[i + 1]) < 0xA0) {
      aWhy = "C1 control at " + std::to_string(i);
      return false;
    }
    i += n;
  }
  return true;
}

// ---------------------------------------------------------------------------
// The scripted peer: one connection on a loopback port, its script on a
// thread of its own.

class TPeer {
 public:
  using TScript = std::function<void(TPeer&)>;
  explicit TPeer(TScript aScript) {
    FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (FListen < 0 || ::bind(FListen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(FListen, 4) != 0)
      throw std::runtime_error("cannot listen");
    socklen_t len = sizeof addr;
    ::getsockname(FListen, reinterpret_cast<sockaddr*>(&addr), &len);
    FPort = ntohs(addr.sin_port);
    FThread = std::thread([this, script = std::move(aScript)] {
      pollfd p{FListen, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return;
      FSocket = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
      if (FSocket < 0) return;
      script(*this);
    });
  }
  ~TPeer() {
    FStop = true;
    FThread.join();
    if (FSocket >= 0) ::close(FSocket);
    ::close(FListen);
  }
  TPeer(const TPeer&) = delete;
  TPeer& operator=(const TPeer&) = delete;

  int Port() const { return FPort; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(FPort); }

  // Exactly aCount bytes, within 5 s; false when the connection ended first.
  bool Read(std::size_t aCount, TBytes& aOut) {
    aOut.clear();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (aOut.size() < aCount && !FStop) {
      pollfd p{FSocket, POLLIN, 0};
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (::poll(&p, 1, 50) <= 0) continue;
      std::uint8_t buf[65536];
      const ssize_t n = ::recv(FSocket, buf, std::min(sizeof buf, aCount - aOut.size()), 0);
      if (n <= 0) return false;
      aOut.insert(aOut.end(), buf, buf + n);
    }
    return aOut.size() == aCount;
  }
  // The next frame's performative code (0 for an empty frame), -1 at the end.
  int ReadFrame() {
    TBytes head, body;
    if (!Read(8, head)) return -1;
    const std::uint32_t size = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                               (std::uint32_t{head[2]} << 8) | head[3];
    if (size < 8 || !Read(size - 8, body)) return -1;
    const int code = body.size() >= 3 && body[0] == 0x00 && body[1] == 0x53 ? body[2] : 0;
    std::lock_guard<std::mutex> lock(FLock);
    FCodes.push_back(code);
    FLastBody = std::move(body);
    return code;
  }
  // The body of the frame ReadFrame read last.
  TBytes LastBody() {
    std::lock_guard<std::mutex> lock(FLock);
    return FLastBody;
  }
  // Reads frames until one with aCode; false when the connection ended.
  bool ReadUntil(int aCode) {
    for (int code; (code = ReadFrame()) >= 0;)
      if (code == aCode) return true;
    return false;
  }
  void Send(const TBytes& aBytes) {
    std::size_t sent = 0;
    while (sent < aBytes.size()) {
      const ssize_t n = ::send(FSocket, aBytes.data() + sent, aBytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }
  // Waits until the client ends the connection (or 5 s pass).
  void WaitForEnd() {
    while (ReadFrame() >= 0) {
    }
  }
  // The performatives the client wrote, by code, in order.
  std::vector<int> Codes() {
    std::lock_guard<std::mutex> lock(FLock);
    return FCodes;
  }
  // Ends the connection from this side.
  void Close() { ::shutdown(FSocket, SHUT_RDWR); }

 private:
  int FListen = -1, FSocket = -1, FPort = 0;
  std::atomic<bool> FStop{false};
  std::mutex FLock;
  std::vector<int> FCodes;
  TBytes FLastBody;
  std::thread FThread;
};

TBytes Be32(std::uint32_t aValue) {
  return {static_cast<std::uint8_t>(aValue >> 24), static_cast<std::uint8_t>(aValue >> 16),
          static_cast<std::uint8_t>(aValue >> 8), static_cast<std::uint8_t>(aValue)};
}
TBytes Str32(const std::string& aText) {
  return Cat({{0xb1}, Be32(static_cast<std::uint32_t>(aText.size())), Text(aText)});
}
TBytes Sym32(const std::string& aText) {
  return Cat({{0xb3}, Be32(static_cast<std::uint32_t>(aText.size())), Text(aText)});
}
// A map32 of symbol keys and string values.
TBytes Map32(const std::vector<std::pair<std::string, std::string>>& aPairs) {
  TBytes body;
  for (const auto& [k, v] : aPairs) body = Cat({body, Sym32(k), Str32(v)});
  return Cat({{0xd1},
              Be32(static_cast<std::uint32_t>(body.size() + 4)),
              Be32(static_cast<std::uint32_t>(aPairs.size() * 2)),
              body});
}
TBytes ErrorRecord32(const std::string& aCondition, const std::string& aDescription) {
  return Described(0x1d, List({Sym32(aCondition), Str32(aDescription), Null()}));
}
TBytes AmqpFrame(std::uint8_t aCode, const std::vector<TBytes>& aFields, std::uint16_t aChannel = 0) {
  return Frame(0, aChannel, Described(aCode, List(aFields)));
}

// SASL ANONYMOUS accepted, the headers exchanged, the peer's open sent with
// aOpenFields, the client's open read.
bool Handshake(TPeer& aPeer, const std::vector<TBytes>& aOpenFields) {
  TBytes header;
  if (!aPeer.Read(8, header)) return false;
  aPeer.Send(Cat({kSASLHeader, Frame(1, 0, Described(0x40, List8({SymArray8({"ANONYMOUS"})})))}));
  if (aPeer.ReadFrame() != 0x41) return false;
  aPeer.Send(Frame(1, 0, Described(0x44, List8({UByte(0)}))));
  if (!aPeer.Read(8, header)) return false;
  aPeer.Send(Cat({kAMQPHeader, AmqpFrame(0x10, aOpenFields)}));
  return aPeer.ReadFrame() == 0x10;
}

// The peer's begin answering the client's first session.
TBytes BeginAnswer() {
  return AmqpFrame(0x11, {UShort(0), UInt(1), UInt(2048), UInt(2048), UInt(255)});
}

// ---------------------------------------------------------------------------

TEST(CliOptions, CombinationsThatWouldChangeNothingAreRefused) {
  const std::vector<std::string> base = {"send", "--address", "q", "--host", "127.0.0.1", "--port", "1"};
  const struct {
    const char* Name;
    std::vector<std::string> Args;
    std::map<std::string, std::string> Env;
    const char* Reason;  // empty: not refused
  } rows[] = {
      {"--ca-file without --tls", {"--ca-file", "ca.pem"}, {}, "--ca-file has no effect without --tls"},
      {"--cert without --tls", {"--cert", "c.pem"}, {}, "--cert has no effect without --tls"},
      {"--key without --tls", {"--key", "k.pem"}, {}, "--key has no effect without --tls"},
      {"--insecure without --tls", {"--insecure"}, {}, "--insecure has no effect without --tls"},
      {"--key without --cert", {"--tls", "--key", "k.pem"}, {}, "--key has no effect without --cert"},
      {"--user without a password and no terminal", {"--user", "guest"}, {}, "needs a password"},
      // Not refused: one PEM file may hold the certificate and its key; an
      // empty password may be given on purpose.
      {"--cert alone", {"--tls", "--cert", "c.pem"}, {}, ""},
      {"--user with an empty AMQP1_PASSWORD", {"--user", "guest"}, {{"AMQP1_PASSWORD", ""}}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    std::vector<std::string> args = base;
    args.insert(args.end(), row.Args.begin(), row.Args.end());
    const TResult r = Cli(args, row.Env);
    if (*row.Reason) {
      EXPECT_EQ(r.Status, 2) << r.Err;
      EXPECT_NE(r.Err.find(row.Reason), std::string::npos) << r.Err;
      EXPECT_EQ(r.Err.find("#"), std::string::npos) << "no connection is tried: " << r.Err;
    } else {
      EXPECT_EQ(r.Status, 1) << r.Err;  // it tried, and port 1 refused
    }
  }
}

// --url chooses host, port, TLS and the road: the peer sees the AMQP header or
// the WebSocket upgrade at the URL's path; a URL that cannot be meant is refused
// before anything is sent.
TEST(CliOptions, URLsChooseTheRoadOrAreRefused) {
  const struct {
    const char* Name;
    std::string URL;  // {PORT}: the peer's port
    std::vector<std::string> More;
    const char* Reason;  // refused with this; empty: the peer sees Seen
    std::string Seen;    // the first bytes the peer reads
  } rows[] = {
      {"amqp", "amqp://127.0.0.1:{PORT}", {}, "", std::string("AMQP\x03\x01\x00\x00", 8)},
      {"amqp with a user", "amqp://guest@127.0.0.1:{PORT}/", {}, "", std::string("AMQP\x03\x01\x00\x00", 8)},
      {"ws with a path and query",
       "ws://127.0.0.1:{PORT}/vhost/ws?x=1",
       {},
       "",
       "GET /vhost/ws?x=1 HTTP/1.1\r\n"},
      {"ws without a path", "WS://127.0.0.1:{PORT}", {}, "", "GET / HTTP/1.1\r\n"},
      {"a password", "ws://guest:secret@127.0.0.1:{PORT}/", {}, "--url carries a password", ""},
      {"an unknown scheme", "http://127.0.0.1:{PORT}/", {}, "unknown --url scheme 'http'", ""},
      {"no scheme", "127.0.0.1:{PORT}", {}, "--url needs a scheme", ""},
      {"a path on amqp", "amqp://127.0.0.1:{PORT}/vhost", {}, "has no path", ""},
      {"port out of range", "ws://127.0.0.1:70000/", {}, "invalid value for --url port", ""},
      {"no host", "ws://:{PORT}/", {}, "--url needs a host", ""},
      {"with --host", "amqp://127.0.0.1:{PORT}", {"--host", "x"}, "--url and --host exclude each other", ""},
      {"with --tls", "amqp://127.0.0.1:{PORT}", {"--tls"}, "--url and --tls exclude each other", ""},
      {"another user than --user", "amqp://a@127.0.0.1:{PORT}", {"--user", "b"}, "give one", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    std::promise<std::string> seen;
    // A refused URL reaches no peer: only the others get one.
    std::unique_ptr<TPeer> peer;
    if (!*row.Reason)
      peer = std::make_unique<TPeer>([&](TPeer& p) {
        TBytes first;
        p.Read(row.Seen.size(), first);
        seen.set_value(std::string(first.begin(), first.end()));
        p.Close();
      });
    std::string url = row.URL;
    if (const auto at = url.find("{PORT}"); at != std::string::npos)
      url.replace(at, 6, std::to_string(peer ? peer->Port() : 1));
    std::vector<std::string> args = {"send", "--address", "q", "--timeout", "2000", "--url", url};
    args.insert(args.end(), row.More.begin(), row.More.end());
    const TResult r = Cli(args, {{"AMQP1_PASSWORD", "guest"}});
    if (*row.Reason) {
      EXPECT_EQ(r.Status, 2) << r.Err;
      EXPECT_NE(r.Err.find(row.Reason), std::string::npos) << r.Err;
      EXPECT_EQ(r.Err.find("#"), std::string::npos) << "no connection is tried: " << r.Err;
      continue;
    }
    EXPECT_EQ(r.Status, 1) << r.Err;  // the peer ends the connection after its first read
    auto f = seen.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(f.get(), row.Seen);
  }
}

// Everything the peer chooses to say reaches standard error as visible
// escapes, each text cut to about 1 KiB with its length, on lines of bounded
// length: the open's properties (one value of 1 MiB), its container-id and
// capabilities, the trace of its frames, the close's description.
TEST(CliPeerText, HostileTextsAreEscapedAndCut) {
  const std::string hostile =
      "\x1b[2J\x1b]0;owned\x07 bell\rCR\nLF \xff \xc0\xaf \xed\xa0\x80 \xc2\x9b"
      "31m";
  const std::string mebibyte(1 << 20, 'p');
  TPeer peer([&](TPeer& p) {
    if (!Handshake(p, {Str32("container" + hostile), Null(), Null(), Null(), Null(), Null(), Null(),
                       SymArray8({"cap\x1b[1m"}), Null(),
                       Map32({{"product", mebibyte}, {"key\x07" + hostile, "value" + hostile}})}))
      return;
    if (!p.ReadUntil(0x11)) return;
    p.Send(AmqpFrame(0x18, {ErrorRecord32("amqp:internal-error" + hostile, "description " + hostile)}));
    p.WaitForEnd();
  });
  const TResult r = Cli({"send", "--address", "q", "--host", "127.0.0.1", "--port",
                         std::to_string(peer.Port()), "--trace", "--timeout", "3000"});
  EXPECT_EQ(r.Status, 1) << r.Err.substr(0, 4000);
  EXPECT_LT(r.Err.size(), 32u * 1024) << "the peer's 1 MiB is not on standard error";
  for (const std::string& line : r.ErrLines()) {
    std::string why;
    EXPECT_TRUE(CleanLine(line, why)) << why << ": " << line.substr(0, 300);
    EXPECT_LE(line.size(), 4200u) << line.substr(0, 300);
  }
  // What was said shows, escaped.
  const std::string shown =
      "\\x1b[2J\\x1b]0;owned\\x07 bell\\x0dCR\\x0aLF \\xff \\xc0\\xaf \\xed\\xa0\\x80 \\u009b31m";
  EXPECT_NE(r.Err.find("#close: amqp:internal-error" + shown + " description " + shown), std::string::npos)
      << r.Err.substr(0, 4000);
  EXPECT_NE(r.Err.find("(cut, "), std::string::npos);
  EXPECT_NE(r.LastLine().find("the broker closed the connection: amqp:internal-error" + shown),
            std::string::npos)
      << r.LastLine();
}

// A peer that answers the protocol header with something else: the line
// names the bytes, where they came from, and what they probably mean. One
// that answers nothing and ends the connection (as a TLS port does to plain
// TCP) gets the same hint.
TEST(CliPeerText, VersionNegotiationNamesTheBytesAndAHint) {
  const struct {
    const char* Name;
    TBytes Answer;
    std::string Said, Hint;
  } rows[] = {
      {"a TLS server's alert",
       {0x15, 0x03, 0x01, 0x00, 0x02, 0x02, 0x46},
       "0x15 0x03 0x01 0x00 0x02 0x02 0x46",
       "is this a TLS port? try --tls"},
      {"an AMQP 0-9-1 broker", {'A', 'M', 'Q', 'P', 0, 0, 9, 1}, "AMQP 0 0 9 1", "AMQP 0-9-1 broker"},
      {"an AMQP 0-10 broker", {'A', 'M', 'Q', 'P', 1, 1, 0, 10}, "AMQP 1 1 0 10", "older AMQP (0-10)"},
      {"an HTTP server", Text("HTTP/1.1 400 Bad Request\r\n\r\n"), "0x48 0x54 0x54 0x50", "an HTTP server"},
      {"a TLS server that ends the connection without a word", {}, "", "is this a TLS port? try --tls"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    TPeer peer([&](TPeer& p) {
      TBytes header;
      if (!p.Read(8, header)) return;
      if (row.Answer.empty()) return p.Close();
      p.Send(row.Answer);
      p.WaitForEnd();
    });
    const TResult r =
        Cli({"receive", "--address", "q", "--host", "127.0.0.1", "--port", std::to_string(peer.Port())});
    EXPECT_EQ(r.Status, 1);
    const std::string last = r.LastLine();
    if (!row.Said.empty()) {
      EXPECT_NE(last.find("Invalid Version Negotiation. (" + row.Said), std::string::npos) << r.Err;
      EXPECT_NE(last.find("came from " + peer.Address()), std::string::npos) << r.Err;
    } else {
      EXPECT_NE(last.find("the connection to " + peer.Address() +
                          " ended without an answer to the protocol header"),
                std::string::npos)
          << r.Err;
    }
    EXPECT_NE(last.find(row.Hint), std::string::npos) << r.Err;
    EXPECT_LT(r.Seconds, 5.0);
  }
}

// A listener that never answers: the program ends within its time-out and
// says that no protocol header came.
TEST(CliPeerText, NoHeaderWithinTheTimeOut) {
  TPeer peer([](TPeer& p) { p.WaitForEnd(); });
  const TResult r = Cli({"send", "--address", "q", "--host", "127.0.0.1", "--port",
                         std::to_string(peer.Port()), "--timeout", "700"});
  EXPECT_EQ(r.Status, 1);
  EXPECT_NE(r.LastLine().find("no protocol header came from " + peer.Address() + " within 700 ms"),
            std::string::npos)
      << r.Err;
  EXPECT_LT(r.Seconds, 4.0);
}

// A broker that goes silent after the open: the client's idle supervision
// closes the connection soon after twice --idle-timeout, and the last line
// says why.
TEST(CliPeerText, ASilentBrokerIsLeftAfterTwiceTheIdleTimeOut) {
  TPeer peer([](TPeer& p) {
    if (!Handshake(p, {Str8("peer"), Null(), Null(), UShort(255)})) return;
    p.WaitForEnd();  // reads what comes, answers nothing
  });
  const TResult r = Cli({"receive", "--address", "q", "--host", "127.0.0.1", "--port",
                         std::to_string(peer.Port()), "--timeout", "20000", "--idle-timeout", "400"});
  EXPECT_EQ(r.Status, 1);
  EXPECT_NE(r.LastLine().find("idle-timeout-exceeded"), std::string::npos) << r.Err;
  const std::vector<int> codes = peer.Codes();
  EXPECT_NE(std::find(codes.begin(), codes.end(), 0x18), codes.end()) << "the client wrote its close";
  EXPECT_LT(r.Seconds, 5.0);  // 800 ms of silence, looked for every 100 ms
}

// The client finds the peer's frame broken and closes the connection with an
// error: the last line names that close, every time, and not a lost
// connection.
TEST(CliPeerText, LastLineNamesTheClientsOwnClose) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TPeer peer([](TPeer& p) {
      if (!Handshake(p, {Str8("peer"), Null(), Null(), UShort(255)})) return;
      if (!p.ReadUntil(0x11)) return;
      // A begin whose list says more bytes follow than the frame holds.
      p.Send(Frame(0, 0, Described(0x11, {0xc0, 0x40, 0x05, 0x60, 0x00, 0x00})));
      p.WaitForEnd();
    });
    const TResult r = Cli({"send", "--address", "q", "--host", "127.0.0.1", "--port",
                           std::to_string(peer.Port()), "--timeout", "3000"});
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.LastLine().rfind("amqp1-cli: this side closed the connection: amqp:", 0), 0u) << r.Err;
    EXPECT_EQ(r.Err.find("connection lost"), std::string::npos) << r.Err;
    const std::vector<int> codes = peer.Codes();
    EXPECT_NE(std::find(codes.begin(), codes.end(), 0x18), codes.end()) << "the client wrote its close";
    EXPECT_LT(r.Seconds, 5.0);
  }
}

// A send that finds no credit within the time-out: the last line says so,
// and the connection ends with a close written, not dropped; also when the
// link's queue for credit is full and the send itself gives up.
TEST(CliPeerText, CreditTimeOutEndsWithACloseAndSaysWhy) {
  const struct {
    const char* Name;
    const char* Count;
    std::string Last;
  } rows[] = {
      {"one message waiting", "1",
       "1 messages waited for credit (or session window) from the broker and none came within 700 ms"},
      {"a full queue", "10001", "waiting for credit from the peer, and no room came within 700 ms"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    TPeer peer([](TPeer& p) {
      if (!Handshake(p, {Str8("peer"), Null(), Null(), UShort(255)})) return;
      if (!p.ReadUntil(0x11)) return;
      p.Send(BeginAnswer());
      if (!p.ReadUntil(0x12)) return;
      p.Send(AmqpFrame(0x12, {Str8("sender"), UInt(0), True(), Null(), Null(),
                              Described(0x28, List8({Str8("q")})), Described(0x29, List8({Str8("q")}))}));
      // No flow: no credit, ever. The ends and the close are answered.
      for (int code; (code = p.ReadFrame()) >= 0;) {
        if (code == 0x17) p.Send(AmqpFrame(0x17, {}));
        if (code == 0x18) p.Send(AmqpFrame(0x18, {}));
      }
    });
    const TResult r = Cli({"send", "--address", "q", "--host", "127.0.0.1", "--port",
                           std::to_string(peer.Port()), "--timeout", "700", "--count", row.Count});
    EXPECT_EQ(r.Status, 1);
    EXPECT_NE(r.LastLine().find(row.Last), std::string::npos) << r.LastLine();
    EXPECT_EQ(r.Err.find("connection lost"), std::string::npos)
        << r.Err.substr(r.Err.size() > 3000 ? r.Err.size() - 3000 : 0);
    const std::vector<int> codes = peer.Codes();
    EXPECT_NE(std::find(codes.begin(), codes.end(), 0x18), codes.end()) << "the client wrote its close";
    EXPECT_LT(r.Seconds, 8.0);
  }
}

// A request that waits for the broker's answer in vain: the line names what
// was awaited and for how long.
TEST(CliPeerText, AwaitTimeOutNamesWhatWasAwaited) {
  const struct {
    const char* Name;
    bool AnswerBegin;
    std::string Last;
  } rows[] = {
      {"no begin", false,
       "The Await Timeout has been exceeded. (waited 700 ms for the broker's begin for session amqp1-cli)"},
      {"no attach", true,
       "The Await Timeout has been exceeded. (waited 700 ms for the broker's attach for the receiver link "
       "from "
       "q)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    TPeer peer([&](TPeer& p) {
      if (!Handshake(p, {Str8("peer"), Null(), Null(), UShort(255)})) return;
      if (!p.ReadUntil(0x11)) return;
      if (row.AnswerBegin) p.Send(BeginAnswer());
      for (int code; (code = p.ReadFrame()) >= 0;) {
        // An end answers only a session the peer has begun.
        if (code == 0x17 && row.AnswerBegin) p.Send(AmqpFrame(0x17, {}));
        if (code == 0x18) p.Send(AmqpFrame(0x18, {}));
      }
    });
    const TResult r = Cli({"receive", "--address", "q", "--host", "127.0.0.1", "--port",
                           std::to_string(peer.Port()), "--timeout", "700"});
    EXPECT_EQ(r.Status, 1);
    EXPECT_NE(r.LastLine().find(row.Last), std::string::npos) << r.Err;
    EXPECT_LT(r.Seconds, 6.0);
  }
}

}  // namespace

// A WebSocket server that breaks RFC 6455, or closes with a reason, on the
// open WebSocket: one #exception line naming what it sent, and the last line
// says it, quickly.
TEST(CliPeerText, WebSocketFaultsEndWithOneClearLine) {
  const auto frame = [](std::uint8_t aFirst, const std::string& aPayload) {
    TBytes f = {aFirst, static_cast<std::uint8_t>(aPayload.size())};
    f.insert(f.end(), aPayload.begin(), aPayload.end());
    return f;
  };
  const struct {
    const char* Name;
    TBytes Frames;  // sent once the client's SASL header has come
    const char* Line;
  } rows[] = {
      {"a text frame", frame(0x81, "hello"), "the server sent a text frame (frame header 81 05)"},
      {"a reserved opcode", frame(0x83, "abc"), "the unknown opcode 3"},
      {"a close with a reason", frame(0x88, std::string("\x03\xf3", 2) + "overloaded"),
       "The server closed the WebSocket connection: 1011 internal error \"overloaded\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    TPeer peer([&](TPeer& p) {
      std::string request;
      TBytes byte;
      while (request.find("\r\n\r\n") == std::string::npos && p.Read(1, byte))
        request += static_cast<char>(byte[0]);
      const std::size_t at = request.find("Sec-WebSocket-Key: ");
      if (at == std::string::npos) return;
      const std::string key = request.substr(at + 19, request.find("\r\n", at) - at - 19);
      const std::string answer =
          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Accept: " +
          zeq::WSAcceptFor(key) + "\r\nSec-WebSocket-Protocol: AMQPWSB10\r\n\r\n";
      p.Send(TBytes(answer.begin(), answer.end()));
      TBytes header;
      if (!p.Read(2 + 4 + 8, header)) return;  // the client's first binary frame: the SASL header
      p.Send(row.Frames);
      TBytes rest;
      p.Read(64, rest);  // until the client closes
    });
    const auto start = std::chrono::steady_clock::now();
    const TResult r =
        Cli({"send", "--address", "q", "--url", "ws://127.0.0.1:" + std::to_string(peer.Port()) + "/"});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(r.Status, 1) << r.Err;
    int exceptions = 0;
    for (const auto& l : r.ErrLines()) exceptions += l.rfind("#exception", 0) == 0;
    EXPECT_EQ(exceptions, 1) << r.Err;
    const std::string last = r.ErrLines().empty() ? "" : r.ErrLines().back();
    EXPECT_EQ(last.rfind("amqp1-cli: ", 0), 0u) << r.Err;
    EXPECT_NE(last.find(row.Line), std::string::npos) << r.Err;
  }
}

// ---------------------------------------------------------------------------
// The command line: every form of an option, and each refusal with its reason
// before anything is sent.

TEST(CliOptions, RefusalsNameTheOptionAndWhy) {
  const struct {
    const char* Name;
    std::vector<std::string> Args;
    const char* Reason;
  } rows[] = {
      {"misspelt option", {"send", "--adress", "q"}, "unknown option --adress; did you mean --address?"},
      {"misspelt with =", {"send", "-a", "q", "--cuont=3"}, "unknown option --cuont; did you mean --count?"},
      {"nothing close", {"receive", "-a", "q", "--password", "x"}, "unknown option '--password' for receive"},
      {"another command's option",
       {"receive", "-a", "q", "--text", "x"},
       "unknown option '--text' for receive"},
      {"misspelt command", {"sned", "-a", "q"}, "unknown command 'sned'; did you mean send?"},
      {"a stray word", {"send", "-a", "q", "extra"}, "unexpected argument 'extra' for send"},
      {"no value", {"send", "-a", "q", "--count"}, "--count needs a value"},
      {"no value, short", {"send", "-a"}, "--address needs a value"},
      {"not a number", {"send", "-a", "q", "--count=x"}, "invalid value for --count: 'x'"},
      {"negative, short", {"send", "-a", "q", "-c", "-1"}, "invalid value for --count: '-1'"},
      {"receive of none", {"receive", "-a", "q", "-c", "0"}, "invalid value for --count: '0'"},
      {"port out of range", {"send", "-a", "q", "-p", "70000"}, "invalid value for --port"},
      {"time-out of 0", {"send", "-a", "q", "--timeout=0"}, "invalid value for --timeout: '0'"},
      {"bad settle mode", {"send", "-a", "q", "--settle=some"}, "--settle takes unsettled, settled or mixed"},
      {"bad format", {"receive", "-a", "q", "-f", "xml"}, "--format takes text, json or raw"},
      {"rate of 0", {"send", "-a", "q", "--rate", "0"}, "invalid value for --rate: '0'"},
      {"rate not a number", {"send", "-a", "q", "--rate=fast"}, "invalid value for --rate: 'fast'"},
      {"report period",
       {"send", "-a", "q", "--report-every", "-2"},
       "invalid value for --report-every: '-2'"},
      {"stdin and text",
       {"send", "-a", "q", "--stdin", "--text", "x"},
       "--stdin and --text exclude each other"},
      {"stdin and from",
       {"send", "-a", "q", "--stdin", "--from", "-"},
       "--stdin and --from exclude each other"},
      {"quiet and verbose", {"send", "-a", "q", "-q", "-v"}, "-q and -v exclude each other"},
      {"offset word", {"receive", "-a", "q", "--offset", "start"}, "--offset takes first, last, next"},
      {"offset time",
       {"browse", "-a", "q", "--offset=2026-13-01T00:00:00Z"},
       "--offset takes first, last, next"},
      {"offset on send", {"send", "-a", "q", "--offset", "first"}, "unknown option '--offset' for send"},
      {"no address", {"send", "-c", "2"}, "--address is required"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    const TResult r = Cli(row.Args);
    EXPECT_EQ(r.Status, 2) << r.Err;
    const auto lines = r.ErrLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().rfind(std::string("amqp1-cli: ") + row.Reason, 0), 0u) << r.Err;
    EXPECT_EQ(r.Err.find("#"), std::string::npos) << "no connection is tried: " << r.Err;
    EXPECT_LT(r.Seconds, 2.0);
  }
}

// The attach of a receive or browse with --offset: the source's filter-set
// holds rabbitmq:stream-offset-spec, its value described by the same symbol
// (a string for first, last and next, a ulong offset, a timestamp); without
// --offset the source has no filter.
TEST(CliOptions, StreamOffsetIsTheSourcesFilter) {
  const std::string key = "rabbitmq:stream-offset-spec";
  const auto filter = [&](const TBytes& aValue) {
    const TBytes items = Cat({Sym8(key), {0x00}, Sym8(key), aValue});
    return Cat({{0xc1, static_cast<std::uint8_t>(items.size() + 1), 0x02}, items});
  };
  const auto be64 = [](std::uint64_t aValue) {
    TBytes b;
    for (int shift = 56; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(aValue >> shift));
    return b;
  };
  const struct {
    const char* Name;
    std::vector<std::string> Args;
    TBytes Filter;  // empty: none
  } rows[] = {
      {"first", {"receive", "--offset", "first"}, filter(Str8("first"))},
      {"last, browsing", {"browse", "--offset=last"}, filter(Str8("last"))},
      {"next", {"receive", "--offset", "next"}, filter(Str8("next"))},
      {"offset 0", {"receive", "--offset", "0"}, filter({0x44})},
      {"small offset", {"receive", "--offset", "42"}, filter({0x53, 42})},
      {"large offset",
       {"receive", "--offset", "18446744073709551615"},
       filter(Cat({{0x80}, be64(UINT64_MAX)}))},
      {"time in UTC",
       {"receive", "--offset", "2026-12-18T09:30:00.250Z"},
       filter(Cat({{0x83}, be64(1797586200250)}))},
      {"time at an offset",
       {"receive", "--offset", "2026-12-18T10:30:00+01:00"},
       filter(Cat({{0x83}, be64(1797586200000)}))},
      {"no offset", {"receive"}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    std::promise<TBytes> attach;
    TPeer peer([&](TPeer& p) {
      if (!Handshake(p, {Str8("peer"), Null(), Null(), UShort(255)})) return;
      if (!p.ReadUntil(0x11)) return;
      p.Send(BeginAnswer());
      if (!p.ReadUntil(0x12)) return;
      attach.set_value(p.LastBody());
      p.Close();
    });
    std::vector<std::string> args = row.Args;
    args.insert(args.end(),
                {"-a", "stream-q", "-H", "127.0.0.1", "-p", std::to_string(peer.Port()), "-t", "2000"});
    const TResult r = Cli(args);
    EXPECT_EQ(r.Status, 1) << r.Err;  // the peer ends the connection after the attach
    auto got = attach.get_future();
    ASSERT_EQ(got.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    const TBytes body = got.get();
    const auto at = [&](const TBytes& aPart) {
      return std::search(body.begin(), body.end(), aPart.begin(), aPart.end()) != body.end();
    };
    EXPECT_TRUE(at(Str8("stream-q"))) << HexOf(body);
    if (row.Filter.empty())
      EXPECT_FALSE(at(Text("rabbitmq:"))) << HexOf(body);
    else
      EXPECT_TRUE(at(row.Filter)) << "wanted " << HexOf(row.Filter) << " in " << HexOf(body);
    EXPECT_LT(r.Seconds, 2.0);
  }
}

// The manual page's option sections are what the program prints for
// --man-options (cmake --build <dir> --target amqp1-cli-man rewrites them).
TEST(CliOptions, TheManualPageListsTheProgramsOptions) {
  std::ifstream in(std::string(ZEQ_SOURCE_DIR) + "/packaging/amqp1-cli.1");
  ASSERT_TRUE(in);
  std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string begin =
      ".\\\" Generated by amqp1-cli --man-options: edit the option texts in app/cli, not here.\n";
  const std::string end = ".\\\" End of the generated option sections.\n";
  const std::size_t from = page.find(begin), to = page.find(end);
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  const TResult r = Cli({"--man-options"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(page.substr(from + begin.size(), to - from - begin.size()), r.Out)
      << "the page is stale: build the target amqp1-cli-man";
  for (const char* option :
       {"\\-\\-stdin", "\\-\\-rate", "\\-\\-offset", "\\-q, \\-\\-quiet", "\\-a, \\-\\-address"})
    EXPECT_NE(r.Out.find(option), std::string::npos) << option;
}
