// The connection engine in the role of a client: the connect sequence
// (protocol header, SASL, AMQP header, open), the idle supervision, and the
// options a user sets.
//
// SASL: the client answers the peer's sasl-mechanisms with PLAIN (RFC 4616)
// whenever the peer offers it. Without PLAIN it sends ANONYMOUS when the
// authentication type is amqp1authSASLAnonymous and EXTERNAL (the TLS client
// certificate is the credential) when it is amqp1authSASLExternal, if the peer
// offers that mechanism; a client set up for PLAIN never falls back to
// ANONYMOUS. When nothing acceptable is offered the failure is reported
// through OnAMQPException at once. The password never appears in any event
// text or exception message.
//
// TzeqAMQP1_Client is implemented in two files: zeqAMQP1_Client.cpp holds the
// options, the connect sequence, SASL, the open and the idle supervision;
// zeqAMQP1_Client_Requests.cpp holds the requests on an open connection
// (sessions and links created and closed) and the handling of the peer's
// begin and end.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "zeqAMQP1.h"
#include "zeqAMQP1_Session.h"
#include "zeqTimer.h"

namespace zeq {

// Whether SASL is used, and the credentials.
class TzeqAMQP1Authentication {
 public:
  TzeqAMQP1Authentication() = default;
  TzeqAMQP1Authentication(const TzeqAMQP1Authentication& aSource) { Assign(aSource); }
  TzeqAMQP1Authentication& operator=(const TzeqAMQP1Authentication& aSource) {
    Assign(aSource);
    return *this;
  }
  ~TzeqAMQP1Authentication();

  void Assign(const TzeqAMQP1Authentication& aSource);

  TzeqAMQP1AuthenticationType AuthType() const { return FAuthType; }
  void SetAuthType(TzeqAMQP1AuthenticationType aValue) { FAuthType = aValue; }
  const std::string& Username() const { return FUsername; }
  void SetUsername(const std::string& aValue) { FUsername = aValue; }
  const std::string& Password() const { return FPassword; }
  void SetPassword(const std::string& aValue);

 private:
  TzeqAMQP1AuthenticationType FAuthType = amqp1authSASLPlain;
  std::string FUsername = "guest";
  std::string FPassword;  // no built-in password: the application sets it
};

// What the client announces in its open and copies into the engine.
class TzeqAMQP1Options {
 public:
  TzeqAMQP1Options() = default;
  TzeqAMQP1Options(const TzeqAMQP1Options& aSource) { Assign(aSource); }
  TzeqAMQP1Options& operator=(const TzeqAMQP1Options& aSource) {
    Assign(aSource);
    return *this;
  }

  void Assign(const TzeqAMQP1Options& aSource);

  TzeqAMQP1Authentication& Authentication() { return FAuthentication; }
  const TzeqAMQP1Authentication& Authentication() const { return FAuthentication; }
  void SetAuthentication(const TzeqAMQP1Authentication& aValue) { FAuthentication.Assign(aValue); }
  // max-frame-size of the open: the largest frame accepted from the peer.
  std::uint32_t MaxFrameSize() const { return FMaxFrameSize; }
  void SetMaxFrameSize(std::uint32_t aValue) { FMaxFrameSize = aValue; }
  std::uint16_t ChannelMax() const { return FChannelMax; }
  void SetChannelMax(std::uint16_t aValue) { FChannelMax = aValue; }
  // container-id of the open; empty means "Tarnwick-" and a fresh GUID.
  const std::string& ContainerId() const { return FContainerId; }
  void SetContainerId(const std::string& aValue) { FContainerId = aValue; }
  std::uint32_t CreditSize() const { return FCreditSize; }
  void SetCreditSize(std::uint32_t aValue) { FCreditSize = aValue; }
  std::uint32_t WindowSize() const { return FWindowSize; }
  void SetWindowSize(std::uint32_t aValue) { FWindowSize = aValue; }
  // idle-time-out of the open in milliseconds, and the base of the idle supervision.
  std::uint32_t IdleTimeout() const { return FIdleTimeout; }
  void SetIdleTimeout(std::uint32_t aValue) { FIdleTimeout = aValue; }
  // handle-max of each begin is this value minus 1.
  std::uint32_t MaxLinksPerSession() const { return FMaxLinksPerSession; }
  void SetMaxLinksPerSession(std::uint32_t aValue) { FMaxLinksPerSession = aValue; }

 private:
  TzeqAMQP1Authentication FAuthentication;
  std::uint16_t FChannelMax = 255;
  std::string FContainerId;
  std::uint32_t FCreditSize = 300;
  std::uint32_t FWindowSize = 65535;
  std::uint32_t FIdleTimeout = 60000;
  std::uint32_t FMaxFrameSize = 2147483647u;
  std::uint32_t FMaxLinksPerSession = 1024;
};

// Set when the open is written: Interval = idle-time-out / 2, Enabled False.
// The heartbeat that runs is the transport's.
class TzeqAMQP1HeartBeat {
 public:
  void Assign(const TzeqAMQP1HeartBeat& aSource) {
    FEnabled = aSource.FEnabled;
    FInterval = aSource.FInterval;
  }
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool aValue) { FEnabled = aValue; }
  std::int32_t Interval() const { return FInterval; }
  void SetInterval(std::int32_t aValue) { FInterval = aValue; }

 private:
  bool FEnabled = false;
  std::int32_t FInterval = 0;
};

// Raised for every sasl-outcome with the code's description; a handler that
// sets Handled takes the rest of the connect sequence over.
using TzeqAMQP1SASLAuthenticationEvent = std::function<void(TzeqAMQP1* Sender, TzeqAMQP1SaslCode aCode,
                                                            const std::string& aDescription, bool& Handled)>;

// The peer's begin answered a session (OnAMQPSessionOpen), or the peer's end
// ended it (OnAMQPSessionClose). Raised on the transport's reading thread.
using TzeqAMQP1SessionOpenEvent =
    std::function<void(TzeqAMQP1* Sender, TzeqAMQP1Session* aSession, TzeqAMQP1FrameBegin* aBegin)>;
using TzeqAMQP1SessionCloseEvent =
    std::function<void(TzeqAMQP1* Sender, TzeqAMQP1Session* aSession, TzeqAMQP1FrameEnd* aEnd)>;

class TzeqAMQP1_Client : public TzeqAMQP1 {
 public:
  explicit TzeqAMQP1_Client(void* aOwner = nullptr);
  // Ends the idle supervision (waiting for a tick in progress) and frees the
  // timer. Must not run inside the client's own idle tick.
  ~TzeqAMQP1_Client() override;

  // Starts the connection: state START, idle supervision, options into the
  // engine, then the protocol header ("AMQP" 3 1 0 0 with SASL). Without
  // SASL (amqp1authNone) the AMQP header and the open follow at once.
  void Connect();
  // Ends the connection locally: idle supervision off (a tick in progress
  // is waited for), sessions dropped, state END. Call it before freeing a
  // connected client, so that no tick runs while the client is destroyed.
  void Disconnect();
  // True from Connect to Disconnect.
  bool Connected() const { return FConnected; }

  TzeqAMQP1Options& AMQPOptions() { return FAMQPOptions; }
  void SetAMQPOptions(const TzeqAMQP1Options& aValue) { FAMQPOptions.Assign(aValue); }
  TzeqAMQP1HeartBeat& HeartBeat() { return FHeartBeat; }
  void SetHeartBeat(const TzeqAMQP1HeartBeat& aValue) { FHeartBeat.Assign(aValue); }
  const std::string& Host() const { return FHost; }
  void SetHost(const std::string& aValue) { FHost = aValue; }
  // The idle supervision's timer; nullptr until it first starts.
  TzeqTimer* IdleTimeoutTimer() const { return FIdleTimeoutTimer.get(); }

  TzeqAMQP1SASLAuthenticationEvent OnAMQPSASLAuthentication;

  // Virtual operations of the client role.
  // One tick of the idle supervision (on the connection's owner, or on the
  // timer's thread when the sessions run otherwise).
  virtual void OnIdleTimeoutTimerEvent(TzeqTimer* Sender);
  virtual void OnIdleTimeoutTimerExceptionEvent(TzeqTimer* Sender, const std::exception& E);
  virtual void DoStartIdleTimeout();
  virtual void DoStopIdleTimeout();
  virtual void DoWriteOpen();
  // Writes the sasl-init for the mechanism chosen from the peer's offer.
  virtual void DoWriteSASLInit();
  // Raises OnAMQPSASLAuthentication; true unless a handler set Handled.
  virtual bool DoSASLAuthenticationEvent(TzeqAMQP1SaslCode aCode);

  void DoReadSASLMechanisms(TzeqAMQP1Frame* aFrame) override;
  void DoReadSASLOutcome(TzeqAMQP1Frame* aFrame) override;
  void DoClear() override;

  // -------------------------------------------------------------------------
  // Requests on an open connection (zeqAMQP1_Client_Requests.cpp). Each
  // returns none / False while not connected. With options whose Await is
  // set, the request blocks until the peer's answer or the options' Timeout.

  // Begins a session named aName (a GUID when empty) on the lowest free channel.
  TzeqAMQP1Session* CreateSession(const std::string& aName,
                                  TzeqAMQP1MethodOptions_SessionOpen* aOptions = nullptr);
  // Ends the session (with the options' error, if any); false for an unknown name.
  bool CloseSession(const std::string& aName, TzeqAMQP1MethodOptions_SessionClose* aOptions = nullptr);
  // Attaches a link; raises "Session %s not found." for an unknown session.
  // A waiting request that the peer refuses raises with the peer's error.
  TzeqAMQP1SenderLink* CreateSenderLink(const std::string& aSession, const std::string& aName,
                                        const std::string& aTarget,
                                        TzeqAMQP1MethodOptions_CreateSenderLink* aOptions = nullptr);
  TzeqAMQP1ReceiverLink* CreateReceiverLink(const std::string& aSession, const std::string& aName,
                                            const std::string& aSource,
                                            TzeqAMQP1MethodOptions_CreateReceiverLink* aOptions = nullptr);
  // Detaches (closes) the link; false for an unknown link name.
  bool CloseLink(const std::string& aSession, const std::string& aName,
                 TzeqAMQP1MethodOptions_CloseLink* aOptions = nullptr);

  TzeqAMQP1SessionOpenEvent OnAMQPSessionOpen;
  TzeqAMQP1SessionCloseEvent OnAMQPSessionClose;

  virtual TzeqAMQP1Session* DoCreateSession(const std::string& aName);
  virtual bool DoEndSession(const std::string& aName, const std::string& aCondition,
                            const std::string& aDescription, const std::string& aInfo);
  virtual TzeqAMQP1Session* DoOpenSession(const std::string& aName, TzeqAMQP1MethodOptions* aOptions);
  virtual bool DoCloseSession(const std::string& aName, TzeqAMQP1MethodOptions_SessionClose* aOptions);
  virtual TzeqAMQP1Link* DoCreateLink(TzeqAMQP1LinkMode aMode, const std::string& aSession,
                                      const std::string& aName);
  virtual bool DoCloseLink(const std::string& aSession, const std::string& aName,
                           TzeqAMQP1MethodOptions_CloseLink* aOptions);
  virtual void DoAttachLink(TzeqAMQP1Link* aLink, const std::string& aAddress);
  virtual void DoSessionOpenEvent(TzeqAMQP1Session* aSession, TzeqAMQP1FrameBegin* aBegin);
  virtual void DoSessionCloseEvent(TzeqAMQP1Session* aSession, TzeqAMQP1FrameEnd* aEnd);
  void DoReadBegin(TzeqAMQP1Frame* aFrame) override;
  void DoReadEnd(TzeqAMQP1Frame* aFrame) override;
  // A session that ended itself for a fault of the peer is reported closed
  // at once, with its own end (and not again at the peer's answer).
  void OnSessionsSessionErrorEvent(void* Sender, TzeqAMQP1Session* aSession,
                                   TzeqAMQP1FrameEnd* aEnd) override;

  // How long the idle tick waits, after its close, for the connection to end.
  static constexpr int kIdleCloseWaitMs = 10000;

 protected:
  std::string FHost = "localhost";
  TzeqAMQP1HeartBeat FHeartBeat;
  TzeqAMQP1Options FAMQPOptions;
  std::unique_ptr<TzeqTimer> FIdleTimeoutTimer;
  // The mechanism the sasl-init carries: "PLAIN", "ANONYMOUS" or "EXTERNAL".
  std::string FSASLMechanism = "PLAIN";
  // Set once the sasl-init is written: only then may a sasl-outcome come.
  std::atomic<bool> FSASLInitSent{false};

  // Writes the attach of a new link under the waiting pattern; raises when a
  // waiting request learns that the peer refused the link.
  void AttachAwaited(TzeqAMQP1Link* aLink, const std::string& aAddress, TzeqAMQP1MethodOptions* aOptions);

 private:
  // Runs aTick unless the client is being destroyed; false when it did not run.
  static bool RunIdleTick(const std::shared_ptr<TzeqTickGuard>& aTicks, const std::function<void()>& aTick);
  // Wakes the idle tick's wait for the end of the connection.
  void WakeIdleWait();
  // Drops the deadline of the wait for the end after an idle close.
  void CancelIdleCloseWait();

  // The idle timer's ticks, shared with its handlers: the destructor stops
  // later ones and waits for a running one.
  std::shared_ptr<TzeqTickGuard> FIdleTicks = std::make_shared<TzeqTickGuard>();
  std::mutex FIdleWaitLock;
  std::condition_variable FIdleWait;
  // The connection owner's timers when the supervision runs there, and the
  // deadline of the wait for the end after an idle close (0: none).
  std::shared_ptr<TzeqTimerHost> FIdleHost;
  std::atomic<std::uint64_t> FIdleCloseWait{0};
};

}  // namespace zeq
