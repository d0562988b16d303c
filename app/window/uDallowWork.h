// The connection's lifecycle as the window runs it, without widgets: the
// number of each Start, its state (connecting, connected, closing), the
// Stop that ends it, the reason it went away, and the work that runs on
// threads of its own (the connect, a Get Message) while the window goes on.
// Nothing here uses Qt, so the rules can be checked without a display.
//
// The state, the reason, and starting, waiting for and ending work belong
// to one thread (the window's main thread); Stopped, Serial and Running may
// be asked from any thread.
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

  enum TState : std::uint8_t { csDisconnected, csConnecting, csConnected, csClosing };

  // A new connection: its number (1, 2, ...); no Stop of it yet.
  int Start();
  // Its connect begins (the options were good): connecting, no reason yet.
  void Connecting();
  TState State() const { return FState; }
  // A Stop's clean close is under way.
  bool Stopping() const { return FStopping; }
  // Why the last connection went away, unless the user ended it.
  const std::string& LastReason() const { return FLastReason; }
  // The broker's open came: connected, unless a Stop came first. True when
  // it is now connected.
  bool Opened();
  // The end of the connect of connection aSerial (aActive: whether the
  // transport is up): a connection since replaced or stopped, one that
  // failed (now disconnected), or one that now waits for the broker's open.
  enum TConnectEnd : std::uint8_t { ceStale, ceFailed, ceAwaitOpen };
  TConnectEnd ConnectEnded(int aSerial, bool aActive);
  // Stop pressed (after Stop()): true when the connection is dropped at once
  // (a second Stop, a connect under way, or no transport up); else its close
  // begins (closing).
  bool StopDrops(bool aActive);
  // The transport was let go; disconnected unless it is still up (aActive).
  void Dropped(bool aActive);
  // A reason why the connection goes away: kept when it is the first of a
  // connection the user did not end. True when kept.
  bool NoteReason(const std::string& aReason);
  // aReason, unless one is known already.
  void KeepReason(const std::string& aReason);
  // The connection went away: with no reason known, a connected one was
  // lost without a close, and one still connecting was ended by the peer
  // unasked (aNoAnswer; then true).
  bool Disconnected(const std::string& aNoAnswer);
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
  TState FState = csDisconnected;
  bool FStopping = false;
  std::string FLastReason;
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
