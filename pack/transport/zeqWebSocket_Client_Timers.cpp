// The ticks of the heartbeat, heartbeat time-out and watchdog timers.
#include <chrono>
#include <climits>

#include "zeqWebSocket_Client.h"

namespace zeq {

namespace {
// Whole seconds between two moments of the client's clock (ticks of
// steady_clock's time points), rounded down; a moment of 0 (none) is endlessly far from
// any other, and none is no time from none (no ping yet, so none is owed).
std::int64_t SecondsBetween(std::chrono::steady_clock::rep aA, std::chrono::steady_clock::rep aB) {
  if (aA == 0 && aB == 0) return 0;
  if (aA == 0 || aB == 0) return INT64_MAX;
  const std::chrono::steady_clock::duration between(aA > aB ? aA - aB : aB - aA);
  return std::chrono::duration_cast<std::chrono::seconds>(between).count();
}
}  // namespace

void TzeqWSClient::OnHeartBeatEvent(TzeqTimer* /*Sender*/) {
  if (IsDestroying()) return;
  auto connection = CurrentConnection();
  if (!connection || connection->Disconnected()) return;
  try {
    bool handled = false;
    if (OnBeforeHeartBeat) OnBeforeHeartBeat(this, connection.get(), handled);
    if (handled) return;
    bool done = false;
    if (!connection->Protocol().empty())
      for (TzeqWSProtocol* p : ProtocolsSnapshot())
        if (MatchesProtocol(connection->Protocol(), p)) done = p->DoHeartBeat();
    if (!done) Ping("");
    // Not after a disconnect stopped the heartbeat meanwhile (it stops the
    // heartbeat, then the time-out, each under the timers' lock).
    std::lock_guard<std::recursive_mutex> lock(FTimersLock);
    if (FHeartBeatTimer && FHeartBeatTimer->Enabled()) DoStartHeartBeatTimeout();
  } catch (const std::exception& e) {
    DoConnectionException(connection.get(), e.what(), std::current_exception(), true);
  }
}

void TzeqWSClient::OnHeartBeatTimeoutEvent(TzeqTimer* /*Sender*/) {
  if (IsDestroying()) return;
  auto connection = CurrentConnection();
  if (!connection) return;
  const int timeout = FHeartBeat.Timeout();
  const int interval = FHeartBeat.Interval();
  if (SecondsBetween(connection->LastPingTick(), connection->LastPongTick()) < timeout) {
    connection->SetFirstPing(0);  // the last ping was answered in time
    return;
  }
  const auto now = Clock()->Now().time_since_epoch().count();
  bool fire = false;
  if (interval >= timeout && SecondsBetween(connection->LastPingTick(), now) >= timeout)
    fire = true;
  else if (timeout >= interval && SecondsBetween(connection->FirstPingTick(), now) >= timeout)
    fire = true;
  if (!fire) return;
  DoStopHeartBeatTimeout();
  DoConnectionException(connection.get(), "HeartBeat Timeout exceeded.", nullptr, true);
}

void TzeqWSClient::OnWatchDogEvent(TzeqTimer* /*Sender*/) {
  const int attempts = FWatchDog.Attempts();
  if (IsDestroying() || FConnecting || (attempts >= 1 && FWatchDogAttempts >= attempts)) return;
  bool handled = false;
  if (OnBeforeWatchDog) OnBeforeWatchDog(this, handled);
  // The attempt is counted before the activation is handed on, so that a
  // connect that succeeds at once resets the count for good.
  if (attempts >= 1 && ++FWatchDogAttempts >= attempts) DoStopWatchDog();
  if (!handled) {
    if (NotifyEvents() != neNoSync && !FThreadStart && !Active()) {
      std::weak_ptr<int> life = FLifeToken;
      QueueOnMainThread([this, life] {
        if (life.expired()) return;
        try {
          SetActive(true);
        } catch (const std::exception& e) {
          DoConnectionException(Connection(), e.what(), std::current_exception(), true);
        }
      });
    } else if (!Active()) {
      Start();
    }
  }
}

void TzeqWSClient::OnTimerExceptionEvent(TzeqTimer* /*Sender*/, const std::exception& E) {
  DoConnectionException(Connection(), E.what(), std::current_exception(), true);
}

}  // namespace zeq
