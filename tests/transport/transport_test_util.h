// Helpers of the transport tests: a scripted TCP peer in the test process
// (on a free loopback port), an event recorder, and the ports of the peers
// that the CTest fixtures start (TLS servers, proxies, echo server).
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zeqWebSocket_Client.h"

namespace zeqtest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// KEY=VALUE lines of a fixture's env file; empty when the file is missing.
inline std::map<std::string, std::string> LoadEnv(const std::string& aName) {
  std::map<std::string, std::string> env;
  std::ifstream in(std::string(ZEQ_BINARY_DIR) + "/tests/transport/peers/" + aName);
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    // Splits at the first '=', so a value may itself hold one: "A=b=c" gives key "A" and value
    // "b=c". Lines without '=' are skipped, and a repeated key keeps its last value.
    if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return env;
}

// The fixture's values, or a failed test that says how to start the peers.
#define ZEQ_REQUIRE_PEERS(env, file)                       \
  const auto env = zeqtest::LoadEnv(file);                 \
  if (env.empty()) {                                       \
    FAIL() << "The transport peers are not running (" file \
              "); run the suite through ctest, which "     \
              "starts them as fixtures.";                  \
  }

// One accepted connection of a TestServer, used by the peer's script.
class TestSocket {
 public:
  // Both descriptors are borrowed from the TestServer, which closes them in Stop; nothing in this
  // class closes them.
  TestSocket(int aFd, int aStopFd) : FFd(aFd), FStopFd(aStopFd) {}
  int Fd() const { return FFd; }
  // Reads exactly aCount bytes (false on close, stop or time-out).
  bool ReadExact(std::size_t aCount, std::string& aOut, std::chrono::milliseconds aLimit = 5s) {
    // The deadline is fixed once, so aLimit covers the whole read however many pieces the data
    // arrives in.
    const auto end = Clock::now() + aLimit;
    aOut.clear();
    while (aOut.size() < aCount) {
      if (!WaitReadable(end)) return false;
      char buf[65536];
      // The request is capped at what is still missing, so later bytes stay in the kernel for the
      // next read. For aCount 70000, the first call asks for 65536 bytes and, if it gets them all,
      // the second asks for 4464.
      const ssize_t n = ::recv(FFd, buf, std::min(sizeof buf, aCount - aOut.size()), 0);
      if (n <= 0) return false;
      aOut.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  // Reads whatever arrives until the peer closes, the limit passes, or aUntil is satisfied.
  std::string ReadUntil(const std::function<bool(const std::string&)>& aUntil,
                        std::chrono::milliseconds aLimit = 5s) {
    const auto end = Clock::now() + aLimit;
    std::string out;
    // The predicate sees all the data gathered so far, and is asked before the first wait. Bytes
    // that arrive together with the awaited ones are returned too, so a later read won't see them.
    while (!aUntil(out)) {
      if (!WaitReadable(end)) break;
      char buf[65536];
      const ssize_t n = ::recv(FFd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  // True when the peer closes within the limit (data before the close is dropped).
  bool WaitClosed(std::chrono::milliseconds aLimit = 5s) {
    const auto end = Clock::now() + aLimit;
    for (;;) {
      if (!WaitReadable(end)) return false;
      char buf[4096];
      const ssize_t n = ::recv(FFd, buf, sizeof buf, 0);
      // An error such as a connection reset counts as closed too, not just an orderly end of
      // stream.
      if (n <= 0) return true;
    }
  }
  bool Write(const std::string& aData) {
    std::size_t done = 0;
    while (done < aData.size()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
      // could end the whole test process. A send may take only part of the data, hence the loop.
      const ssize_t n = ::send(FFd, aData.data() + done, aData.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  void Close() {
    // Shuts down without closing, so the descriptor number stays reserved until Stop closes it. A
    // close here would let the kernel reuse the number, and Stop would then close an unrelated
    // descriptor.
    if (FFd >= 0) ::shutdown(FFd, SHUT_RDWR);
  }
  // Waits until the server is stopped (or the limit passes).
  void WaitStop(std::chrono::milliseconds aLimit = 30s) {
    pollfd p{FStopFd, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(aLimit.count()));
  }

 private:
  bool WaitReadable(Clock::time_point aEnd) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(aEnd - Clock::now()).count();
    // The remaining time is cut to whole milliseconds, so less than 1 ms left already counts as
    // expired.
    if (left <= 0) return false;
    pollfd p[2] = {{FFd, POLLIN, 0}, {FStopFd, POLLIN, 0}};
    if (::poll(p, 2, static_cast<int>(left)) <= 0) return false;
    // A stop wins over data that is waiting. A hang-up or error on the connection still gives
    // true, so the caller's recv reports it.
    return p[1].revents == 0;
  }
  int FFd;
  int FStopFd;
};

// A TCP server in the test process: each accepted connection runs aScript on
// its own thread. Destruction stops accepting, wakes the scripts, closes every
// socket and joins every thread.
class TestServer {
 public:
  using Script = std::function<void(TestSocket&)>;
  explicit TestServer(Script aScript, bool aIPv6 = false, int aPort = 0, int aBacklog = 16,
                      bool aAccept = true)
      : FScript(std::move(aScript)) {
    // Serves as a lasting stop signal: Stop writes to it once and nobody reads it, so it stays
    // readable and wakes the accept loop and every waiting script.
    FStop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    FListen = ::socket(aIPv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(FListen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage addr{};
    socklen_t len;
    if (aIPv6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      a->sin6_port = htons(static_cast<uint16_t>(aPort));
      len = sizeof(sockaddr_in6);
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&addr);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a->sin_port = htons(static_cast<uint16_t>(aPort));
      len = sizeof(sockaddr_in);
    }
    if (::bind(FListen, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(FListen, aBacklog) != 0) {
      ::close(FListen);
      ::close(FStop);
      // The destructor doesn't run when a constructor throws, so both descriptors are closed by
      // hand first.
      throw std::runtime_error("test server: bind/listen failed");
    }
    len = sizeof addr;
    ::getsockname(FListen, reinterpret_cast<sockaddr*>(&addr), &len);
    // With aPort 0 the kernel picks a free port at bind; getsockname has just put the real number
    // into addr.
    FPort = aIPv6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port)
                  : ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    // Without the accept thread, clients can still connect as far as the kernel's backlog allows,
    // but no script runs and Accepted stays 0.
    if (aAccept) FAcceptThread = std::thread([this] { AcceptLoop(); });
  }
  ~TestServer() { Stop(); }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int Port() const { return FPort; }
  int Accepted() const { return FAccepted.load(); }
  bool WaitAccepted(int aCount, std::chrono::milliseconds aLimit = 5s) {
    std::unique_lock<std::mutex> lock(FLock);
    return FChanged.wait_for(lock, aLimit, [&] { return FAccepted.load() >= aCount; });
  }
  void Stop() {
    // Makes a repeated call harmless, such as an explicit Stop followed by the destructor. A
    // script must not call Stop, since it would then join its own thread.
    if (FStopped.exchange(true)) return;
    const std::uint64_t one = 1;
    (void)!::write(FStop, &one, sizeof one);
    // Joined first, so that no socket or thread can be added to the lists while they are taken
    // down below.
    if (FAcceptThread.joinable()) FAcceptThread.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(FLock);
      // Wakes scripts blocked in recv or send, which don't watch the stop signal themselves.
      for (int fd : FSockets) ::shutdown(fd, SHUT_RDWR);
      threads.swap(FThreads);
    }
    // Joined outside FLock, so a script that needs the lock, for instance in WaitAccepted, can
    // still finish.
    for (auto& t : threads) t.join();
    // Closed only after the scripts have ended, so none can touch a descriptor number that has
    // been reused.
    for (int fd : FSockets) ::close(fd);
    ::close(FListen);
    ::close(FStop);
  }

 private:
  void AcceptLoop() {
    for (;;) {
      pollfd p[2] = {{FListen, POLLIN, 0}, {FStop, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (p[1].revents) return;
      const int fd = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard<std::mutex> lock(FLock);
      FSockets.push_back(fd);
      // The connection stays open when the script returns; the client sees it end only if the
      // script calls Close or the server stops. Scripts of several connections share one FScript
      // and may run at once, so state it captures needs its own locking.
      FThreads.emplace_back([this, fd] {
        TestSocket socket(fd, FStop);
        // An exception leaving a thread function would terminate the process, so a throwing script
        // just ends.
        try {
          FScript(socket);
        } catch (...) {
        }
      });
      // Raised under FLock so that WaitAccepted can't miss the notification between checking the
      // count and going to sleep.
      ++FAccepted;
      FChanged.notify_all();
    }
  }

  Script FScript;
  int FListen = -1, FStop = -1, FPort = 0;
  std::atomic<bool> FStopped{false};
  std::atomic<int> FAccepted{0};
  std::thread FAcceptThread;
  std::mutex FLock;
  std::condition_variable FChanged;
  std::vector<int> FSockets;
  std::vector<std::thread> FThreads;
};

// Collects what the component reports, for the test thread to wait on.
class Recorder {
 public:
  void Add(const std::string& aEvent) {
    {
      std::lock_guard<std::mutex> lock(FLock);
      FEvents.push_back(aEvent);
    }
    FChanged.notify_all();
  }
  void AddBytes(const zeq::TBytes& aBytes) {
    {
      std::lock_guard<std::mutex> lock(FLock);
      // Each call is kept three ways: chunks of 3 and 5 bytes give two entries in Chunks, 8
      // characters in Text and two "binary" events.
      FChunks.push_back(aBytes);
      FBytes.insert(FBytes.end(), aBytes.begin(), aBytes.end());
      FEvents.push_back("binary");
    }
    FChanged.notify_all();
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(FLock);
    // Returns a copy, so the test can walk it while other threads go on recording.
    return FEvents;
  }
  std::vector<zeq::TBytes> Chunks() {
    std::lock_guard<std::mutex> lock(FLock);
    return FChunks;
  }
  std::string Text() {
    std::lock_guard<std::mutex> lock(FLock);
    return std::string(FBytes.begin(), FBytes.end());
  }
  int Count(const std::string& aPrefix) {
    std::lock_guard<std::mutex> lock(FLock);
    int n = 0;
    for (const auto& e : FEvents)
      if (e.rfind(aPrefix, 0) == 0) ++n;
    return n;
  }
  std::string First(const std::string& aPrefix) {
    std::lock_guard<std::mutex> lock(FLock);
    for (const auto& e : FEvents)
      if (e.rfind(aPrefix, 0) == 0) return e;
    return "";
  }
  // Waits for aCount events starting with aPrefix; pumps the main-thread queue meanwhile.
  bool WaitCount(const std::string& aPrefix, int aCount, std::chrono::milliseconds aLimit = 10s) {
    // Uses CountLocked because WaitFor already holds FLock here; Count would lock the same
    // non-recursive mutex again.
    return WaitFor([&] { return CountLocked(aPrefix) >= aCount; }, aLimit);
  }
  bool WaitText(std::size_t aSize, std::chrono::milliseconds aLimit = 10s) {
    return WaitFor([&] { return FBytes.size() >= aSize; }, aLimit);
  }
  // aPred is evaluated under the recorder's lock.
  bool WaitFor(const std::function<bool()>& aPred, std::chrono::milliseconds aLimit) {
    const auto end = Clock::now() + aLimit;
    for (;;) {
      // Pumped before the lock is taken, since a handler run from the queue may call Add, which
      // needs FLock.
      zeq::DefaultMainThread().Pump();
      std::unique_lock<std::mutex> lock(FLock);
      // Checked before the deadline, so even a zero limit gets one pump and one test of the
      // predicate.
      if (aPred()) return true;
      if (Clock::now() >= end) return false;
      // The short wait brings the loop back to Pump regularly, as work queued for the main thread
      // doesn't signal FChanged.
      FChanged.wait_for(lock, 20ms);
    }
  }

 private:
  int CountLocked(const std::string& aPrefix) {
    int n = 0;
    for (const auto& e : FEvents)
      if (e.rfind(aPrefix, 0) == 0) ++n;
    return n;
  }
  std::mutex FLock;
  std::condition_variable FChanged;
  std::vector<std::string> FEvents;
  std::vector<zeq::TBytes> FChunks;
  zeq::TBytes FBytes;
};

// A client on the raw road with every event recorded.
inline void Record(zeq::TzeqWebSocketClient& aClient, Recorder& aRecorder) {
  // The handlers hold the recorder by reference, so it must outlive every callback of the client.
  aClient.OnConnect = [&aRecorder](zeq::TzeqWSConnection*) { aRecorder.Add("connect"); };
  aClient.OnDisconnect = [&aRecorder](zeq::TzeqWSConnection*, int aCode) {
    aRecorder.Add("disconnect " + std::to_string(aCode));
  };
  aClient.OnBinary = [&aRecorder](zeq::TzeqWSConnection*, zeq::TzeqMemoryStream& aData) {
    aRecorder.AddBytes(aData.Bytes());
  };
  aClient.OnException = [&aRecorder](zeq::TzeqWSConnection* aConnection, const std::exception& E) {
    // The prefix tells whether a connection was passed, so a test can count the two cases apart.
    aRecorder.Add(std::string(aConnection ? "exception conn: " : "exception nil: ") + E.what());
  };
  aClient.OnError = [&aRecorder](zeq::TzeqWSConnection*, const std::string& aError) {
    aRecorder.Add("error: " + aError);
  };
}

inline void RawRoad(zeq::TzeqWebSocketClient& aClient, const std::string& aHost, int aPort) {
  aClient.Specifications().SetRFC6455(false);
  aClient.SetNotifyEvents(zeq::neNoSync);
  aClient.SetHost(aHost);
  aClient.SetPort(aPort);
  aClient.SetConnectTimeout(5000);
}

// A port on which nothing listens (bound and released at once).
inline int ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  // The port stays 0 from the initialisation, which makes bind choose a free one; its number has
  // to be read back before the socket is closed.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace zeqtest
