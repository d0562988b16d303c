/*
 * Counts the threads inside a read under one mutex; closing sets a flag that turns later reads
 * away, then sleeps until LeaveRead brings the count to zero.
 */
#include "zeqWebSocket_Protocol_AMQP1_Message.h"

namespace zeq {

bool TzeqWSAMQP1Message::EnterRead() {
  std::lock_guard<std::mutex> lock(FGateLock);
  if (FGateClosed) return false;
  ++FReaders;
  FReader = std::this_thread::get_id();
  return true;
}

void TzeqWSAMQP1Message::LeaveRead() {
  {
    std::lock_guard<std::mutex> lock(FGateLock);
    --FReaders;
    if (FReaders == 0) FReader = std::thread::id{};
  }
  FGateChanged.notify_all();
}

bool TzeqWSAMQP1Message::CloseReadGate() {
  std::unique_lock<std::mutex> lock(FGateLock);
  const bool first = !FGateClosed;
  FGateClosed = true;
  // Waiting here would never end, since this thread's own LeaveRead can run only after this call
  // returns.
  if (FReaders > 0 && FReader == std::this_thread::get_id()) return first;
  FGateChanged.wait(lock, [this] { return FReaders == 0; });
  return first;
}

bool TzeqWSAMQP1Message::ReadGateClosed() {
  std::lock_guard<std::mutex> lock(FGateLock);
  return FGateClosed;
}

}  // namespace zeq
