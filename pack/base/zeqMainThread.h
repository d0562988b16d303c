// Where a component's events run, and the hand-off of calls to the main thread.
// The GUI installs a dispatcher backed by its event loop; tests and headless
// programs use the default pumped queue and call Pump/WaitAndPump themselves.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace zeq {

enum TwsNotifyEvent : std::uint8_t { neNoSync = 0, neAsynchronous = 1, neSynchronous = 2 };

class TzeqMainThreadDispatcher {
 public:
  virtual ~TzeqMainThreadDispatcher() = default;
  // Queue a call to run later on the main thread.
  virtual void Post(std::function<void()> aCall) = 0;
  virtual bool IsMainThread() const = 0;
};

// The default dispatcher: a queue that the main thread drains.
class TzeqPumpedMainThread : public TzeqMainThreadDispatcher {
 public:
  TzeqPumpedMainThread() : FMainThread(std::this_thread::get_id()) {}
  void Post(std::function<void()> aCall) override;
  bool IsMainThread() const override { return std::this_thread::get_id() == FMainThread; }
  // Makes the calling thread the main thread.
  void SetMainThread() { FMainThread = std::this_thread::get_id(); }
  // Runs every queued call; returns how many ran.
  int Pump();
  // Waits up to aTimeoutMs for a call to arrive, then pumps. Returns how many ran.
  int WaitAndPump(int aTimeoutMs);

 private:
  std::mutex FLock;
  std::condition_variable FArrived;
  std::deque<std::function<void()>> FCalls;
  std::thread::id FMainThread;
};

// The process-wide default dispatcher (constructed on the thread that starts the program).
TzeqPumpedMainThread& DefaultMainThread();
// Installs aDispatcher (not owned); nullptr goes back to the default.
void SetMainThreadDispatcher(TzeqMainThreadDispatcher* aDispatcher);
bool IsMainThread();
// Hands aCall to the main thread without waiting; on the main thread it runs at once.
void QueueOnMainThread(std::function<void()> aCall);
// Hands aCall to the main thread without waiting, queued behind every call
// handed over before it, also when the caller is the main thread.
void PostOnMainThread(std::function<void()> aCall);
// Hands aCall to the main thread and waits until it has run; on the main thread
// it runs at once. An exception thrown by the call is raised again here.
void SynchronizeOnMainThread(const std::function<void()>& aCall);
// Runs aCall where aMode says: here, queued, or queued and waited for.
void NotifyOnThread(TwsNotifyEvent aMode, std::function<void()> aCall);

}  // namespace zeq
