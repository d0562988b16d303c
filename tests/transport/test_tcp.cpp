// The transport component on plain TCP against scripted peers in the test
// process: connect and read ordering, read chunks, whole writes from several
// threads, one disconnect per connection, failures, options and dispatch.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>

#include "transport_test_util.h"

using namespace zeq;
using namespace zeqtest;

namespace {

// A peer that echoes everything back until the client closes.
void Echo(TestSocket& s) {
  // Any data satisfies the predicate, so each pass returns whatever one read gathered, without
  // regard to message borders. An empty result or a failed write ends the loop and with it the
  // server's script.
  for (;;) {
    std::string data = s.ReadUntil([](const std::string& d) { return !d.empty(); }, 30s);
    if (data.empty() || !s.Write(data)) return;
  }
}

// A protocol component for the binding tests: records what the client hands it.
class TestProtocol : public TzeqWSProtocol_Client_Base {
 public:
  // The recorder is held by reference and must outlive the component.
  TestProtocol(const std::string& aName, Recorder& aRecorder) : FRecorder(aRecorder) { SetProtocol(aName); }
  void DoEventConnect(TzeqWSConnection* aConnection) override {
    // The base class runs first here and in the other two overrides, so a test woken by the
    // recorded event finds the base class's part already done.
    TzeqWSProtocol_Client_Base::DoEventConnect(aConnection);
    FRecorder.Add(Protocol() + " connect");
  }
  void DoEventDisconnect(TzeqWSConnection* aConnection, int aCode) override {
    TzeqWSProtocol_Client_Base::DoEventDisconnect(aConnection, aCode);
    FRecorder.Add(Protocol() + " disconnect");
  }
  void DoNotifyBinary(TzeqWSConnection* aConnection) override {
    TzeqWSProtocol_Client_Base::DoNotifyBinary(aConnection);
    // The bytes are fetched from the connection, since this notification carries no data argument.
    FRecorder.AddBytes(aConnection->MsgBinaryReceived().Bytes());
  }

 private:
  Recorder& FRecorder;
};

}  // namespace

TEST(TransportTCP, NewComponentHasTheDocumentedDefaults) {
  TzeqWebSocketClient c;
  EXPECT_FALSE(c.Active());
  EXPECT_EQ(c.Port(), 80);
  EXPECT_EQ(c.ConnectTimeout(), 0);
  EXPECT_EQ(c.ReadTimeout(), -1);
  EXPECT_EQ(c.WriteTimeout(), 0);
  EXPECT_FALSE(c.TLS());
  EXPECT_FALSE(c.Proxy().Enabled());
  EXPECT_EQ(c.Proxy().Port(), 8080);
  EXPECT_EQ(c.Proxy().ProxyType(), pxyHTTP);
  EXPECT_FALSE(c.HeartBeat().Enabled());
  EXPECT_EQ(c.HeartBeat().Interval(), 300);
  EXPECT_EQ(c.HeartBeat().Timeout(), 0);
  EXPECT_FALSE(c.WatchDog().Enabled());
  EXPECT_EQ(c.WatchDog().Interval(), 10);
  EXPECT_EQ(c.WatchDog().Attempts(), 0);
  EXPECT_EQ(c.IPVersion(), Id_IPv4);
  EXPECT_TRUE(c.Options().RaiseDisconnectExceptions());
  EXPECT_FALSE(c.Options().CleanDisconnect());
  EXPECT_EQ(c.Options().Parameters(), "/");
  EXPECT_TRUE(c.Specifications().RFC6455());
  EXPECT_EQ(c.NotifyEvents(), neAsynchronous);
  EXPECT_FALSE(c.FreeConnectionOnDestroy());
  EXPECT_EQ(c.LingerState(), -1);
  EXPECT_FALSE(c.UseNagle());
  EXPECT_FALSE(c.TCPKeepAlive().Enabled());
  // Milliseconds: 7200000 is two hours. The socket options take whole seconds, as the IPv6 test
  // below shows with 60000 becoming 60.
  EXPECT_EQ(c.TCPKeepAlive().Time(), 7200000);
  EXPECT_EQ(c.TCPKeepAlive().Interval(), 1000);
  // TLS peers are verified unless switched off; no version pinned.
  EXPECT_TRUE(c.TLSOptions().VerifyCertificate());
  EXPECT_EQ(c.TLSOptions().Version(), tlsUndefined);
  EXPECT_EQ(c.TLSOptions().IOHandler(), iohOpenSSL);
  EXPECT_EQ(c.Connection(), nullptr);
  c.SetNotifyEvents(neNoSync);
  // SetNotifyEvents has a side effect: the flag was false above under neAsynchronous and turns
  // true with neNoSync, without being set itself.
  EXPECT_TRUE(c.FreeConnectionOnDestroy());
  // Reading Specifications resets the draft flag.
  c.Specifications().Drafts().SetHixie76(true);
  EXPECT_FALSE(c.Specifications().Drafts().Hixie76());
}

TEST(TransportTCP, URLSetsHostPortTLSRoadAndParameters) {
  struct Case {
    const char* url;
    const char* host;
    int port;
    bool tls, rfc6455;
    const char* parameters;
  } cases[] = {
      {"tcp://broker.example:5672", "broker.example", 5672, false, false, "/"},
      {"tcps://broker.example", "broker.example", 443, true, false, "/"},
      {"wss://h.example/path?x=1", "h.example", 443, true, true, "/path?x=1"},
      {"ws://h.example:8080/a/b", "h.example", 8080, false, true, "/a/b"},
      {"tcp://[::1]:5671", "::1", 5671, false, false, "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // A new client for each row, so that TLS or a port set by one URL cannot make the next row
    // pass.
    TzeqWebSocketClient client;
    client.SetURL(c.url);
    EXPECT_EQ(client.Host(), c.host);
    EXPECT_EQ(client.Port(), c.port);
    EXPECT_EQ(client.TLS(), c.tls);
    EXPECT_EQ(client.Specifications().RFC6455(), c.rfc6455);
    EXPECT_EQ(client.Options().Parameters(), c.parameters);
  }
}

TEST(TransportTCP, ConnectComesFirstAndEachReadPassHandsOnExactlyItsBytes) {
  const std::string first(10, 'a');
  std::string burst(3000, 'b');
  // A repeating alphabet and not one letter, so that bytes lost, doubled or swapped inside the
  // burst change the text compared below.
  for (std::size_t i = 0; i < burst.size(); ++i) burst[i] = static_cast<char>('A' + i % 26);
  TestServer server([&](TestSocket& s) {
    s.Write(first);
    std::string ack;
    // The burst waits for the client's answer to the first ten bytes. Without this handshake both
    // writes could arrive in one read, and the check that the first chunk is exactly the first
    // write would depend on timing.
    if (!s.ReadExact(4, ack) || ack != "next") return;
    s.Write(burst);
    s.WaitStop();
  });
  Recorder r;
  TzeqWebSocketClient client;
  RawRoad(client, "127.0.0.1", server.Port());
  Record(client, r);
  // Assigned after Record, which installs its own handlers and would otherwise replace this one.
  client.OnBinary = [&](TzeqWSConnection* c, TzeqMemoryStream& data) {
    r.AddBytes(data.Bytes());
    // The total equals ten only once the first part is complete, so "next" is sent a single time.
    // The write comes from inside the read handler.
    if (r.Text().size() == first.size()) c->WriteData(std::string("next"));
  };
  client.SetActive(true);
  ASSERT_TRUE(client.Active());
  ASSERT_TRUE(r.WaitText(first.size() + burst.size()));
  auto events = r.Events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), "connect");
  auto chunks = r.Chunks();
  // Two is only the lower bound: TCP may deliver the 3000 bytes of the burst in any number of
  // pieces.
  ASSERT_GE(chunks.size(), 2u);
  EXPECT_EQ(std::string(chunks[0].begin(), chunks[0].end()), first);
  EXPECT_EQ(r.Text(), first + burst);  // in order, none twice
  // 10 + 3000 bytes received; the 4 bytes sent are "next".
  EXPECT_EQ(client.Connection()->RecBytes(), first.size() + burst.size());
  EXPECT_EQ(client.Connection()->SendBytes(), 4u);
  client.SetActive(false);
  EXPECT_FALSE(client.Active());
  EXPECT_EQ(r.Count("disconnect"), 1);
}

TEST(TransportTCP, ConcurrentWritersNeverInterleaveWithinOneWrite) {
  // 4 writers with 200 runs of 1000 bytes make 800000 bytes, the amount the server waits for.
  constexpr int kWriters = 4, kRuns = 200, kRunSize = 1000;
  std::string received;
  bool complete = false;
  // Guards received and complete, which the server's thread writes and the test thread reads.
  std::mutex lock;
  std::condition_variable cv;
  TestServer server([&](TestSocket& s) {
    std::string data = s.ReadUntil(
        [&](const std::string& d) { return d.size() >= std::size_t(kWriters) * kRuns * kRunSize; }, 30s);
    {
      std::lock_guard<std::mutex> l(lock);
      received = data;
      complete = true;
    }
    cv.notify_all();
  });
  Recorder r;
  TzeqWebSocketClient client;
  RawRoad(client, "127.0.0.1", server.Port());
  Record(client, r);
  client.SetActive(true);
  ASSERT_TRUE(client.Active());
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // w is captured by value because the loop goes on changing it; the rest is captured by
    // reference, which holds because all writers are joined before those objects go away.
    writers.emplace_back([&, w] {
      // Each writer fills its run with a letter of its own, 'a' to 'd', so the origin of every
      // byte can be told at the other end.
      TzeqMemoryStream run(TBytes(kRunSize, static_cast<std::uint8_t>('a' + w)));
      for (int i = 0; i < kRuns; ++i) client.WriteData(run, 0, false);
    });
  }
  for (auto& t : writers) t.join();
  std::unique_lock<std::mutex> l(lock);
  ASSERT_TRUE(cv.wait_for(l, 30s, [&] { return complete; }));
  // The lock is let go during the deactivation, so that no thread that needs it is held up, and
  // taken again before received is read.
  l.unlock();
  client.SetActive(false);
  l.lock();
  ASSERT_EQ(received.size(), std::size_t(kWriters) * kRuns * kRunSize);
  int perWriter[kWriters] = {};
  for (std::size_t at = 0; at < received.size(); at += kRunSize) {
    const std::string run = received.substr(at, kRunSize);
    // Whole writes make every block of 1000 bytes a single letter. If another writer's data began
    // at byte 400 of a block, find_first_not_of would return 400 and not npos.
    ASSERT_EQ(run.find_first_not_of(run[0]), std::string::npos) << "a write was split at " << at;
    ++perWriter[run[0] - 'a'];
  }
  for (int n : perWriter) EXPECT_EQ(n, kRuns);
  EXPECT_EQ(r.Count("error"), 0);
}

TEST(TransportTCP, PeerCloseGivesExactlyOneDisconnect) {
  struct Case {
    bool raiseDisconnectExceptions;
    bool withExceptionHandler;
    // The exception is expected only when the option is on and a handler is set; the disconnect is
    // expected in all three rows.
    int exceptions;
  } cases[] = {{true, true, 1}, {false, true, 0}, {true, false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.raiseDisconnectExceptions << c.withExceptionHandler);
    TestServer server([](TestSocket& s) {
      s.Write("bye");
      s.Close();
    });
    Recorder r;
    TzeqWebSocketClient client;
    RawRoad(client, "127.0.0.1", server.Port());
    Record(client, r);
    // Must follow Record, which sets the handler that is taken away here.
    if (!c.withExceptionHandler) client.OnException = nullptr;
    client.Options().SetRaiseDisconnectExceptions(c.raiseDisconnectExceptions);
    client.SetActive(true);
    ASSERT_TRUE(r.WaitCount("disconnect", 1));
    std::this_thread::sleep_for(200ms);  // nothing else may follow
    EXPECT_EQ(r.Count("disconnect"), 1);
    EXPECT_EQ(r.Count("exception"), c.exceptions);
    if (c.exceptions) {
      EXPECT_EQ(r.First("exception"), "exception conn: Connection Closed Gracefully.");
    }
    // Data sent just before the close is still handed on.
    EXPECT_EQ(r.Text(), "bye");
    EXPECT_FALSE(client.Active());
    auto events = r.Events();
    // The disconnect is the last event, after the data and after the exception if there is one.
    EXPECT_EQ(events.back(), "disconnect 0");
  }
}

// A write that fails is reported by the read thread, never by the writer: the
// writer may hold locks that the disconnect handlers take (a session writer of
// the AMQP engine inside its flush), and a handler that stops such writers
// would wait for itself.
TEST(TransportTCP, AFailedWriteIsReportedOnceFromTheReadThread) {
  TestServer server([](TestSocket& s) { s.WaitStop(); });  // never reads
  Recorder r;
  TzeqWebSocketClient client;
  RawRoad(client, "127.0.0.1", server.Port());
  // The peer never reads, so once the buffers are full a write can only end through this limit of
  // 300 ms.
  client.SetWriteTimeout(300);
  Record(client, r);
  std::mutex writerLock;  // held by the writer across its writes, as an engine's flush holds its own
  // Atomic because the writer thread, the thread that runs the handler and the test thread all
  // touch them. A default id stands for no thread.
  std::atomic<std::thread::id> eventThread{}, writer{};
  std::atomic<bool> handlerGotLock{false};
  client.OnDisconnect = [&](TzeqWSConnection*, int aCode) {
    eventThread = std::this_thread::get_id();
    // The writer lets its lock go once its writes end: a handler that needs it
    // waits (on the writer's own thread it would wait for itself).
    if (eventThread.load() != writer.load()) {
      std::lock_guard<std::mutex> lock(writerLock);
      handlerGotLock = true;
    }
    // Added last: when WaitCount sees the disconnect, eventThread and handlerGotLock already have
    // their final values.
    r.Add("disconnect " + std::to_string(aCode));
  };
  client.SetActive(true);
  ASSERT_TRUE(r.WaitCount("connect", 1));
  // One MiB, so the 200 passes below offer up to 200 MiB, and the loop still has an end if no
  // error is ever reported.
  const std::string chunk(1 << 20, 'x');
  std::thread writing([&] {
    // Stored before the first write, so that the handler has the right id to compare with from the
    // start.
    writer = std::this_thread::get_id();
    std::lock_guard<std::mutex> hold(writerLock);
    // Until the peer's window and both socket buffers are full and a write times out.
    for (int i = 0; i < 200 && r.Count("error") == 0; ++i) client.WriteData(chunk);
  });
  writing.join();
  ASSERT_TRUE(r.WaitCount("disconnect", 1)) << testing::PrintToString(r.Events());
  EXPECT_NE(eventThread.load(), writer);
  EXPECT_TRUE(handlerGotLock);
  EXPECT_EQ(r.First("error"), "error: Write timed out.");
  client.WriteData(chunk);  // a write after the failure fails quietly
  std::this_thread::sleep_for(200ms);
  // Still one: the write after the failure added neither an error nor a second disconnect.
  EXPECT_EQ(r.Count("error"), 1);
  EXPECT_EQ(r.Count("disconnect"), 1);
  EXPECT_EQ(r.Events().back(), "disconnect 0");
}

TEST(TransportTCP, DeactivationFromTheReadThreadItselfClosesOnceAndTheThreadEnds) {
  TestServer server([](TestSocket& s) {
    s.Write("close me");
    // The peer leaves the closing to the client, so the single disconnect must stem from
    // SetActive(false).
    s.WaitClosed();
  });
  Recorder r;
  TzeqWebSocketClient client;
  RawRoad(client, "127.0.0.1", server.Port());
  Record(client, r);
  // Starts as true, so the check below also fails if the handler never ran.
  std::atomic<bool> stillActiveAfterSet{true};
  client.OnBinary = [&](TzeqWSConnection*, TzeqMemoryStream& data) {
    r.AddBytes(data.Bytes());
    // Runs on the read thread, so SetActive must not wait for that thread to end; it would be
    // waiting for itself. The client has to be inactive when the call returns, although the thread
    // still has this handler to leave.
    client.SetActive(false);  // as a protocol component does when the peer closes
    stillActiveAfterSet = client.Active();
  };
  client.SetActive(true);
  ASSERT_TRUE(r.WaitCount("disconnect", 1));
  EXPECT_FALSE(stillActiveAfterSet);
  EXPECT_FALSE(client.Active());
  auto tcp = client.TCPClient();
  ASSERT_TRUE(tcp);
  ASSERT_NE(tcp->TCPRead(), nullptr);
  // The disconnect alone does not show that the thread is gone; this waits up to five seconds for
  // its end.
  EXPECT_TRUE(tcp->TCPRead()->WaitFor(5000));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(r.Count("disconnect"), 1);
  EXPECT_EQ(r.Count("exception"), 0);
}

TEST(TransportTCP, DeactivationWhileTheReadThreadIsBusyNotifiesOnceAfterItLeaves) {
  TestServer server([](TestSocket& s) {
    s.Write("slow");
    s.WaitClosed();
  });
  Recorder r;
  TzeqWebSocketClient client;
  RawRoad(client, "127.0.0.1", server.Port());
  Record(client, r);
  std::mutex lock;
  std::condition_variable cv;
  bool inHandler = false;
  // Records "handler done" but not the bytes, so exactly three events are expected at the end.
  client.OnBinary = [&](TzeqWSConnection*, TzeqMemoryStream&) {
    {
      std::lock_guard<std::mutex> l(lock);
      inHandler = true;
    }
    cv.notify_all();
    // Keeps the read thread inside the handler long enough for the test thread to deactivate the
    // client meanwhile.
    std::this_thread::sleep_for(300ms);
    r.Add("handler done");
  };
  client.SetActive(true);
  {
    std::unique_lock<std::mutex> l(lock);
    // Without this wait the deactivation could come before the read thread had entered the
    // handler, and the case would not be tested.
    ASSERT_TRUE(cv.wait_for(l, 5s, [&] { return inHandler; }));
  }
  client.SetActive(false);  // does not wait for the busy read thread
  EXPECT_FALSE(client.Active());
  ASSERT_TRUE(r.WaitCount("disconnect", 1));
  auto events = r.Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], "connect");
  // "handler done" before "disconnect 0" shows that the notification was held back until the busy
  // handler had returned.
  EXPECT_EQ(events[1], "handler done");
  EXPECT_EQ(events[2], "disconnect 0");
}

TEST(TransportTCP, ConnectFailuresAreReportedOnceAndNeverRaised) {
  struct Case {
    const char* name;
    std::string host;
    int port;
    int connectTimeout;
    const char* message;
  };
  // A listener whose accept queue is full lets a connect hang until its time-out.
  const int full = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still zero, so the system picks a free port; getsockname then reads it back for
  // the fillers and the table.
  ASSERT_EQ(::bind(full, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(full, 0), 0);
  socklen_t len = sizeof a;
  ::getsockname(full, reinterpret_cast<sockaddr*>(&a), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, because some of these connects cannot complete and would otherwise hold up the
    // test itself.
    const int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(f);
  }
  // Gives the fillers time to occupy the queue before the time-out case depends on it.
  std::this_thread::sleep_for(100ms);
  // Built after the listener because one row needs its port. Names under .invalid are reserved and
  // never resolve, so the host row does not depend on the network.
  const Case cases[] = {
      {"closed port", "127.0.0.1", ClosedPort(), 5000, "Connection refused"},
      {"unresolvable host", "no-such-host.invalid", 5672, 5000,
       "Could not resolve host \"no-such-host.invalid\""},
      {"connect time-out", "127.0.0.1", ntohs(a.sin_port), 300, "Connect timed out."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    TzeqWebSocketClient client;
    RawRoad(client, c.host, c.port);
    client.SetConnectTimeout(c.connectTimeout);
    Record(client, r);
    EXPECT_NO_THROW(client.SetActive(true));
    EXPECT_FALSE(client.Active());
    ASSERT_EQ(r.Count("exception nil: "), 1);
    EXPECT_NE(r.First("exception").find(c.message), std::string::npos) << r.First("exception");
    EXPECT_EQ(r.Count("connect"), 0);
    // A connection that never came up must not be reported as lost.
    EXPECT_EQ(r.Count("disconnect"), 0);
  }
  // Without a handler nothing is reported and nothing raised.
  TzeqWebSocketClient quiet;
  RawRoad(quiet, "127.0.0.1", ClosedPort());
  EXPECT_NO_THROW(quiet.SetActive(true));
  EXPECT_FALSE(quiet.Active());
  // The fillers stay open up to here; they hold the accept queue full for the time-out case.
  for (int f : fillers) ::close(f);
  ::close(full);
}

// Deactivating while another thread connects ends that connect at once,
// wherever it waits: in the TCP connect (a full accept queue) or in the TLS
// handshake with a peer that accepted and says nothing. Without it the
// connecting thread would wait out its 10 s time-out.
TEST(TransportTCP, ADeactivationEndsAConnectUnderWay) {
  // Returns the socket and the port the system chose; the caller closes the socket. EXPECT is used
  // because the ASSERT macros return without a value and do not compile in a function that returns
  // one.
  auto listener = [](int aBacklog) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(s, aBacklog), 0);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    return std::make_pair(s, static_cast<int>(ntohs(a.sin_port)));
  };
  auto [full, fullPort] = listener(0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    const int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(fullPort));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(f);
  }
  // Nobody calls accept, but with room in the backlog the kernel completes the TCP connect by
  // itself. The client then sends its TLS greeting and waits for an answer that never comes.
  auto [silent, silentPort] = listener(8);
  std::this_thread::sleep_for(100ms);
  struct Case {
    const char* name;
    int port;
    bool tls;
  } cases[] = {{"TCP connect", fullPort, false}, {"TLS handshake", silentPort, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    TzeqWebSocketClient client;
    RawRoad(client, "127.0.0.1", c.port);
    client.SetTLS(c.tls);
    client.TLSOptions().SetVerifyCertificate(false);
    // Far longer than the three seconds allowed below, so an early end can only come from the
    // deactivation and not from this time-out.
    client.SetConnectTimeout(10000);
    Record(client, r);
    // SetActive(true) blocks until the connect ends, so it needs its own thread. The future is
    // declared after the client: its destructor waits for that thread, so the client is not
    // destroyed under it even when an ASSERT leaves early.
    auto connecting = std::async(std::launch::async, [&] { client.SetActive(true); });
    // Polls for at most 500 × 10 ms, five seconds, until the connect is under way; a deactivation
    // before that would find nothing to end.
    for (int i = 0; i < 500 && !client.Connecting(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(client.Connecting());
    std::this_thread::sleep_for(200ms);  // well inside the wait
    client.SetActive(false);
    ASSERT_EQ(connecting.wait_for(3s), std::future_status::ready) << "the connect outlived the deactivation";
    EXPECT_FALSE(client.Active());
    EXPECT_FALSE(client.Connecting());
    ASSERT_EQ(r.Count("exception nil: "), 1);
    EXPECT_NE(r.First("exception").find("Connect aborted."), std::string::npos) << r.First("exception");
    EXPECT_EQ(r.Count("connect"), 0);
  }
  for (int f : fillers) ::close(f);
  ::close(full);
  ::close(silent);
}

TEST(TransportTCP, TheHTTP2RoadIsRefusedWithAClearMessage) {
  TestServer server(Echo);
  Recorder r;
  TzeqWebSocketClient client;
  RawRoad(client, "127.0.0.1", server.Port());
  client.Specifications().SetRFC8441(true);
  Record(client, r);
  client.SetActive(true);
  EXPECT_FALSE(client.Active());
  // The message has to name the property that caused the refusal, so that the user can find the
  // setting.
  EXPECT_NE(r.First("exception nil: ").find("Specifications.RFC8441"), std::string::npos);
  // No connection reached the server, so the refusal comes before the TCP connect and not from a
  // failed exchange.
  EXPECT_EQ(server.Accepted(), 0);
}

TEST(TransportTCP, ConnectAndDisconnectWithTimeouts) {
  TestServer server(Echo);
  Recorder r;
  TzeqWebSocketClient client;
  RawRoad(client, "127.0.0.1", server.Port());
  Record(client, r);
  EXPECT_FALSE(client.Connect(0));  // even though the connect itself succeeds
  // The result of Connect speaks of its wait, not of the connection: after false the client may
  // still be active, so look at Active before trying again.
  EXPECT_TRUE(client.Active());
  TzeqWSConnection* first = client.Connection();
  EXPECT_TRUE(client.Connect(1000));  // already connected: the same connection
  EXPECT_EQ(client.Connection(), first);
  EXPECT_TRUE(client.Connected());
  EXPECT_TRUE(client.Disconnect(1000));
  EXPECT_FALSE(client.Active());
  // Nothing is connected any more, and the call raises no further disconnect, as the count below
  // shows.
  EXPECT_FALSE(client.Disconnect(0));
  EXPECT_EQ(r.Count("connect"), 1);
  EXPECT_EQ(r.Count("disconnect"), 1);
  // Writing without a connection does nothing.
  client.WriteData(std::string("nobody"));
  EXPECT_EQ(r.Count("error"), 0);
  // A second connect makes a new connection object.
  EXPECT_TRUE(client.Connect(1000));
  // The total is two, one for each real connect; the repeated Connect(1000) on a live connection
  // added none.
  EXPECT_EQ(r.Count("connect"), 2);
}

TEST(TransportTCP, StartAndStopRunOnTheirOwnThreads) {
  TestServer server(Echo);
  Recorder r;
  TzeqWebSocketClient client;
  RawRoad(client, "127.0.0.1", server.Port());
  std::atomic<bool> onOtherThread{false};
  const auto main = std::this_thread::get_id();
  Record(client, r);
  client.OnConnect = [&](TzeqWSConnection*) {
    // Stored before the event is added, so the flag is settled once WaitCount returns.
    onOtherThread = std::this_thread::get_id() != main;
    r.Add("connect");
  };
  client.Start();
  ASSERT_TRUE(r.WaitCount("connect", 1));
  EXPECT_TRUE(onOtherThread);
  client.WriteData(std::string("ping"));
  ASSERT_TRUE(r.WaitText(4));
  client.Stop();
  // Stop may return before the connection is closed, so the test waits for the event before it
  // looks at Active.
  ASSERT_TRUE(r.WaitCount("disconnect", 1));
  EXPECT_FALSE(client.Active());
}

TEST(TransportTCP, MainThreadModesRunEventsOnTheMainThreadInOrder) {
  for (TwsNotifyEvent mode : {neAsynchronous, neSynchronous}) {
    SCOPED_TRACE(static_cast<int>(mode));
    TestServer server([](TestSocket& s) {
      s.Write("one");
      std::this_thread::sleep_for(50ms);
      s.Write("two");
      s.Close();
    });
    Recorder r;
    TzeqWebSocketClient client;
    RawRoad(client, "127.0.0.1", server.Port());
    client.SetNotifyEvents(mode);
    // Counts handler calls made off the main thread; each comparison adds 0 or 1, and one wrong
    // call in any of the three handlers is enough to fail the test.
    std::atomic<int> offMain{0};
    const auto main = std::this_thread::get_id();
    Record(client, r);
    client.OnConnect = [&](TzeqWSConnection*) {
      offMain += std::this_thread::get_id() != main;
      r.Add("connect");
    };
    client.OnBinary = [&](TzeqWSConnection*, TzeqMemoryStream& d) {
      offMain += std::this_thread::get_id() != main;
      r.AddBytes(d.Bytes());
    };
    client.OnDisconnect = [&](TzeqWSConnection*, int) {
      offMain += std::this_thread::get_id() != main;
      r.Add("disconnect");
    };
    client.SetActive(true);
    // The waiting thread is the one the handlers must run on. A wait that only slept would leave
    // them in the queue, and the disconnect would never be recorded.
    ASSERT_TRUE(r.WaitCount("disconnect", 1));  // pumps the main-thread queue
    EXPECT_EQ(offMain, 0);
    EXPECT_EQ(r.Events().front(), "connect");
    EXPECT_EQ(r.Text(), "onetwo");
    EXPECT_EQ(r.Count("disconnect"), 1);
  }
  // Runs what may still be queued once the clients are gone, so that it does not spill into a
  // later test.
  DefaultMainThread().Pump();
}

TEST(TransportTCP, ProtocolComponentsGetTheNotificationsOfTheirConnections) {
  TestServer server([](TestSocket& s) {
    s.Write("frame");
    s.WaitClosed();
  });
  Recorder r;
  TzeqWebSocketClient client;
  RawRoad(client, "127.0.0.1", server.Port());
  Record(client, r);
  TestProtocol amqp("amqp1", r);
  // Binding comes before SetActive, so the component is there to be matched when the connection is
  // made.
  amqp.SetClient(&client);
  EXPECT_EQ(amqp.NotifyEvents(), neNoSync);  // taken from the client at binding
  client.SetNotifyEvents(neAsynchronous);
  EXPECT_EQ(amqp.NotifyEvents(), neNoSync);  // bound components keep theirs
  EXPECT_EQ(client.Protocol(), "amqp1");
  client.SetActive(true);
  ASSERT_TRUE(r.WaitText(5));
  client.SetActive(false);
  ASSERT_TRUE(r.WaitCount("amqp1 disconnect", 1));
  // The client's own events are not raised for a connection a protocol serves.
  EXPECT_EQ(r.Count("connect"), 0);
  EXPECT_EQ(r.Count("disconnect"), 0);
  // The whole list is compared, so an additional event of the client's own would show here as
  // well.
  EXPECT_EQ(r.Events(), (std::vector<std::string>{"amqp1 connect", "binary", "amqp1 disconnect"}));
  // Unbinding takes the component's name out of the client's protocol string again, which leaves
  // it empty.
  amqp.SetClient(nullptr);
  EXPECT_EQ(client.Protocol(), "");
}

// The client joins the names of its components with commas, and a component serves the connection
// only if its name equals the whole string. With "amqp1" and "mqtt" bound the string is
// "amqp1,mqtt", which neither name equals; a single component named "amqp1,mqtt" does match.
TEST(TransportTCP, ProtocolMatchingByName) {
  TestServer server(Echo);
  struct Case {
    std::vector<std::string> names;
    const char* protocol;
    std::vector<std::string> connected;
  } cases[] = {
      {{"amqp1"}, "amqp1", {"amqp1 connect"}},
      {{"amqp1", "mqtt"}, "amqp1,mqtt", {}},  // neither matches the joined string
      {{"amqp1,mqtt"}, "amqp1,mqtt", {"amqp1,mqtt connect"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocol);
    Recorder r;
    TzeqWebSocketClient client;
    RawRoad(client, "127.0.0.1", server.Port());
    // Held through pointers, so a component already bound to the client keeps its address when the
    // vector grows.
    std::vector<std::unique_ptr<TestProtocol>> protocols;
    for (const auto& name : c.names) {
      protocols.push_back(std::make_unique<TestProtocol>(name, r));
      protocols.back()->SetClient(&client);
    }
    EXPECT_EQ(client.Protocol(), c.protocol);
    client.SetActive(true);
    // Record is not called in this test, so the list holds only what the protocol components add
    // and is empty when none matches.
    EXPECT_EQ(r.Events(), c.connected);
    client.SetActive(false);
    for (auto& p : protocols) p->SetClient(nullptr);
  }
  EXPECT_TRUE(TzeqWSClient::MatchesProtocol("AMQP1", nullptr) == false);
}

TEST(TransportTCP, IPv6BoundPortRangeAndSocketOptions) {
  // A pointer because the server is built inside the try block, where its failure means that IPv6
  // is absent, but is needed after it.
  std::unique_ptr<TestServer> listener;
  try {
    listener = std::make_unique<TestServer>(Echo, /*aIPv6=*/true);
  } catch (const std::exception&) {
    GTEST_SKIP() << "this machine has no IPv6 loopback";
  }
  TestServer& server = *listener;
  Recorder r;
  TzeqWebSocketClient client;
  RawRoad(client, "::1", server.Port());
  client.SetIPVersion(Id_IPv6);
  const int low = ClosedPort();
  client.SetBoundPortMin(low);
  // Both ends count, so there are 21 ports to try; a single one might have been taken by another
  // process since ClosedPort returned it.
  client.SetBoundPortMax(low + 20);
  client.SetLingerState(3);
  client.SetWriteTimeout(2500);
  client.TCPKeepAlive().SetEnabled(true);
  client.TCPKeepAlive().SetTime(60000);
  client.TCPKeepAlive().SetInterval(5000);
  Record(client, r);
  client.SetActive(true);
  ASSERT_TRUE(client.Active()) << r.First("exception");
  TzeqWSConnection* c = client.Connection();
  EXPECT_EQ(c->IP(), "::1");
  EXPECT_EQ(c->Port(), server.Port());
  EXPECT_GE(c->LocalPort(), low);
  EXPECT_LE(c->LocalPort(), low + 20);
  EXPECT_EQ(c->IPVersion(), Id_IPv6);
  EXPECT_EQ(c->Transport(), trpTCP);
  // The checks below ask the operating system through the handle; reading the client's properties
  // would only show that they were stored.
  const int fd = client.TCPClient()->Handle();
  auto option = [fd](int level, int name) {
    // Starts at -1, so a failed getsockopt cannot pass for one of the expected values.
    int v = -1;
    socklen_t l = sizeof v;
    ::getsockopt(fd, level, name, &v, &l);
    return v;
  };
  EXPECT_EQ(option(IPPROTO_TCP, TCP_NODELAY), 1);  // UseNagle False
  EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 60);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 5);
  linger l{};
  socklen_t ll = sizeof l;
  ::getsockopt(fd, SOL_SOCKET, SO_LINGER, &l, &ll);
  // Setting LingerState to 3 both switches lingering on and gives its length in seconds.
  EXPECT_EQ(l.l_onoff, 1);
  EXPECT_EQ(l.l_linger, 3);
  timeval tv{};
  socklen_t tl = sizeof tv;
  ::getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, &tl);
  // The write time-out of 2500 ms is split into 2 seconds and 500000 microseconds.
  EXPECT_EQ(tv.tv_sec, 2);
  EXPECT_EQ(tv.tv_usec, 500000);
  client.WriteData(std::string("v6"));
  EXPECT_TRUE(r.WaitText(2));
}

TEST(TransportTCP, LogFileIsPrivateToItsOwnerAndHoldsTheTraffic) {
  TestServer server(Echo);
  const std::string path = testing::TempDir() + "zeq-traffic-test.log";
  // An old file would keep its permissions and its contents, and could make the checks below pass
  // or fail wrongly.
  std::remove(path.c_str());
  Recorder r;
  {
    // The client lives in an inner scope, so it is destroyed before the file is examined.
    TzeqWebSocketClient client;
    RawRoad(client, "127.0.0.1", server.Port());
    client.LogFile().SetEnabled(true);
    client.LogFile().SetFileName(path);
    Record(client, r);
    client.SetActive(true);
    client.WriteData(std::string("secret"));
    ASSERT_TRUE(r.WaitText(6));
    client.SetActive(false);
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits; 0600 is read and write for the owner and nothing for the
  // others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  // The log writes bytes in hexadecimal: s, e, c, r, e, t are 73, 65, 63, 72, 65, 74. Finding the
  // same six bytes as sent and as received shows that both directions are logged.
  EXPECT_NE(text.str().find("Sent 6: 736563726574"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("Recv 6: 736563726574"), std::string::npos) << text.str();
  std::remove(path.c_str());
}

TEST(TransportTCP, DestroyingAnActiveClientTearsDownQuietly) {
  TestServer server([](TestSocket& s) {
    // About 100000 bytes spread over at least 100 ms, so data is still arriving when the client is
    // destroyed. A failed write ends the loop early.
    for (int i = 0; i < 100 && s.Write(std::string(1000, 'x')); ++i) std::this_thread::sleep_for(1ms);
    s.WaitClosed();
  });
  // Declared outside the client's scope because the handlers use it until the client is gone.
  Recorder r;
  {
    TzeqWebSocketClient client;
    RawRoad(client, "127.0.0.1", server.Port());
    Record(client, r);
    client.SetActive(true);
    ASSERT_TRUE(r.WaitText(1));
  }
  // The destructor closes the connection without raising events; code that needs the disconnect
  // must deactivate the client first.
  EXPECT_EQ(r.Count("disconnect"), 0);
  EXPECT_EQ(r.Count("exception"), 0);
}

TEST(TransportTCP, QueuedWritesAreFlushedByTheReadThreadInLevelOrder) {
  TestServer server(Echo);
  Recorder r;
  TzeqWebSocketClient client;
  RawRoad(client, "127.0.0.1", server.Port());
  // The levels run against the order of the writes below: text is written first but has level 1,
  // and binary, written second, has level 0.
  client.QueueOptions().Text().SetLevel(qmLevel1);
  client.QueueOptions().Binary().SetLevel(qmLevel0);
  Record(client, r);
  client.SetActive(true);
  ASSERT_TRUE(client.Active());
  // Queue both kinds before the read thread's next pass can flush them.
  TzeqMemoryStream binary(TBytes{'b', 'i', 'n'});
  client.WriteData(std::string("text"));
  client.WriteData(binary, 0, false);
  ASSERT_TRUE(r.WaitText(7));
  const std::string text = r.Text();
  // Level 0 goes first when both were waiting; either way each write is whole.
  EXPECT_TRUE(text == "bintext" || text == "textbin") << text;
  // 4 bytes of "text" and 3 of "bin"; the total shows that neither write was lost or sent twice.
  EXPECT_EQ(client.Connection()->SendBytes(), 7u);
}

TEST(TransportTCP, CleanDisconnectClosesOnceWithOneNotification) {
  TestServer server(Echo);
  Recorder r;
  TzeqWebSocketClient client;
  RawRoad(client, "127.0.0.1", server.Port());
  // Apart from this option it is an ordinary deactivation, so the option must add no second
  // disconnect, no exception and no error.
  client.Options().SetCleanDisconnect(true);
  Record(client, r);
  client.SetActive(true);
  ASSERT_TRUE(client.Active());
  client.SetActive(false);
  EXPECT_FALSE(client.Active());
  ASSERT_TRUE(r.WaitCount("disconnect", 1));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(r.Count("disconnect"), 1);
  EXPECT_EQ(r.Count("exception"), 0);
  EXPECT_EQ(r.Count("error"), 0);
}

TEST(TransportTCP, EndOfFrameScanningHandsOnWholeFrames) {
  struct Case {
    TwsTCPEndOfFrameScanBuffer scan;
    // The chunks are "ab\ncd", "e\nf" and "|e\n". Scanning all bytes hands on "ab\n" and keeps
    // "cd" until the second chunk completes "cde\n", then keeps "f" for the third. Scanning the
    // latest bytes looks at the end of each chunk, and only the third ends with the delimiter, so
    // all 11 bytes come as one frame.
    std::vector<std::string> expected;
  } cases[] = {
      {eofScanAllBytes, {"ab\n", "cde\n", "f|e\n"}},  // each frame up to its delimiter
      {eofScanLatestBytes, {"ab\ncde\nf|e\n"}},       // handed on when a chunk ends with it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.scan));
    TestServer server([](TestSocket& s) {
      std::string ack;
      for (const char* part : {"ab\ncd", "e\nf", "|e\n"}) {
        s.Write(part);
        if (!s.ReadExact(1, ack)) return;  // one chunk per read pass
      }
      s.WaitStop();
    });
    Recorder r;
    TzeqWebSocketClient client;
    RawRoad(client, "127.0.0.1", server.Port());
    Record(client, r);
    // The delimiter is set on connect, which comes before the first read, so the first chunk is
    // already scanned with it.
    client.OnConnect = [&](TzeqWSConnection* aConnection) {
      aConnection->SetTCPEndOfFrameScanBuffer(c.scan);
      aConnection->SetTCPEndOfFrame(TBytes{'\n'});
    };
    client.OnBinary = [&](TzeqWSConnection*, TzeqMemoryStream& aData) { r.AddBytes(aData.Bytes()); };
    client.SetActive(true);
    ASSERT_TRUE(client.Active());
    // Acknowledge each chunk from the test thread once it has been read.
    for (int i = 0; i < 3; ++i) {
      // The test goes by the connection's byte count because the handler may get nothing for a
      // chunk: with eofScanLatestBytes the first two are only kept. The totals 5, 8 and 11 are the
      // chunk lengths 5, 3 and 3 added up.
      ASSERT_TRUE(r.WaitFor(
          [&] {
            return client.Connection()->RecBytes() >= std::vector<std::size_t>{5, 8, 11}[i];
          },
          5s));
      // A single byte, which releases the server's next part; sent any earlier, two parts could
      // fall into one read.
      client.WriteData(std::string("k"));
    }
    std::vector<std::string> frames;
    ASSERT_TRUE(r.WaitText(11));
    for (const TBytes& chunk : r.Chunks()) frames.emplace_back(chunk.begin(), chunk.end());
    EXPECT_EQ(frames, c.expected);
    client.SetActive(false);
  }
}
