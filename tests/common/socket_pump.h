// A test-only socket pump: one TCP connection to a real peer on loopback,
// the engine's OnAMQPWriteBytes written to it, and a reading thread that feeds
// everything received to the engine's Read (as the transport does). Stands in
// for the transport component in the suites that talk to brokers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "zeqAMQP1.h"

namespace zeq::testcommon {

class TSocketPump {
 public:
  // Connects to 127.0.0.1:aPort and binds aEngine's writes to the socket.
  TSocketPump(TzeqAMQP1& aEngine, int aPort) : FEngine(aEngine) {
    FSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    FWake = ::eventfd(0, EFD_CLOEXEC);
    if (FSocket < 0 || FWake < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(aPort));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(FSocket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("connect to port " + std::to_string(aPort) + ": " + std::strerror(errno));
    int one = 1;
    ::setsockopt(FSocket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A handler already bound (a recorder) still sees every write.
    aEngine.OnAMQPWriteBytes = [this, previous = aEngine.OnAMQPWriteBytes](TzeqAMQP1* aSender,
                                                                           const TBytes& aBytes) {
      if (previous) previous(aSender, aBytes);
      Send(aBytes);
    };
  }
  ~TSocketPump() {
    Stop();
    FEngine.OnAMQPWriteBytes = nullptr;
    {
      std::lock_guard<std::mutex> lock(FWriteLock);
      ::close(FSocket);
      FSocket = -1;
    }
    ::close(FWake);
  }
  TSocketPump(const TSocketPump&) = delete;
  TSocketPump& operator=(const TSocketPump&) = delete;

  // Starts the reading thread (before or after the engine's Connect).
  void Start() {
    FReader = std::thread([this] { ReadLoop(); });
  }
  void Stop() {
    if (!FReader.joinable()) return;
    const std::uint64_t one = 1;
    (void)!::write(FWake, &one, sizeof one);
    FReader.join();
  }
  // True once the peer has closed the TCP connection.
  bool PeerClosed() const { return FPeerClosed; }
  // Waits until the peer has closed the TCP connection.
  bool WaitPeerClosed(int aTimeoutMs) {
    std::unique_lock<std::mutex> lock(FClosedLock);
    return FClosed.wait_for(lock, std::chrono::milliseconds(aTimeoutMs),
                            [this] { return FPeerClosed.load(); });
  }

 private:
  void Send(const TBytes& aBytes) {
    std::lock_guard<std::mutex> lock(FWriteLock);
    std::size_t sent = 0;
    while (FSocket >= 0 && sent < aBytes.size()) {
      const ssize_t n = ::send(FSocket, aBytes.data() + sent, aBytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        return;  // the peer is gone; the reading side reports it
      }
      sent += static_cast<std::size_t>(n);
    }
  }

  void ReadLoop() {
    std::vector<std::uint8_t> buffer(256 * 1024);
    for (;;) {
      pollfd fds[2] = {{FSocket, POLLIN, 0}, {FWake, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      const ssize_t n = ::recv(FSocket, buffer.data(), buffer.size(), 0);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        {
          std::lock_guard<std::mutex> lock(FClosedLock);
          FPeerClosed = true;
        }
        FClosed.notify_all();
        return;
      }
      TzeqMemoryStream stream(TBytes(buffer.begin(), buffer.begin() + n));
      FEngine.Read(stream);
    }
  }

  TzeqAMQP1& FEngine;
  int FSocket = -1;
  int FWake = -1;
  std::mutex FWriteLock;
  std::thread FReader;
  std::atomic<bool> FPeerClosed{false};
  std::mutex FClosedLock;
  std::condition_variable FClosed;
};

}  // namespace zeq::testcommon
