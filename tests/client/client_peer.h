// A peer scripted in the test process for the client API: one connection on
// a loopback port, its script on a thread of its own, and the frames the
// client wrote read back by performative.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "wire.h"

namespace zeq::clientpeer {

using namespace zeq::testcommon;

class TPeer {
 public:
  using TScript = std::function<void(TPeer&)>;
  // Runs aScript on each of up to aConnections connections in turn (Index()
  // tells which); each one is closed when its script returns.
  explicit TPeer(TScript aScript, int aConnections = 1) {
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
    FThread = std::thread([this, aConnections, script = std::move(aScript)] {
      for (int i = 0; i < aConnections && !FStop; ++i) {
        pollfd p{FListen, POLLIN, 0};
        int ready = 0;
        for (int waited = 0; waited < 10000 && !FStop && ready == 0; waited += 50) ready = ::poll(&p, 1, 50);
        if (ready <= 0) return;
        FSocket = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (FSocket < 0) return;
        FIndex = i;
        script(*this);
        if (i + 1 < aConnections) {
          ::close(FSocket);
          FSocket = -1;
        }
      }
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
  // The connection the script runs on, from 0.
  int Index() const { return FIndex; }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(FPort); }
  std::string URL() const { return "amqp://" + HostPort(); }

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
    FLastBody = body;
    return body.size() >= 3 && body[0] == 0x00 && body[1] == 0x53 ? body[2] : 0;
  }
  // The body of the frame ReadFrame read last.
  const TBytes& LastBody() const { return FLastBody; }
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
  // Reads until the client ends the connection (or 5 s pass).
  void WaitForEnd() {
    while (ReadFrame() >= 0) {
    }
  }
  // Answers the client's end of its session and its close, then waits for
  // the end of the connection.
  void AnswerClose() {
    for (int code; (code = ReadFrame()) >= 0;) {
      if (code == 0x17) Send(Frame(0, 0, Described(0x17, List({}))));
      if (code == 0x18) {
        Send(Frame(0, 0, Described(0x18, List({}))));
        break;
      }
    }
    WaitForEnd();
  }
  // Ends the connection from this side.
  void Drop() { ::shutdown(FSocket, SHUT_RDWR); }

 private:
  int FListen = -1, FSocket = -1, FPort = 0, FIndex = 0;
  std::atomic<bool> FStop{false};
  TBytes FLastBody;
  std::thread FThread;
};

inline TBytes AmqpFrame(std::uint8_t aCode, const std::vector<TBytes>& aFields, std::uint16_t aChannel = 0) {
  return Frame(0, aChannel, Described(aCode, List(aFields)));
}

// The SASL exchange with aMechanism offered and aCode as its outcome.
inline bool Sasl(TPeer& aPeer, const std::string& aMechanism, std::uint8_t aCode) {
  TBytes header;
  if (!aPeer.Read(8, header)) return false;
  aPeer.Send(Cat({kSASLHeader, Frame(1, 0, Described(0x40, List8({SymArray8({aMechanism})})))}));
  if (aPeer.ReadFrame() != 0x41) return false;
  aPeer.Send(Frame(1, 0, Described(0x44, List8({UByte(aCode)}))));
  return true;
}

// SASL ANONYMOUS accepted, the headers exchanged, the opens and the begin of
// the client's session answered.
inline bool OpenAndBegin(TPeer& aPeer) {
  if (!Sasl(aPeer, "ANONYMOUS", 0)) return false;
  TBytes header;
  if (!aPeer.Read(8, header)) return false;
  aPeer.Send(Cat({kAMQPHeader, AmqpFrame(0x10, {Str8("peer")})}));
  if (aPeer.ReadFrame() != 0x10 || !aPeer.ReadUntil(0x11)) return false;
  aPeer.Send(AmqpFrame(0x11, {UShort(0), UInt(1), UInt(2048), UInt(2048), UInt(255)}));
  return true;
}

// The answer to the client's attach of link aName on handle 0: aRole true
// when the client's link is a sender.
inline TBytes AttachAnswer(const std::string& aName, bool aClientSends, const std::string& aAddress) {
  const TBytes terminus = Described(aClientSends ? 0x29 : 0x28, List({Str8(aAddress)}));
  return AmqpFrame(0x12, {Str8(aName), UInt(0), aClientSends ? True() : False(), UByte(0), UByte(0),
                          aClientSends ? Null() : terminus, aClientSends ? terminus : Null(), Null(), Null(),
                          aClientSends ? Null() : UInt(0)});
}
// A refusal: the attach answered without its terminus, then a closing detach with the error.
inline TBytes Refusal(const std::string& aName, bool aClientSends, const std::string& aCondition,
                      const std::string& aDescription) {
  return Cat({AmqpFrame(0x12, {Str8(aName), UInt(0), aClientSends ? True() : False(), UByte(0), UByte(0),
                               Null(), Null(), Null(), Null(), aClientSends ? Null() : UInt(0)}),
              AmqpFrame(0x16, {UInt(0), True(), ErrorRecord(aCondition, aDescription)})});
}
// A transfer of one unsettled text message on handle aHandle.
inline TBytes Transfer(std::uint32_t aHandle, std::uint32_t aDeliveryId, const std::string& aText) {
  return Frame(0, 0,
               Cat({Described(0x14, List({UInt(aHandle), UInt(aDeliveryId),
                                          Bin8({static_cast<std::uint8_t>(aDeliveryId)}), UInt(0), False()})),
                    TextMessage(aText)}));
}
// Whether aBytes holds the described-type constructor of aCode.
inline bool HasDescriptor(const TBytes& aBytes, std::uint8_t aCode) {
  for (std::size_t i = 0; i + 2 < aBytes.size(); ++i)
    if (aBytes[i] == 0x00 && aBytes[i + 1] == 0x53 && aBytes[i + 2] == aCode) return true;
  return false;
}
// Credit for the client's sender link on handle 0.
inline TBytes Credit(std::uint32_t aCredit) {
  return AmqpFrame(0x13, {UInt(0), UInt(2048), UInt(1), UInt(2048), UInt(0), UInt(0), UInt(aCredit)});
}

}  // namespace zeq::clientpeer
