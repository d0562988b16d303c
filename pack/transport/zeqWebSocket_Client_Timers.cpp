// The ticks of the heartbeat, heartbeat time-out and watchdog timers.
#include <cmath>

#include "zeqWebSocket_Client.h"

namespace zeq {

namespace {
// Whole seconds between two date-times, rounded down.
std::int64_t SecondsBetween(TDateTime aA, TDateTime aB) {
  return static_cast<std::int64_t>(std::floor(std::fabs(aA - aB) * 86400.0 + 1e-6));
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
  if (SecondsBetween(connection->LastPing(), connection->LastPong()) < timeout) {
    connection->SetFirstPing(0);  // the last ping was answered in time
    return;
  }
  const TDateTime now = Now();
  bool fire = false;
  if (interval >= timeout && SecondsBetween(connection->LastPing(), now) >= timeout)
    fire = true;
  else if (timeout >= interval && SecondsBetween(connection->FirstPing(), now) >= timeout)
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
