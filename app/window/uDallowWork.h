// The connection's lifecycle as the window runs it, without widgets: the
// number of each Start, the Stop that ends it, and the work that runs on
// threads of its own (the connect, a Get Message) while the window goes on.
// Nothing here uses Qt, so the rules can be checked without a display.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class TDallowWork {
 public:
  // The kinds of work; at most one of each runs at a time.
  enum TKind : std::uint8_t { wkConnect, wkGet, wkCount };

  TDallowWork() = default;
  // Waits for the work still running (EndWork has ended it by then).
  ~TDallowWork();
  TDallowWork(const TDallowWork&) = delete;
  TDallowWork& operator=(const TDallowWork&) = delete;

  // A new connection: its number (1, 2, ...). Main thread.
  int Start();
  // The number of the current connection.
  int Serial() const { return FSerial.load(); }
  // The user ended the current connection: what still comes from it is no
  // reason to show, and a connect of it that has not begun does not begin.
  void Stop() { FStopped.store(FSerial.load()); }
  // Whether connection aSerial was stopped (any thread).
  bool Stopped(int aSerial) const { return FStopped.load() == aSerial; }
  bool CurrentStopped() const { return Stopped(FSerial.load()); }

  // Runs aWork on a thread of its own; false (and aWork not run) while work
  // of that kind still runs.
  bool Run(TKind aKind, std::function<void()> aWork);
  bool Running(TKind aKind) const;
  // Waits until the work of aKind has ended.
  void Wait(TKind aKind);
  // Ends everything: stops the current connection, then calls aCancel
  // (which ends what the work waits on) and waits until every work has
  // ended. Woken as each ends; aCancel is called again after aRecancel
  // without an end, for work that began its wait after the cancel before.
  void EndWork(const std::function<void()>& aCancel,
               std::chrono::milliseconds aRecancel = std::chrono::milliseconds(250));

 private:
  struct TSlot {
    std::thread Thread;
    bool Running = false;  // guarded by FLock
  };
  void Join(TSlot& aSlot);
  std::atomic<int> FSerial{0};
  std::atomic<int> FStopped{0};
  mutable std::mutex FLock;
  std::condition_variable FEnded;
  std::array<TSlot, wkCount> FSlots;
};

// What Get Message does with each message it takes: accept, reject, release
// (back to the queue as it was), or requeue (the modified outcome with
// delivery-failed, so the broker counts a redelivery).
enum TGetOutcome : std::uint8_t { goAccept, goReject, goRelease, goRequeue };
// "accepted", "rejected", "released", "requeued".
const char* GetOutcomeText(TGetOutcome aOutcome);

// Takes up to aCount messages within aTimeoutMs in all, one aGetOne at a
// time (given the milliseconds left; true when it brought one); stops at the
// first that brings none. Returns how many came.
int TakeMessages(int aCount, int aTimeoutMs, const std::function<bool(int aLeftMs)>& aGetOne);

// The line for what a Get Message took: "#get: 3 of 5 messages from q: released".
std::string GetLine(int aTaken, int aCount, const std::string& aAddress, const std::string& aHow);
