// A test-only socket pump: one TCP connection to a broker on loopback, with
// a reading thread that feeds the received bytes to a client engine and a
// write path that sends what the engine emits. Stands in for the transport
// component in the session suites.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "zeqAMQP1_Client.h"

namespace zeq::sessiontest {

class SocketPump {
 public:
  explicit SocketPump(TzeqAMQP1_Client& aClient) : FClient(aClient) {
    FClient.OnAMQPWriteBytes = [this](TzeqAMQP1*, const TBytes& aBytes) { Write(aBytes); };
  }
  ~SocketPump() { Stop(); }
  SocketPump(const SocketPump&) = delete;
  SocketPump& operator=(const SocketPump&) = delete;

  // Connects to 127.0.0.1:aPort, starts reading, then runs the client's Connect.
  void Start(int aPort) {
    FSocket = ::socket(AF_INET, SOCK_STREAM, 0);
    if (FSocket < 0) throw std::runtime_error("socket failed");
    int one = 1;
    ::setsockopt(FSocket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(aPort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(FSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("connect failed to port " + std::to_string(aPort));
    if (::pipe(FWake) != 0) throw std::runtime_error("pipe failed");
    FClient.Connect();
    FReader = std::thread([this] { ReadLoop(); });
  }

  // Ends the reading thread, closes the socket and disconnects the client.
  void Stop() {
    if (FSocket < 0) return;
    if (FWake[1] >= 0) {
      const char byte = 0;
      (void)!::write(FWake[1], &byte, 1);
    }
    if (FReader.joinable()) FReader.join();
    FClient.Disconnect();
    {
      std::lock_guard<std::mutex> lock(FWriteLock);
      ::close(FSocket);
      FSocket = -1;
    }
    for (int& fd : FWake) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }

  bool Closed() const { return FClosed.load(); }

 private:
  void Write(const TBytes& aBytes) {
    std::lock_guard<std::mutex> lock(FWriteLock);
    size_t done = 0;
    while (FSocket >= 0 && done < aBytes.size()) {
      const ssize_t n = ::send(FSocket, aBytes.data() + done, aBytes.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  void ReadLoop() {
    std::vector<std::uint8_t> buffer(256 * 1024);
    for (;;) {
      pollfd fds[2] = {{FSocket, POLLIN, 0}, {FWake[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents) break;
      const ssize_t n = ::recv(FSocket, buffer.data(), buffer.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        FClosed = true;
        break;
      }
      TzeqMemoryStream stream(TBytes(buffer.begin(), buffer.begin() + n));
      FClient.Read(stream);
    }
  }

  TzeqAMQP1_Client& FClient;
  int FSocket = -1;
  int FWake[2] = {-1, -1};
  std::mutex FWriteLock;
  std::thread FReader;
  std::atomic<bool> FClosed{false};
};

}  // namespace zeq::sessiontest
