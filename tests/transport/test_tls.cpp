// TLS over OpenSSL against openssl s_server peers (fixture transport_tls):
// versions, verification of the chain and the host name, client certificates
// with an encrypted key, handler events, and reads and writes at the same time.
#include <openssl/ssl.h>

#include "transport_test_util.h"

using namespace zeq;
using namespace zeqtest;

namespace {

// s_server -rev answers each line with the line reversed.
std::string Reversed(std::string aLine) {
  // The line goes in without its newline, because the server reverses the text and still ends its
  // answer with the newline: "hello tls\n" comes back as "slt olleh\n". aLine is a copy, so the
  // caller's string keeps its order.
  std::reverse(aLine.begin(), aLine.end());
  return aLine;
}

// Gives the client a working TLS setup against the test CA. The tests call it first and then
// replace single settings (host, version, root file, password), so it has to run before those
// changes and before SetActive(true).
void TLSClient(TzeqWebSocketClient& aClient, int aPort, const std::map<std::string, std::string>& aEnv) {
  RawRoad(aClient, "localhost", aPort);
  aClient.SetTLS(true);
  // at() throws when the fixture gave no CA_FILE, so a broken fixture shows up here and not as a
  // puzzling verification error.
  aClient.TLSOptions().SetRootCertFile(aEnv.at("CA_FILE"));
}

// Connects, sends one line and expects it back reversed.
void ExpectRoundTrip(TzeqWebSocketClient& aClient, Recorder& aRecorder) {
  // SetActive(true) reports a failed connect through the exception event, so Active() has to be
  // asked afterwards. A failing ASSERT leaves only this helper; the calling test then goes on with
  // its next line.
  aClient.SetActive(true);
  ASSERT_TRUE(aClient.Active()) << aRecorder.First("exception");
  aClient.WriteData(std::string("hello tls\n"));
  // WaitText counts bytes: 9 for "hello tls" and 1 for the newline. The newline has to be sent,
  // since the server answers line by line.
  ASSERT_TRUE(aRecorder.WaitText(10)) << aRecorder.Text();
  EXPECT_EQ(aRecorder.Text(), Reversed("hello tls") + "\n");
}

// The server names in the case tables are also the keys of their ports in the environment map. A
// missing key or a value that is no number throws and ends the test.
int Port(const std::map<std::string, std::string>& aEnv, const char* aKey) {
  return std::stoi(aEnv.at(aKey));
}

}  // namespace

// Each row pairs a server with the client's version setting. With tlsUndefined the handshake
// settles the version, so TLS_ANY gives 1.3 and TLS_12 gives 1.2; where both sides are pinned to
// different versions, no session may come up.
TEST(TransportTLS, VersionsAndPinnedVersionsRefusingEachOther) {
  ZEQ_REQUIRE_PEERS(env, "tls.env");
  struct Case {
    const char* server;
    TwsTLSVersions version;
    int negotiated;  // 0: the connect fails
  } cases[] = {
      {"TLS_ANY", tlsUndefined, TLS1_3_VERSION},
      {"TLS_12", tlsUndefined, TLS1_2_VERSION},
      {"TLS_13", tlsUndefined, TLS1_3_VERSION},
      {"TLS_ANY", tls1_2, TLS1_2_VERSION},
      {"TLS_12", tls1_2, TLS1_2_VERSION},
      {"TLS_13", tls1_3, TLS1_3_VERSION},
      {"TLS_12", tls1_3, 0},
      {"TLS_13", tls1_2, 0},
  };
  for (const Case& c : cases) {
    // The rows share the same checks, so the trace is what tells which row a failure belongs to.
    SCOPED_TRACE(testing::Message() << c.server << " version " << int(c.version));
    // Locals are destroyed in reverse order, so the recorder, declared first, outlives the client
    // whose events are recorded into it. The other tests keep this order too.
    Recorder r;
    TzeqWebSocketClient client;
    TLSClient(client, Port(env, c.server), env);
    client.TLSOptions().SetVersion(c.version);
    Record(client, r);
    if (c.negotiated == 0) {
      // A refused version must neither throw out of SetActive nor be reported twice: it is one
      // exception event, recorded with "nil" because there is no connection yet.
      EXPECT_NO_THROW(client.SetActive(true));
      EXPECT_FALSE(client.Active());
      EXPECT_EQ(r.Count("exception nil: TLS handshake with localhost failed"), 1) << r.First("exception");
      continue;
    }
    ExpectRoundTrip(client, r);
    // The version is read from the live session, so this check has to come before the deactivation
    // below. It proves what was really agreed, not just what was asked for.
    EXPECT_EQ(SSL_version(client.TCPClient()->SSLSession()), c.negotiated);
    client.SetActive(false);
    // The read thread may raise it on its way out, just after the call returns.
    EXPECT_TRUE(r.WaitCount("disconnect", 1));
    // The wait above is satisfied by one event or more; this count also excludes a second one
    // raised by then.
    EXPECT_EQ(r.Count("disconnect"), 1);
  }
}

// The rows vary the server's certificate, the host name asked for, the trusted roots and the
// verification switch. Those that must fail also name the reason expected from OpenSSL, so a
// refusal for some other cause does not pass.
TEST(TransportTLS, VerificationOfTheChainAndTheHostName) {
  ZEQ_REQUIRE_PEERS(env, "tls.env");
  struct Case {
    const char* name;
    const char* server;
    const char* host;
    bool rootCert;  // RootCertFile = the test CA (else the system's roots)
    bool verify;
    const char* failure;  // nullptr: the connect succeeds
  } cases[] = {
      {"trusted by RootCertFile", "TLS_ANY", "localhost", true, true, nullptr},
      {"address in the certificate", "TLS_ANY", "127.0.0.1", true, true, nullptr},
      {"unknown CA", "TLS_UNKNOWN", "localhost", true, true, "unable to get local issuer certificate"},
      {"system roots do not know the test CA", "TLS_ANY", "localhost", false, true,
       "unable to get local issuer certificate"},
      {"host name mismatch", "TLS_WRONG", "localhost", true, true, "hostname mismatch"},
      {"verification switched off", "TLS_UNKNOWN", "localhost", false, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    TzeqWebSocketClient client;
    TLSClient(client, Port(env, c.server), env);
    client.SetHost(c.host);
    // TLSClient has already set the test CA, so a row that must do without it has to take it away
    // again before connecting.
    if (!c.rootCert) client.TLSOptions().SetRootCertFile("");
    client.TLSOptions().SetVerifyCertificate(c.verify);
    Record(client, r);
    if (c.failure == nullptr) {
      ExpectRoundTrip(client, r);
      continue;
    }
    client.SetActive(true);
    EXPECT_FALSE(client.Active());
    // The recorded text needs both parts: the general "certificate verify failed" and the row's
    // own reason. For TLS_WRONG that is "hostname mismatch", which shows that the name and not the
    // chain was refused.
    const std::string error = r.First("exception nil: ");
    EXPECT_NE(error.find("certificate verify failed"), std::string::npos) << error;
    EXPECT_NE(error.find(c.failure), std::string::npos) << error;
    EXPECT_EQ(r.Count("exception"), 1);
  }
}

// Both rows overrule the library: a chain from an unknown CA is accepted and connects, and one the
// other tests verify without trouble is refused and does not. The outcome thus depends on the
// handler's answer alone.
TEST(TransportTLS, OnSSLVerifyPeerDecides) {
  ZEQ_REQUIRE_PEERS(env, "tls.env");
  struct Case {
    const char* server;
    bool accept;
    bool connects;
  } cases[] = {{"TLS_UNKNOWN", true, true}, {"TLS_ANY", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    Recorder r;
    TzeqWebSocketClient client;
    TLSClient(client, Port(env, c.server), env);
    // Filled by the handler during the handshake and read after SetActive(true) has returned.
    std::vector<int> depths;
    std::vector<bool> libraryVerdicts;
    client.OnSSLVerifyPeer = [&](TzeqComponent_Base* aSender, X509* aCertificate, bool AOk, int ADepth, int,
                                 bool& Accept) {
      EXPECT_EQ(aSender, &client);
      EXPECT_NE(aCertificate, nullptr);
      EXPECT_EQ(Accept, AOk);  // starts as the library's own verdict
      depths.push_back(ADepth);
      libraryVerdicts.push_back(AOk);
      // The same answer is given at each depth the handler is called for. With TLS_UNKNOWN an
      // acceptance at one depth only could leave a later complaint standing.
      Accept = c.accept;
    };
    Record(client, r);
    client.SetActive(true);
    EXPECT_EQ(client.Active(), c.connects) << r.First("exception");
    // Proves that the handler was called at all, and has to stop the test if it was not, because
    // front() on an empty vector is undefined.
    ASSERT_FALSE(depths.empty());
    if (std::string(c.server) == "TLS_UNKNOWN") {
      EXPECT_FALSE(libraryVerdicts.front());
    }
  }
}

// The expected texts tell two stages apart: a wrong password already fails while the private key
// is loaded, whereas a missing certificate fails in the handshake with a server that demands one.
TEST(TransportTLS, ClientCertificateWithAnEncryptedKey) {
  ZEQ_REQUIRE_PEERS(env, "tls.env");
  struct Case {
    const char* name;
    bool certificate;
    const char* password;
    const char* failure;
  } cases[] = {
      {"right password", true, "clientsecret", nullptr},
      {"wrong password", true, "wrong", "Could not load the private key"},
      {"no certificate", false, "", "TLS handshake with localhost failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    TzeqWebSocketClient client;
    TLSClient(client, Port(env, "TLS_CLIENT"), env);
    // Without a certificate the key file and the password are not set either, so the empty
    // password of the last row is never used.
    if (c.certificate) {
      client.TLSOptions().SetCertFile(env.at("CLIENT_CERT"));
      client.TLSOptions().SetKeyFile(env.at("CLIENT_KEY"));
      client.TLSOptions().SetPassword(c.password);
    }
    Record(client, r);
    if (c.failure == nullptr) {
      ExpectRoundTrip(client, r);
      continue;
    }
    client.SetActive(true);
    EXPECT_FALSE(client.Active());
    EXPECT_NE(r.First("exception nil: ").find(c.failure), std::string::npos) << r.First("exception");
  }
}

TEST(TransportTLS, HandlerEventsAndOptions) {
  ZEQ_REQUIRE_PEERS(env, "tls.env");
  // OnSSLAfterCreateHandler sees the handler made from TLSOptions.
  {
    Recorder r;
    TzeqWebSocketClient client;
    TLSClient(client, Port(env, "TLS_ANY"), env);
    // The curve list and the protocol are given values of their own here so that finding them
    // again in the handler proves they were carried over.
    client.TLSOptions().OpenSSL_Options().SetCurveList("P-256:X25519");
    client.TLSOptions().SetALPNProtocols({"amqp"});
    // Set only by the event below, so a null pointer after the connect means that the event was
    // not raised.
    TzeqIdSSLIOHandlerSocketOpenSSL* created = nullptr;
    client.OnSSLAfterCreateHandler = [&](TzeqComponent_Base*, TwsSSLHandler aType,
                                         TzeqIdSSLIOHandlerSocketOpenSSL* aHandler) {
      EXPECT_EQ(aType, sslClient);
      created = aHandler;
    };
    Record(client, r);
    ExpectRoundTrip(client, r);
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(created, client.SSLHandler());
    // No version was set in this block, so TLS 1.2 is the lower bound a handler gets by default.
    EXPECT_EQ(created->MinVersion(), TLS1_2_VERSION);
    EXPECT_EQ(created->CurveList(), "P-256:X25519");
    EXPECT_EQ(created->ALPNProtocols(), std::vector<std::string>{"amqp"});
  }
  // A handler supplied by OnSSLGetHandler is used unchanged; TLSOptions are not applied.
  {
    Recorder r;
    TzeqWebSocketClient client;
    TLSClient(client, Port(env, "TLS_UNKNOWN"), env);
    // The client only borrows this handler through the pointer assigned below. It is declared
    // after the client and is therefore destroyed first, which is why the block ends with a
    // deactivation.
    TzeqIdSSLIOHandlerSocketOpenSSL own;
    own.SetVerifyPeer(false);
    bool afterCreate = false;
    // The handler argument is a reference to a pointer, so the assignment is what hands the client
    // this object in place of one it would make.
    client.OnSSLGetHandler = [&](TzeqComponent_Base*, TwsSSLHandler,
                                 TzeqIdSSLIOHandlerSocketOpenSSL*& aHandler) { aHandler = &own; };
    client.OnSSLAfterCreateHandler = [&](TzeqComponent_Base*, TwsSSLHandler,
                                         TzeqIdSSLIOHandlerSocketOpenSSL*) { afterCreate = true; };
    Record(client, r);
    ExpectRoundTrip(client, r);  // TLSOptions would have verified (and refused) the unknown CA
    // The after-create event belongs to handlers the client makes itself, so it must stay silent
    // for a supplied one.
    EXPECT_FALSE(afterCreate);
    EXPECT_EQ(client.SSLHandler(), &own);
    // Ends the connection while own still exists; left to the client's destructor, it would come
    // after own is gone.
    client.SetActive(false);
  }
  // Options that cannot work fail the connect with a clear message.
  struct Bad {
    const char* name;
    // Spoils one option of an otherwise working setup, so the failure can only come from that
    // option.
    std::function<void(TzeqWSTLS_Options&)> set;
    const char* failure;
  } bad[] = {
      {"SChannel", [](TzeqWSTLS_Options& o) { o.SetIOHandler(iohSChannel); }, "SChannel"},
      {"curve list", [](TzeqWSTLS_Options& o) { o.OpenSSL_Options().SetCurveList("no-such-curve"); },
       "Could not set the curve list"},
      {"missing root file", [](TzeqWSTLS_Options& o) { o.SetRootCertFile("/nonexistent/ca.pem"); },
       "Could not load the trusted root certificates"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    Recorder r;
    TzeqWebSocketClient client;
    TLSClient(client, Port(env, "TLS_ANY"), env);
    b.set(client.TLSOptions());
    Record(client, r);
    client.SetActive(true);
    EXPECT_FALSE(client.Active());
    EXPECT_NE(r.First("exception nil: ").find(b.failure), std::string::npos) << r.First("exception");
  }
}

// Each line consists of one letter, so it reads the same after the server has reversed it, and a
// foreign letter inside a line reveals that two writes were mixed. The order of the lines between
// writers is left open.
TEST(TransportTLS, ReadsAndWritesFromSeveralThreadsAtOnce) {
  ZEQ_REQUIRE_PEERS(env, "tls.env");
  constexpr int kWriters = 3, kLines = 150, kLineSize = 300;
  Recorder r;
  TzeqWebSocketClient client;
  TLSClient(client, Port(env, "TLS_ANY"), env);
  Record(client, r);
  client.SetActive(true);
  ASSERT_TRUE(client.Active()) << r.First("exception");
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // w is captured by value because the loop changes it while the threads run; a reference would
    // give wrong letters and dangle after the loop.
    writers.emplace_back([&, w] {
      const std::string line = std::string(kLineSize, static_cast<char>('a' + w)) + "\n";
      for (int i = 0; i < kLines; ++i) client.WriteData(line);
    });
  }
  for (auto& t : writers) t.join();
  // The 1 is the newline of each line: 3 * 150 * 301 = 135450 bytes. The answers arrive while the
  // writers are still sending, so reads and writes overlap on one session.
  const std::size_t total = std::size_t(kWriters) * kLines * (kLineSize + 1);
  ASSERT_TRUE(r.WaitText(total, 30s)) << r.Text().size();
  const std::string text = r.Text();
  int perWriter[kWriters] = {};
  // All lines have the same length, so each step of 301 lands on the start of a line as long as no
  // byte was lost or added.
  for (std::size_t at = 0; at < text.size(); at += kLineSize + 1) {
    const std::string line = text.substr(at, kLineSize);
    ASSERT_EQ(line.find_first_not_of(line[0]), std::string::npos) << "a line was split at " << at;
    ASSERT_EQ(text[at + kLineSize], '\n');
    // The letter gives the writer back: 'b' - 'a' = 1 counts for the second thread.
    ++perWriter[line[0] - 'a'];
  }
  for (int n : perWriter) EXPECT_EQ(n, kLines);
  EXPECT_EQ(r.Count("error"), 0);
  EXPECT_EQ(r.Count("exception"), 0);
}

TEST(TransportTLS, PeerCloseOverTLSGivesOneDisconnect) {
  ZEQ_REQUIRE_PEERS(env, "tls.env");
  Recorder r;
  TzeqWebSocketClient client;
  TLSClient(client, Port(env, "TLS_ANY"), env);
  Record(client, r);
  // With this switched off, a close by the peer is reported as a disconnect alone, which is what
  // the exception count of 0 below relies on.
  client.Options().SetRaiseDisconnectExceptions(false);
  client.SetActive(true);
  ASSERT_TRUE(client.Active()) << r.First("exception");
  client.WriteData(std::string("CLOSE\n"));  // s_server ends the connection
  ASSERT_TRUE(r.WaitCount("disconnect", 1));
  // Leaves time for a wrong second disconnect to arrive; counting right after the wait would miss
  // it.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(r.Count("disconnect"), 1);
  EXPECT_EQ(r.Count("exception"), 0);
  EXPECT_FALSE(client.Active());
}
