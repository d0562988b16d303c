#include "uDallowWork.h"

#include <utility>

TDallowWork::~TDallowWork() {
  for (TSlot& slot : FSlots) Join(slot);
}

int TDallowWork::Start() {
  FStopping = false;
  return ++FSerial;
}

void TDallowWork::Connecting() {
  FLastReason.clear();
  FState = csConnecting;
}

bool TDallowWork::Opened() {
  if (FState != csConnecting) return false;
  FState = csConnected;
  return true;
}

TDallowWork::TConnectEnd TDallowWork::ConnectEnded(int aSerial, bool aActive) {
  if (aSerial != Serial() || FState != csConnecting) return ceStale;
  if (aActive) return ceAwaitOpen;
  FState = csDisconnected;
  return ceFailed;
}

bool TDallowWork::StopDrops(bool aActive) {
  if (FStopping || FState == csConnecting || !aActive) return true;
  FStopping = true;
  FState = csClosing;
  return false;
}

void TDallowWork::Dropped(bool aActive) {
  FStopping = false;
  if (!aActive) FState = csDisconnected;
}

bool TDallowWork::NoteReason(const std::string& aReason) {
  if (FStopping || CurrentStopped() || !FLastReason.empty()) return false;
  FLastReason = aReason;
  return true;
}

void TDallowWork::KeepReason(const std::string& aReason) {
  if (FLastReason.empty()) FLastReason = aReason;
}

bool TDallowWork::Disconnected(const std::string& aNoAnswer) {
  if (FStopping || !FLastReason.empty()) return false;
  if (FState == csConnected) FLastReason = "the connection was lost without a close";
  if (FState != csConnecting || CurrentStopped()) return false;
  FLastReason = aNoAnswer;
  return true;
}

void TDallowWork::Join(TSlot& aSlot) {
  if (aSlot.Thread.joinable()) aSlot.Thread.join();
}

bool TDallowWork::Run(TKind aKind, std::function<void()> aWork) {
  TSlot& slot = FSlots.at(aKind);
  {
    std::lock_guard<std::mutex> lock(FLock);
    if (slot.Running) return false;
    slot.Running = true;
  }
  // The thread of the last work of this kind has ended (or ends now).
  Join(slot);
  slot.Thread = std::thread([this, aKind, work = std::move(aWork)] {
    try {
      work();
    } catch (...) {
      // The work reports its own failures; nothing may leave the thread.
    }
    {
      std::lock_guard<std::mutex> lock(FLock);
      FSlots.at(aKind).Running = false;
    }
    FEnded.notify_all();
  });
  return true;
}

bool TDallowWork::Running(TKind aKind) const {
  std::lock_guard<std::mutex> lock(FLock);
  return FSlots.at(aKind).Running;
}

void TDallowWork::Wait(TKind aKind) {
  {
    std::unique_lock<std::mutex> lock(FLock);
    FEnded.wait(lock, [&] { return !FSlots.at(aKind).Running; });
  }
  Join(FSlots.at(aKind));
}

void TDallowWork::EndWork(const std::function<void()>& aCancel, std::chrono::milliseconds aRecancel) {
  Stop();
  auto anyRunning = [this] {
    for (const TSlot& slot : FSlots)
      if (slot.Running) return true;
    return false;
  };
  for (;;) {
    if (aCancel) aCancel();
    std::unique_lock<std::mutex> lock(FLock);
    if (FEnded.wait_for(lock, aRecancel, [&] { return !anyRunning(); })) break;
  }
  for (TSlot& slot : FSlots) Join(slot);
}

const char* GetOutcomeText(TGetOutcome aOutcome) {
  switch (aOutcome) {
    case goAccept:
      return "accepted";
    case goReject:
      return "rejected";
    case goRelease:
      return "released";
    case goRequeue:
      return "requeued";
  }
  return "";
}

int TakeMessages(int aCount, int aTimeoutMs, const std::function<bool(int)>& aGetOne) {
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + milliseconds(aTimeoutMs);
  int taken = 0;
  while (taken < aCount) {
    const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
    if (left <= 0 || !aGetOne(static_cast<int>(left))) break;
    ++taken;
  }
  return taken;
}

std::string GetLine(int aTaken, int aCount, const std::string& aAddress, const std::string& aHow) {
  return "#get: " + std::to_string(aTaken) + " of " + std::to_string(aCount) + " messages from " + aAddress +
         ": " + aHow;
}
