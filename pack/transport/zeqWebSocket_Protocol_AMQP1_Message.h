// The engine that the AMQP 1.0 protocol component keeps on each transport
// connection: a client-role engine with two informative properties, and a
// gate that tells the component when the transport's read thread is inside
// the engine, so that the engine is never stopped under its feet.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "zeqAMQP1_Client.h"

namespace zeq {

class TzeqWSAMQP1Message : public TzeqAMQP1_Client {
 public:
  explicit TzeqWSAMQP1Message(void* aOwner = nullptr) : TzeqAMQP1_Client(aOwner) {}
  ~TzeqWSAMQP1Message() override = default;

  // Informative only: nothing in the pack sets or reads them.
  std::uint64_t ThreadId() const { return FThreadId; }
  void SetThreadId(std::uint64_t aValue) { FThreadId = aValue; }
  const std::string& ConnectionId() const { return FConnectionId; }
  void SetConnectionId(const std::string& aValue) { FConnectionId = aValue; }

  // Received bytes enter the engine between EnterRead (false once the engine
  // is stopped: the bytes are dropped) and LeaveRead.
  bool EnterRead();
  void LeaveRead();
  // Closes the gate and waits until no other thread is inside a read; a
  // call from the reading thread itself does not wait for itself. True for
  // the call that closed it.
  bool CloseReadGate();
  bool ReadGateClosed();

 private:
  std::uint64_t FThreadId = 0;
  std::string FConnectionId;

  std::mutex FGateLock;
  std::condition_variable FGateChanged;
  bool FGateClosed = false;
  int FReaders = 0;
  std::thread::id FReader{};
};

}  // namespace zeq
