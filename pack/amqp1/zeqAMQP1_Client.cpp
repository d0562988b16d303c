#include "zeqAMQP1_Client.h"

#include <algorithm>
#include <chrono>

namespace zeq {

namespace {

// Overwrites a secret before its memory is released.
void Wipe(std::string& aSecret) {
  volatile char* p = aSecret.data();
  for (std::size_t i = 0; i < aSecret.size(); ++i) p[i] = 0;
  aSecret.clear();
}

void Wipe(TBytes& aSecret) {
  volatile std::uint8_t* p = aSecret.data();
  for (std::size_t i = 0; i < aSecret.size(); ++i) p[i] = 0;
  aSecret.clear();
}

// The mechanisms a sasl-mechanisms frame offers, as "A, B, C".
std::string OfferedMechanisms(TzeqAMQP1FrameSaslMechanisms& aMechanisms) {
  std::string offered;
  TzeqAMQP1DescribedListFields& fields = aMechanisms.Fields();
  for (int i = 0; i < fields.Count(); ++i) {
    if (!offered.empty()) offered += ", ";
    offered += fields.Items(i)->ValueString();
  }
  return offered.empty() ? "none" : PeerText(offered);
}

}  // namespace

// ---------------------------------------------------------------------------
// Options

TzeqAMQP1Authentication::~TzeqAMQP1Authentication() {
  Wipe(FPassword);
}

void TzeqAMQP1Authentication::Assign(const TzeqAMQP1Authentication& aSource) {
  if (&aSource == this) return;
  FAuthType = aSource.FAuthType;
  FUsername = aSource.FUsername;
  SetPassword(aSource.FPassword);
}

void TzeqAMQP1Authentication::SetPassword(const std::string& aValue) {
  if (&aValue == &FPassword) return;
  Wipe(FPassword);
  FPassword = aValue;
}

void TzeqAMQP1Options::Assign(const TzeqAMQP1Options& aSource) {
  if (&aSource == this) return;
  FAuthentication.Assign(aSource.FAuthentication);
  FChannelMax = aSource.FChannelMax;
  FContainerId = aSource.FContainerId;
  FCreditSize = aSource.FCreditSize;
  FWindowSize = aSource.FWindowSize;
  FIdleTimeout = aSource.FIdleTimeout;
  FMaxFrameSize = aSource.FMaxFrameSize;
  FMaxLinksPerSession = aSource.FMaxLinksPerSession;
}

// ---------------------------------------------------------------------------
// TzeqAMQP1_Client

TzeqAMQP1_Client::TzeqAMQP1_Client(void* aOwner) : TzeqAMQP1(aOwner) {}

TzeqAMQP1_Client::~TzeqAMQP1_Client() {
  // The sessions' threads call back into the client: they end first.
  DoClearSessions(true);
  FConnected = false;
  WakeIdleWait();
  CancelIdleCloseWait();
  FIdleTicks->Close();
  FIdleTimeoutTimer.reset();
}

void TzeqAMQP1_Client::Connect() {
  GetAwait().Reset();
  {
    std::lock_guard<std::mutex> lock(FRefusalLock);
    FEndReason.clear();
  }
  FConnected = true;
  // A fresh stream: nothing of a former connection is carried over.
  FTransportGoing = false;
  FIntakeStopped = false;
  FOpenReceived = false;
  FProtocolIdSent = -1;
  FSASLInitSent = false;
  DoConnectionState(amqp1csStart);
  FChannelMax = FAMQPOptions.ChannelMax();
  FWindowSize = FAMQPOptions.WindowSize();
  FCreditSize = FAMQPOptions.CreditSize();
  FMaxFrameSize = FAMQPOptions.MaxFrameSize();
  // After the options: the supervision's owner comes with the session list,
  // which takes the engine's values of now.
  DoStartIdleTimeout();
  const bool sasl = FAMQPOptions.Authentication().AuthType() != amqp1authNone;
  auto writer = LockWriter();
  DoWriteProtocolHeader(sasl);
  if (!sasl) {
    // Without SASL the AMQP header is followed by the open, as after a
    // successful SASL outcome.
    DoConnectionState(amqp1csHeaderSent);
    DoWriteOpen();
    DoOpenWritten();
  }
  writer.Release();
}

void TzeqAMQP1_Client::Disconnect() {
  TInUse use(this);
  FTransportGoing = true;
  DoStopIdleTimeout();
  CancelIdleCloseWait();
  // Requests still waiting end at once with the reason, before the sessions
  // go (which ends what waits on them the same way).
  GetAwait().Abandon(ConnectionEndReason());
  DropPendingClose();
  Clear();
  DoConnectionState(amqp1csEnd);
  FConnected = false;
  WakeIdleWait();
  // An idle tick in progress ends at once now; wait for it (unless this is
  // the tick itself), so nothing of the supervision runs after Disconnect.
  FIdleTicks->WaitForRunning();
}

void TzeqAMQP1_Client::WakeIdleWait() {
  { std::lock_guard<std::mutex> lock(FIdleWaitLock); }
  FIdleWait.notify_all();
}

// ---------------------------------------------------------------------------
// SASL

void TzeqAMQP1_Client::DoReadSASLMechanisms(TzeqAMQP1Frame* aFrame) {
  auto* mechanisms = dynamic_cast<TzeqAMQP1FrameSaslMechanisms*>(aFrame->Body().Command());
  if (mechanisms == nullptr) return;
  const TzeqAMQP1AuthenticationType authType = FAMQPOptions.Authentication().AuthType();
  // Without a user of its own (anonymous authentication, or no user name)
  // the client logs in anonymously where the peer allows it; PLAIN with the
  // anonymous login is the fallback.
  const bool anonymous = authType == amqp1authSASLAnonymous ||
                         (authType == amqp1authSASLPlain && FAMQPOptions.Authentication().Username().empty());
  std::string accepted;
  if (authType == amqp1authNone) {
    accepted = "none (SASL is off)";
  } else if (anonymous && mechanisms->Anonymous()) {
    FSASLMechanism = "ANONYMOUS";
  } else if (mechanisms->Plain()) {
    FSASLMechanism = "PLAIN";
  } else if (authType == amqp1authSASLExternal && mechanisms->_External()) {
    FSASLMechanism = "EXTERNAL";
  } else {
    accepted = authType == amqp1authSASLAnonymous  ? "PLAIN, ANONYMOUS"
               : authType == amqp1authSASLExternal ? "PLAIN, EXTERNAL"
                                                   : "PLAIN";
  }
  if (!accepted.empty())
    throw TzeqAMQP1Exception(
        Format("The peer offers no SASL mechanism that this client accepts. Offered: %s. Accepted: %s.",
               {OfferedMechanisms(*mechanisms), accepted}));
  DoWriteSASLInit();
}

void TzeqAMQP1_Client::DoWriteSASLInit() {
  TzeqAMQP1FrameSaslInit init;
  init.SetMechanism(FSASLMechanism);
  init.SetHostname(FHost);
  if (FSASLMechanism == "PLAIN") {
    const TzeqAMQP1Authentication& auth = FAMQPOptions.Authentication();
    init.DoInitialResponse(auth.Username(), auth.Password());
  }
  // ANONYMOUS and EXTERNAL send an empty initial response: no trace token,
  // and the identity of the TLS client certificate.
  struct TWipeResponse {
    TzeqAMQP1FrameSaslInit& Init;
    ~TWipeResponse() {
      TBytes response = Init.InitialResponse();
      Init.SetInitialResponse(TBytes(response.size(), 0));
      Wipe(response);
    }
  } wipe{init};
  DoWriteFrame(amqp1ftSASL, &init, 0);
  FSASLInitSent = true;
}

void TzeqAMQP1_Client::DoReadSASLOutcome(TzeqAMQP1Frame* aFrame) {
  auto* outcome = dynamic_cast<TzeqAMQP1FrameSaslOutcome*>(aFrame->Body().Command());
  if (outcome == nullptr) return;
  // An outcome answers this side's sasl-init; before it, it would let the
  // connection go on unauthenticated.
  if (!FSASLInitSent)
    throw TzeqAMQP1Exception("The peer sent a sasl-outcome before the client sent its sasl-init.");
  const TzeqAMQP1SaslCode code = outcome->Code();
  if (!DoSASLAuthenticationEvent(code) || code != amqp1sascOk) return;
  auto writer = LockWriter();
  DoWriteProtocolHeader(false);
  DoConnectionState(amqp1csHeaderSent);
  DoWriteOpen();
  DoOpenWritten();
  writer.Release();
}

bool TzeqAMQP1_Client::DoSASLAuthenticationEvent(TzeqAMQP1SaslCode aCode) {
  if (!OnAMQPSASLAuthentication) return true;
  bool handled = false;
  OnAMQPSASLAuthentication(this, aCode, SaslCodeText(aCode), handled);
  return !handled;
}

// ---------------------------------------------------------------------------
// Open

void TzeqAMQP1_Client::DoWriteOpen() {
  TzeqAMQP1FrameOpen open;
  open.SetContainerId(FAMQPOptions.ContainerId().empty() ? "Tarnwick-" + NewGuidText()
                                                         : FAMQPOptions.ContainerId());
  open.SetHostname(FHost);
  open.SetChannelMax(FAMQPOptions.ChannelMax());
  open.SetMaxFrameSize(FAMQPOptions.MaxFrameSize());
  open.SetIdleTimeout(FAMQPOptions.IdleTimeout());
  if (FAMQPOptions.IdleTimeout() != 0)
    FHeartBeat.SetInterval(static_cast<std::int32_t>(FAMQPOptions.IdleTimeout() / 2));
  FHeartBeat.SetEnabled(false);
  DoWriteFrame(amqp1ftAMQP, &open, 0);
}

// ---------------------------------------------------------------------------
// Idle supervision

bool TzeqAMQP1_Client::RunIdleTick(const std::shared_ptr<TzeqTickGuard>& aTicks,
                                   const std::function<void()>& aTick) {
  return aTicks->Run([&] {
    try {
      aTick();
    } catch (...) {
      // The tick reports its own failures; nothing may escape into the timer.
    }
  });
}

void TzeqAMQP1_Client::DoStartIdleTimeout() {
  const std::uint32_t idle = FAMQPOptions.IdleTimeout();
  if (idle == 0 || idle >= 1073741823u) return;
  if (!FIdleTimeoutTimer) {
    auto timer = std::make_unique<TzeqTimer>();
    timer->SetDebugName("IdleTimeout");
    timer->SetNotifyEvents(neNoSync);
    // On the connection's owner, between its passes: no thread of its own.
    if (std::shared_ptr<TzeqAMQP1SessionOwner> owner = Sessions().Owner()) {
      FIdleHost = owner->Timers();
      timer->SetHost(FIdleHost);
    }
    std::shared_ptr<TzeqTickGuard> ticks = FIdleTicks;
    timer->OnTimer = [this, ticks](TzeqTimer* Sender) {
      RunIdleTick(ticks, [this, Sender] {
        try {
          OnIdleTimeoutTimerEvent(Sender);
        } catch (const std::exception& E) {
          OnIdleTimeoutTimerExceptionEvent(Sender, E);
        }
      });
    };
    timer->OnException = [this, ticks](TzeqTimer* Sender, const std::exception& E) {
      RunIdleTick(ticks, [this, Sender, &E] { OnIdleTimeoutTimerExceptionEvent(Sender, E); });
    };
    FIdleTimeoutTimer = std::move(timer);
  }
  // Silence longer than twice the time-out ends the connection; it is
  // looked for every quarter of the time-out, so the close comes at most a
  // quarter late.
  FIdleTimeoutTimer->SetInterval(static_cast<int>(std::max<std::uint32_t>(idle / 4, 1)));
  if (!FIdleTimeoutTimer->Enabled()) {
    if (FIdleHost) FIdleHost->SetClock(Clock());
    FIdleTimeoutTimer->SetClock(Clock());
    FIdleTimeoutTimer->SetEnabled(true);
  }
}

void TzeqAMQP1_Client::DoStopIdleTimeout() {
  if (FIdleTimeoutTimer) FIdleTimeoutTimer->SetEnabled(false);
}

void TzeqAMQP1_Client::CancelIdleCloseWait() {
  std::uint64_t wait = FIdleCloseWait.exchange(0);
  if (wait != 0 && FIdleHost) FIdleHost->Cancel(wait);
}

void TzeqAMQP1_Client::OnIdleTimeoutTimerEvent(TzeqTimer* Sender) {
  (void)Sender;
  if (!FConnected) return;  // a pass that fired while Disconnect stopped the timer
  // Measured on the monotonic clock: a change of the wall clock (daylight
  // saving, a time sync) neither ends a healthy connection nor hides a dead one.
  const auto idle = std::chrono::milliseconds(2 * static_cast<std::int64_t>(FAMQPOptions.IdleTimeout()));
  if (Clock()->Now() <= LastReadTick() + idle) return;
  // The supervision ends before the close leaves: whoever sees the close
  // finds it stopped.
  DoStopIdleTimeout();
  DoWriteClose("idle-timeout-exceeded", "The Idle timeout has been exceeded.", "");
  // A peer that stayed silent this long answers no request either: what
  // waits for an answer ends now, with the reason.
  const std::string reason =
      "The connection has been closed by this side: idle-timeout-exceeded The Idle "
      "timeout has been exceeded.";
  SetConnectionEndReason(reason);
  AbandonRequests(reason);
  const std::string unanswered =
      Format("The peer did not end the connection within %d ms after the idle timeout close.",
             static_cast<std::int64_t>(kIdleCloseWaitMs));
  const auto deadline = Clock()->Now() + std::chrono::milliseconds(kIdleCloseWaitMs);
  if (FIdleHost && FIdleHost->InTick()) {
    // On the owner the wait for the end of the connection is a deadline, so
    // that the sessions' passes go on meanwhile.
    std::shared_ptr<TzeqTickGuard> ticks = FIdleTicks;
    CancelIdleCloseWait();
    FIdleCloseWait = FIdleHost->After(deadline, [this, ticks, unanswered] {
      RunIdleTick(ticks, [this, &unanswered] {
        FIdleCloseWait = 0;
        if (FConnected)
          OnIdleTimeoutTimerExceptionEvent(FIdleTimeoutTimer.get(), TzeqAMQP1Exception(unanswered));
      });
    });
    return;
  }
  // Wait for the transport to report the end of the connection.
  bool ended;
  {
    std::unique_lock<std::mutex> lock(FIdleWaitLock);
    ended = Clock()->WaitUntil(lock, FIdleWait, deadline, [this] { return !FConnected; });
  }
  if (!ended) throw TzeqAMQP1Exception(unanswered);
}

void TzeqAMQP1_Client::OnIdleTimeoutTimerExceptionEvent(TzeqTimer* Sender, const std::exception& E) {
  (void)Sender;
  ReportException(E);
}

void TzeqAMQP1_Client::DoClear() {
  TzeqAMQP1::DoClear();
}

}  // namespace zeq
