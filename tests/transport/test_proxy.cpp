// Tunnels: tinyproxy (HTTP CONNECT with Basic authentication), microsocks
// (SOCKS 5 with user name and password) and the tests' SOCKS 4/4a server, to
// the echo server and with TLS through each (fixtures transport_proxies and
// transport_tls); and proxies that answer badly, scripted in the test process.
#include <future>

#include "websocket_test_util.h"

using namespace zeq;
using namespace zeqtest;

namespace {

// A key missing from the map makes at() throw, and a value that does not start with a number makes
// stoi throw, so an incomplete peer environment ends the test with an exception instead of a
// connect to port 0.
int Port(const std::map<std::string, std::string>& aEnv, const char* aKey) {
  return std::stoi(aEnv.at(aKey));
}

// Sets the proxy side only; the target host and port stay as RawRoad, WSRoad or SetURL left them.
// Call it before SetActive(true), since the proxy is used while connecting.
void ViaProxy(TzeqWebSocketClient& aClient, TwsProxyType aType, int aProxyPort, const std::string& aUser,
              const std::string& aPassword) {
  aClient.Proxy().SetEnabled(true);
  aClient.Proxy().SetProxyType(aType);
  aClient.Proxy().SetHost("127.0.0.1");
  aClient.Proxy().SetPort(aProxyPort);
  aClient.Proxy().SetUsername(aUser);
  aClient.Proxy().SetPassword(aPassword);
}

// The three key fields are names to look up in the environment map, not values. passwordKey is
// null for the SOCKS 4 rows, because that protocol sends a user id and no password; test it before
// calling env.at, as a std::string must not be built from a null pointer.
struct Tunnel {
  const char* name;
  TwsProxyType type;
  const char* portKey;
  const char* userKey;
  const char* passwordKey;
};

// SOCKS 4 carries an address; the HTTP proxy and SOCKS 4a resolve the name
// the tunnel asks for (trying each of its addresses); microsocks is given the
// address, so that the test does not depend on the order of "localhost".
const char* TargetHost(TwsProxyType aType) {
  return aType == pxyHTTP || aType == pxySocks4A ? "localhost" : "127.0.0.1";
}

// Each row runs through all three tunnel tests below. The two SOCKS 4 rows share one server and
// one user id; they differ in the type, and through TargetHost in whether an address or a name is
// asked for.
const Tunnel kTunnels[] = {
    {"HTTP CONNECT", pxyHTTP, "HTTP_PROXY", "HTTP_PROXY_USER", "HTTP_PROXY_PASSWORD"},
    {"SOCKS5", pxySocks5, "SOCKS5_PROXY", "SOCKS5_USER", "SOCKS5_PASSWORD"},
    {"SOCKS4", pxySocks4, "SOCKS4_PROXY", "SOCKS4_USERID", nullptr},
    {"SOCKS4a", pxySocks4A, "SOCKS4_PROXY", "SOCKS4_USERID", nullptr},
};

}  // namespace

TEST(TransportProxy, PlainTCPThroughEachTunnel) {
  ZEQ_REQUIRE_PEERS(env, "proxies.env");
  for (const Tunnel& t : kTunnels) {
    SCOPED_TRACE(t.name);
    Recorder r;
    TzeqWebSocketClient client;
    RawRoad(client, TargetHost(t.type), Port(env, "ECHO"));
    ViaProxy(client, t.type, Port(env, t.portKey), env.at(t.userKey),
             t.passwordKey ? env.at(t.passwordKey) : "");
    Record(client, r);
    client.SetActive(true);
    // ASSERT_TRUE returns from the test function, so a tunnel that cannot connect also ends the
    // run for the rows after it.
    ASSERT_TRUE(client.Active()) << r.First("exception");
    client.WriteData(std::string("through the tunnel"));
    // 18 is the length of "through the tunnel". The echo may arrive in several reads, so the wait
    // goes by bytes and not by events.
    ASSERT_TRUE(r.WaitText(18)) << r.Text();
    EXPECT_EQ(r.Text(), "through the tunnel");
    EXPECT_EQ(r.Events().front(), "connect");
    client.SetActive(false);
    // The read thread may raise it on its way out, just after the call returns.
    EXPECT_TRUE(r.WaitCount("disconnect", 1));
    EXPECT_EQ(r.Count("disconnect"), 1);
  }
}

// The WebSocket road sits above the tunnel: the upgrade, then masked binary
// messages both ways, to a WebSocket server scripted in the test process.
TEST(TransportProxy, WebSocketThroughEachTunnel) {
  ZEQ_REQUIRE_PEERS(env, "proxies.env");
  for (const Tunnel& t : kTunnels) {
    SCOPED_TRACE(t.name);
    // Carries the upgrade request from the server's thread to the test. It is declared before the
    // server, so it is destroyed after it, and the script's reference stays valid. set_value
    // throws when called twice, so the script counts on a single connection.
    std::promise<std::string> request;
    TestServer server([&](TestSocket& s) {
      request.set_value(Answer(s));
      // Opcode 2 is a binary message. After a failed read or with another opcode no echo is sent,
      // and the wait for text below fails.
      const ClientFrame f = ReadClientFrame(s, 5s);
      if (f.ok && f.opcode == 2) s.Write(Frame(2, "echo: " + f.payload));
      AnswerClose(s);
    });
    Recorder r;
    TzeqWebSocketClient client;
    WSRoad(client, server.Port());
    // The host in the URL is the one the proxy is asked for, so it has to suit the proxy type; the
    // Host header checked below must show the same host and port.
    client.SetURL("ws://" + std::string(TargetHost(t.type)) + ":" + std::to_string(server.Port()) + "/amqp");
    ViaProxy(client, t.type, Port(env, t.portKey), env.at(t.userKey),
             t.passwordKey ? env.at(t.passwordKey) : "");
    Record(client, r);
    client.SetActive(true);
    ASSERT_TRUE(client.Active()) << r.First("exception");
    client.WriteData(std::string("through the tunnel"));
    // 24 bytes are the 6 of "echo: " and the 18 of the message.
    ASSERT_TRUE(r.WaitText(24)) << r.Text();
    EXPECT_EQ(r.Text(), "echo: through the tunnel");
    auto f = request.get_future();
    // Bounds the wait, as get() alone would block for good if the script never stored the request.
    ASSERT_EQ(f.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(HeaderValue(f.get(), "Host"),
              std::string(TargetHost(t.type)) + ":" + std::to_string(server.Port()));
    client.SetActive(false);
    EXPECT_TRUE(r.WaitCount("disconnect", 1));
    EXPECT_EQ(r.Count("exception"), 0) << r.First("exception");
  }
}

TEST(TransportProxy, TLSThroughEachTunnelChecksTheRealHost) {
  ZEQ_REQUIRE_PEERS(env, "proxies.env");
  ZEQ_REQUIRE_PEERS(tls, "tls.env");
  for (const Tunnel& t : kTunnels) {
    SCOPED_TRACE(t.name);
    Recorder r;
    TzeqWebSocketClient client;
    RawRoad(client, TargetHost(t.type), Port(tls, "TLS_ANY"));
    client.SetTLS(true);
    // Verification stays at its default, which is on, so the handshake needs this CA file to
    // accept the peer's certificate.
    client.TLSOptions().SetRootCertFile(tls.at("CA_FILE"));
    ViaProxy(client, t.type, Port(env, t.portKey), env.at(t.userKey),
             t.passwordKey ? env.at(t.passwordKey) : "");
    Record(client, r);
    client.SetActive(true);
    ASSERT_TRUE(client.Active()) << r.First("exception");
    client.WriteData(std::string("secure\n"));
    // 7 counts the newline: the peer reverses the line and keeps its end in place, so "secure\n"
    // comes back as "eruces\n".
    ASSERT_TRUE(r.WaitText(7)) << r.Text();
    EXPECT_EQ(r.Text(), "eruces\n");
    client.SetActive(false);
  }
  // The name checked is the peer's, not the proxy's: a certificate for another
  // name fails although the proxy itself is reached by address.
  Recorder r;
  TzeqWebSocketClient client;
  RawRoad(client, "127.0.0.1", Port(tls, "TLS_WRONG"));
  client.SetTLS(true);
  client.TLSOptions().SetRootCertFile(tls.at("CA_FILE"));
  ViaProxy(client, pxySocks5, Port(env, "SOCKS5_PROXY"), env.at("SOCKS5_USER"), env.at("SOCKS5_PASSWORD"));
  Record(client, r);
  client.SetActive(true);
  EXPECT_FALSE(client.Active());
  // The target is an IP address, so OpenSSL reports an address mismatch and not a hostname
  // mismatch. The text is searched for, since the message holds more than these words.
  EXPECT_NE(r.First("exception nil: ").find("address mismatch"), std::string::npos) << r.First("exception");
}

TEST(TransportProxy, RefusedCredentialsFailWithTheProxysAnswer) {
  ZEQ_REQUIRE_PEERS(env, "proxies.env");
  struct Case {
    const char* name;
    TwsProxyType type;
    const char* portKey;
    // Strings and not pointers, because some rows copy their user name from the environment map
    // while others use literals.
    std::string user, password;
    const char* failure;
  } cases[] = {
      {"HTTP without credentials", pxyHTTP, "HTTP_PROXY", "", "",
       "HTTP/1.0 407 Proxy Authentication Required"},
      {"HTTP wrong password", pxyHTTP, "HTTP_PROXY", env.at("HTTP_PROXY_USER"), "wrong",
       "HTTP/1.0 401 Unauthorized"},
      {"SOCKS5 without credentials", pxySocks5, "SOCKS5_PROXY", "", "",
       "SOCKS5 proxy accepts none of the offered authentication methods."},
      {"SOCKS5 wrong password", pxySocks5, "SOCKS5_PROXY", env.at("SOCKS5_USER"), "wrong",
       "SOCKS5 proxy rejected the user name or password."},
      {"SOCKS4 wrong user id", pxySocks4, "SOCKS4_PROXY", "nobody", "",
       "SOCKS4 proxy rejected the request or it failed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    TzeqWebSocketClient client;
    RawRoad(client, "127.0.0.1", Port(env, "ECHO"));
    ViaProxy(client, c.type, Port(env, c.portKey), c.user, c.password);
    Record(client, r);
    // A refused proxy login must reach the caller through OnException alone: SetActive returns
    // normally, the client is inactive, and exactly one exception is recorded.
    EXPECT_NO_THROW(client.SetActive(true));
    EXPECT_FALSE(client.Active());
    EXPECT_EQ(r.Count("exception"), 1);
    EXPECT_EQ(r.First("exception"), std::string("exception nil: ") + c.failure);
  }
}

TEST(TransportProxy, BadProxyAnswersFailTheConnectCleanlyWithinTheTimeout) {
  using Script = std::function<void(TestSocket&)>;
  // Reads up to the blank line that ends the request head. Closing a socket that still holds
  // unread data can reset the connection, and the client might then lose the scripted answer.
  auto httpRequest = [](TestSocket& s) {
    return s.ReadUntil([](const std::string& d) { return d.find("\r\n\r\n") != std::string::npos; });
  };
  // Builds a script that sends aBytes at once. With aClose the client meets the end of the stream
  // right after them; without it the connection stays open, so the client has to judge by the
  // bytes alone. Both arguments are captured by value because the script outlives this call.
  auto reply = [](std::string aBytes, bool aClose) {
    return [aBytes, aClose](TestSocket& s) {
      s.Write(aBytes);
      if (aClose) {
        s.Close();
      } else {
        s.WaitStop();
      }
    };
  };
  struct Case {
    const char* name;
    TwsProxyType type;
    Script script;
    const char* failure;
  };
  // The explicit length keeps the zero byte; built from the bare literal the string would end
  // after \x05. The two bytes are version 5 and method 0, no authentication.
  const std::string socks5Ok("\x05\x00", 2);
  // Many scripts capture httpRequest, reply and socks5Ok by reference, so those must be declared
  // before this table and live as long as it does.
  const Case cases[] = {
      {"HTTP garbage status line", pxyHTTP,
       [&](TestSocket& s) {
         httpRequest(s);
         // The expected failure quotes just "garba", five characters, the length of "HTTP/"; the
         // next row has that prefix and is quoted as a whole line.
         reply("garbage\r\n\r\n", true)(s);
       },
       "HTTP proxy sent an invalid status line: \"garba\"."},
      {"HTTP malformed status code", pxyHTTP,
       [&](TestSocket& s) {
         httpRequest(s);
         reply("HTTP/1.1 2x0 OK\r\n\r\n", true)(s);
       },
       "HTTP proxy sent an invalid status line: \"HTTP/1.1 2x0 OK\"."},
      {"HTTP closes in the middle of its answer", pxyHTTP,
       [&](TestSocket& s) {
         httpRequest(s);
         // The code 200 is already readable here, yet a status line cut off before its end must
         // not count as success.
         reply("HTTP/1.0 200 Conn", true)(s);
       },
       "HTTP proxy closed the connection in the middle of its answer: \"HTTP/1.0 200 Conn\"."},
      {"HTTP closes without an answer", pxyHTTP,
       [&](TestSocket& s) {
         httpRequest(s);
         s.Close();
       },
       "HTTP proxy closed the connection without an answer."},
      {"HTTP refuses", pxyHTTP,
       [&](TestSocket& s) {
         httpRequest(s);
         // The connection stays open after the refusal, so the client must fail on the answer
         // itself and not on a close.
         reply("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", false)(s);
       },
       "HTTP/1.1 403 Forbidden"},
      {"HTTP never answers", pxyHTTP, [&](TestSocket& s) { s.WaitStop(); }, "Connect timed out."},
      {"SOCKS5 wrong version", pxySocks5, reply(std::string("\x04\x00", 2), false),
       "SOCKS5 proxy sent an invalid reply (version 4)."},
      {"SOCKS5 short reply", pxySocks5, reply("\x05", true),
       "SOCKS5 proxy closed the connection before its reply was complete."},
      {"SOCKS5 refuses the connection", pxySocks5,
       [&](TestSocket& s) {
         std::string greeting, request;
         // With no user name or password the greeting is three bytes: version, a count of one, and
         // method 0.
         s.ReadExact(3, greeting);
         s.Write(socks5Ok);
         // A request with an IPv4 address takes 4 + 4 + 2 = 10 bytes; one naming "localhost" takes
         // 4 + 1 + 9 + 2 = 16 and passes this test too.
         s.ReadUntil([](const std::string& d) { return d.size() >= 10; });
         // Version 5, reply code 5 (connection refused), a reserved byte, address type 1, then
         // four address and two port bytes.
         reply(std::string("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10), false)(s);
       },
       "SOCKS5 proxy refused the connection: connection refused (5)."},
      {"SOCKS5 unknown address type", pxySocks5,
       [&](TestSocket& s) {
         std::string greeting;
         s.ReadExact(3, greeting);
         s.Write(socks5Ok);
         s.ReadUntil([](const std::string& d) { return d.size() >= 10; });
         // Success, but with an address type that SOCKS 5 does not define. The length of the
         // address is then unknown, so the client must give up here instead of waiting for more
         // bytes.
         reply(std::string("\x05\x00\x00\x09", 4), false)(s);
       },
       "SOCKS5 proxy sent an invalid reply (address type 9)."},
      {"SOCKS5 never answers", pxySocks5, [&](TestSocket& s) { s.WaitStop(); }, "Connect timed out."},
      {"SOCKS4 wrong version", pxySocks4, reply(std::string("\x05\x5a\x00\x00\x00\x00\x00\x00", 8), false),
       "SOCKS4 proxy sent an invalid reply (version 5)."},
      {"SOCKS4 short reply", pxySocks4, reply(std::string("\x00\x5a\x00", 3), true),
       "SOCKS4 proxy closed the connection before its reply was complete."},
      {"SOCKS4a rejects", pxySocks4A, reply(std::string("\x00\x5b\x00\x00\x00\x00\x00\x00", 8), false),
       "SOCKS4a proxy rejected the request or it failed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer proxy(c.script);
    Recorder r;
    TzeqWebSocketClient client;
    // Nothing has to listen on port 5672, because the scripted proxies never open the target.
    RawRoad(client, "localhost", 5672);
    // The rows whose proxy never answers end only through this time-out; the default of 0 would
    // not give them the 500 ms limit.
    client.SetConnectTimeout(500);
    ViaProxy(client, c.type, proxy.Port(), "", "");
    Record(client, r);
    const auto start = Clock::now();
    EXPECT_NO_THROW(client.SetActive(true));
    EXPECT_LT(Clock::now() - start, 5s);  // bounded by the connect time-out, never hanging
    EXPECT_FALSE(client.Active());
    EXPECT_EQ(r.Count("exception"), 1);
    EXPECT_EQ(r.First("exception"), std::string("exception nil: ") + c.failure);
    EXPECT_EQ(r.Count("connect"), 0);
  }
}
