#include "zeqMainThread.h"

#include <atomic>
#include <exception>

namespace zeq {

namespace {
TzeqPumpedMainThread gDefault;  // constructed before main(), on the main thread
std::atomic<TzeqMainThreadDispatcher*> gDispatcher{nullptr};

TzeqMainThreadDispatcher& Current() {
  TzeqMainThreadDispatcher* d = gDispatcher.load(std::memory_order_acquire);
  return d ? *d : gDefault;
}
}  // namespace

void TzeqPumpedMainThread::Post(std::function<void()> aCall) {
  {
    std::lock_guard<std::mutex> lock(FLock);
    FCalls.push_back(std::move(aCall));
  }
  FArrived.notify_all();
}

int TzeqPumpedMainThread::Pump() {
  int ran = 0;
  for (;;) {
    std::function<void()> call;
    {
      std::lock_guard<std::mutex> lock(FLock);
      if (FCalls.empty()) return ran;
      call = std::move(FCalls.front());
      FCalls.pop_front();
    }
    call();
    ++ran;
  }
}

int TzeqPumpedMainThread::WaitAndPump(int aTimeoutMs) {
  {
    std::unique_lock<std::mutex> lock(FLock);
    FArrived.wait_for(lock, std::chrono::milliseconds(aTimeoutMs), [this] { return !FCalls.empty(); });
  }
  return Pump();
}

TzeqPumpedMainThread& DefaultMainThread() {
  return gDefault;
}

void SetMainThreadDispatcher(TzeqMainThreadDispatcher* aDispatcher) {
  gDispatcher.store(aDispatcher, std::memory_order_release);
}

bool IsMainThread() {
  return Current().IsMainThread();
}

void QueueOnMainThread(std::function<void()> aCall) {
  TzeqMainThreadDispatcher& d = Current();
  if (d.IsMainThread()) {
    aCall();
    return;
  }
  d.Post(std::move(aCall));
}

void PostOnMainThread(std::function<void()> aCall) {
  Current().Post(std::move(aCall));
}

void SynchronizeOnMainThread(const std::function<void()>& aCall) {
  TzeqMainThreadDispatcher& d = Current();
  if (d.IsMainThread()) {
    aCall();
    return;
  }
  struct State {
    std::mutex lock;
    std::condition_variable done_cv;
    bool done = false;
    std::exception_ptr error;
  };
  auto state = std::make_shared<State>();
  d.Post([state, &aCall] {
    try {
      aCall();
    } catch (...) {
      state->error = std::current_exception();
    }
    {
      std::lock_guard<std::mutex> lock(state->lock);
      state->done = true;
    }
    state->done_cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(state->lock);
  state->done_cv.wait(lock, [&] { return state->done; });
  if (state->error) std::rethrow_exception(state->error);
}

void NotifyOnThread(TwsNotifyEvent aMode, std::function<void()> aCall) {
  switch (aMode) {
    case neNoSync:
      aCall();
      break;
    case neAsynchronous:
      QueueOnMainThread(std::move(aCall));
      break;
    case neSynchronous:
      SynchronizeOnMainThread(aCall);
      break;
  }
}

}  // namespace zeq
