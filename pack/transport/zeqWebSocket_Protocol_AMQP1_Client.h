// The AMQP 1.0 protocol component: binds the client transport component to
// one AMQP 1.0 engine per transport connection.
//
// Bound through Client, it starts an engine when the transport reports a
// connection (the engine lives on the connection object, so it is freed with
// it), hands every received chunk to that engine on the transport's read
// thread, writes every byte the engine emits through the transport, answers
// heartbeat ticks with an empty AMQP frame at half the peer's idle time-out,
// drops the transport when the peer closes or the engine reports an
// exception, forwards requests to the engine of the current connection (a
// never-connected fallback engine between connections) and raises the
// engine's events as its own, with itself as Sender.
//
// Threads. Received bytes, and the events of the connection and its endpoints
// they cause (connect, session and link open and close, close, disconnect),
// run on the transport's read thread. The work of every session of the
// connection runs on the connection's one owner thread, a piece at a time: the
// message, sent, outcome and send-failed events of one connection never run
// at the same time. A handler must not wait for what only these threads bring
// (an awaited request answered on its own thread, a GetMessage on the owner
// thread wait out their time-outs; a SendMessage that finds no room fails at
// once). Heartbeats run on the transport's timer thread, requests on the
// caller's thread. The current connection is kept under a lock. The engine's
// Disconnect waits until the read thread has left the engine, and received
// bytes that arrive after it are dropped, so the sessions are never freed
// under a reader.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "zeqAMQP1_Client.h"
#include "zeqWebSocket_Client.h"
#include "zeqWebSocket_Protocol_AMQP1_Message.h"
#include "zeqWebSocket_Protocol_AMQP1_Reconnect.h"

namespace zeq {

// Events of the protocol component; Sender is the component.
using TzeqWSAMQP1BeforeReadFrameEvent =
    std::function<void(TzeqComponent_Base* Sender, TzeqAMQP1Frame* aFrame, bool& Handled)>;
using TzeqWSAMQP1BeforeWriteFrameEvent =
    std::function<void(TzeqComponent_Base* Sender, TzeqAMQP1Frame* aFrame, bool& Handled)>;
using TzeqWSAMQP1SASLAuthenticationEvent = std::function<void(
    TzeqComponent_Base* Sender, TzeqAMQP1SaslCode aCode, const std::string& aDescription, bool& Handled)>;
using TzeqWSAMQP1ConnectEvent = std::function<void(TzeqComponent_Base* Sender, TzeqAMQP1FrameOpen* aOpen)>;
using TzeqWSAMQP1CloseEvent = std::function<void(TzeqComponent_Base* Sender, TzeqAMQP1FrameError* aError)>;
using TzeqWSAMQP1ExceptionEvent = std::function<void(TzeqComponent_Base* Sender, const Exception& E)>;
using TzeqWSAMQP1SessionOpenEvent =
    std::function<void(TzeqComponent_Base* Sender, TzeqAMQP1Session* aSession, TzeqAMQP1FrameBegin* aBegin)>;
using TzeqWSAMQP1SessionCloseEvent =
    std::function<void(TzeqComponent_Base* Sender, TzeqAMQP1Session* aSession, TzeqAMQP1FrameEnd* aEnd)>;
using TzeqWSAMQP1LinkOpenEvent = std::function<void(TzeqComponent_Base* Sender, TzeqAMQP1Session* aSession,
                                                    TzeqAMQP1Link* aLink, TzeqAMQP1FrameAttach* aAttach)>;
using TzeqWSAMQP1LinkCloseEvent = std::function<void(TzeqComponent_Base* Sender, TzeqAMQP1Session* aSession,
                                                     TzeqAMQP1Link* aLink, TzeqAMQP1FrameDetach* aDetach)>;
using TzeqWSAMQP1MessagenEvent =
    std::function<void(TzeqComponent_Base* Sender, TzeqAMQP1Session* aSession, TzeqAMQP1ReceiverLink* aLink,
                       TzeqAMQP1Message* aMessage, TzeqAMQP1MessageDeliveryState& DeliveryState)>;
using TzeqWSAMQP1MessageSentEvent =
    std::function<void(TzeqComponent_Base* Sender, TzeqAMQP1Session* aSession, TzeqAMQP1SenderLink* aLink,
                       const std::string& aMessageId)>;
using TzeqWSAMQP1MessageSentAckEvent =
    std::function<void(TzeqComponent_Base* Sender, TzeqAMQP1Session* aSession, TzeqAMQP1SenderLink* aLink,
                       const std::string& aMessageId, TzeqAMQP1FrameDeliveryStates aDeliveryState,
                       TzeqAMQP1FrameDisposition* aDisposition)>;
// A message kept for a reconnect that fails (the attempts ran out, Close, a
// link the new broker refused) has no session or link left: both are nullptr.
using TzeqWSAMQP1MessageSendFailedEvent =
    std::function<void(TzeqComponent_Base* Sender, TzeqAMQP1Session* aSession, TzeqAMQP1SenderLink* aLink,
                       const std::string& aMessageId, const std::string& aReason)>;
// aCode: the close code that the transport reports.
using TzeqAMQP1DisconnectEvent = std::function<void(TzeqComponent_Base* Sender, int aCode)>;
// Reconnect: attempt aAttempt (from 1) to aHost:aPort starts in aDelayMs.
using TzeqWSAMQP1ReconnectingEvent = std::function<void(TzeqComponent_Base* Sender, int aAttempt,
                                                        int aDelayMs, const std::string& aHost, int aPort)>;
// The connection is back, aElapsedMs after the loss: its sessions and links
// re-established, aResent messages written before the loss sent again.
using TzeqWSAMQP1ReconnectEvent =
    std::function<void(TzeqComponent_Base* Sender, int aAttempt, const std::string& aHost, int aPort,
                       int aElapsedMs, int aResent)>;
// No more attempts: aReason is the last failure. Messages still kept have
// failed (a send-failed event each) before this.
using TzeqWSAMQP1ReconnectFailedEvent =
    std::function<void(TzeqComponent_Base* Sender, const std::string& aReason)>;

class TzeqWSProtocol_AMQP1_Client_Base : public TzeqWSProtocol_Client_Base {
 public:
  explicit TzeqWSProtocol_AMQP1_Client_Base(TzeqComponent_Base* aOwner = nullptr);
  ~TzeqWSProtocol_AMQP1_Client_Base() override;

  // Requests: forwarded to GetEngine; none / False while not connected.
  TzeqAMQP1Session* CreateSession(const std::string& aName,
                                  TzeqAMQP1MethodOptions_SessionOpen* aOptions = nullptr);
  bool CloseSession(const std::string& aName, TzeqAMQP1MethodOptions_SessionClose* aOptions = nullptr);
  TzeqAMQP1SenderLink* CreateSenderLink(const std::string& aSession, const std::string& aName,
                                        const std::string& aTarget,
                                        TzeqAMQP1MethodOptions_CreateSenderLink* aOptions = nullptr);
  TzeqAMQP1ReceiverLink* CreateReceiverLink(const std::string& aSession, const std::string& aName,
                                            const std::string& aSource,
                                            TzeqAMQP1MethodOptions_CreateReceiverLink* aOptions = nullptr);
  bool CloseLink(const std::string& aSession, const std::string& aName,
                 TzeqAMQP1MethodOptions_CloseLink* aOptions = nullptr);
  bool SendMessage(const std::string& aSession, const std::string& aLink, const std::string& aText,
                   const std::string& aMessageId, TzeqAMQP1MethodOptions_SendMessage* aOptions = nullptr);
  bool SendMessage(const std::string& aSession, const std::string& aLink, TzeqAMQP1Message* aMessage,
                   TzeqAMQP1MethodOptions_SendMessage* aOptions = nullptr);
  bool GetMessage(const std::string& aSession, const std::string& aLink, int aTimeout);
  void Ping() { DoPingAMQP(); }
  // Ends the connection cleanly: every session first settles the messages
  // already handed to the application (no further unsettled message is
  // handed out), then the close is written. Without options, or with options
  // whose Await is True, it then waits for the peer's close (2000 ms, or the
  // options' Timeout) and drops the transport (at once when the state allows
  // no close): all of it within that time, also when a writer is stuck on a
  // peer that reads nothing (the frames it cannot hand on go with the
  // transport). With Await False it returns once the close is written (or
  // left to the stuck writer): the peer's close drops the transport, and the
  // caller drops it when that does not come in time.
  void Close(TzeqAMQP1MethodOptions_Close* aOptions = nullptr);
  static constexpr int kCloseWaitMs = 2000;

  // Reconnect and failover (off by default). When on, a connection lost
  // without Close (a broker restart, a dropped socket, the broker's close)
  // is made again by the component on a thread of its own, after the
  // options' delays measured on the transport's clock, trying the
  // transport's Host and Port and then each failover address in turn. The
  // sessions and links the application opened through the component come
  // back with the same names, addresses and options, then the messages
  // kept are sent again (see zeqWebSocket_Protocol_AMQP1_Reconnect.h for
  // what holds). Meanwhile SendMessage keeps what it is given for the new
  // connection and GetMessage waits for it within its time-out. Close ends
  // the attempts. The reconnect events run on the component's reconnect
  // thread (or the main thread, as NotifyEvents says for the transport).
  TzeqAMQP1ReconnectOptions& Reconnect() { return FReconnectOptions; }
  void SetReconnect(const TzeqAMQP1ReconnectOptions& aValue) { FReconnectOptions.Assign(aValue); }
  // True from a loss until the connection is back or the attempts end.
  bool Reconnecting() const;
  // The sessions and links a new connection makes again, by name.
  std::vector<std::string> ReconnectSessions() const;
  std::vector<std::string> ReconnectLinks() const;
  // Ends the attempts (as Close does between two connections): what was
  // kept for the new connection fails.
  void CancelReconnect() { StopReconnect("The connection was stopped before it was made again."); }

  // Options each new engine copies at its connect; engines that exist keep theirs.
  TzeqAMQP1Options& AMQPOptions() { return *FAMQPOptions; }
  void SetAMQPOptions(const TzeqAMQP1Options& aValue) { FAMQPOptions->Assign(aValue); }
  TzeqAMQP1ConnectionState ConnectionState();
  // The host name sent in the sasl-init and the open (brokers route and pick
  // their virtual host on it); empty means the transport's Host.
  std::string Host() const;
  void SetHost(const std::string& aValue);

  // The engine of the current connection, else the fallback engine.
  TzeqWSAMQP1Message* GetEngine();
  // Finds or creates the engine stored on aConnection; nullptr without one.
  TzeqWSAMQP1Message* GetConnectionEngine(TzeqWSConnection* aConnection);
  // Binds the engine's events to this component and copies the options.
  void InitializeEngine(TzeqWSAMQP1Message* aEngine);
  // The current connection (kept alive while the caller holds it).
  std::shared_ptr<TzeqWSConnection> WSConnection();

  // Transport binding.
  void DoEventConnect(TzeqWSConnection* aConnection) override;
  void DoEventDisconnect(TzeqWSConnection* aConnection, int aCloseCode) override;
  void DoNotifyBinary(TzeqWSConnection* aConnection) override;
  bool DoHeartBeat() override;

  // Handlers bound to an engine's events (slots 1 to 14).
  virtual void OnAMQPBeforeReadFrameEvent(TzeqAMQP1* Sender, TzeqAMQP1Frame* aFrame, bool& Handled);
  virtual void OnAMQPBeforeWriteFrameEvent(TzeqAMQP1* Sender, TzeqAMQP1Frame* aFrame, bool& Handled);
  virtual void OnAMQPWriteBytesEvent(TzeqAMQP1* Sender, const TBytes& aBytes);
  virtual void OnAMQPSASLAuthenticationEvent(TzeqAMQP1* Sender, TzeqAMQP1SaslCode aCode,
                                             const std::string& aDescription, bool& Handled);
  virtual void OnAMQPConnectEvent(TzeqAMQP1* Sender, TzeqAMQP1FrameOpen* aOpen);
  virtual void OnAMQPCloseEvent(TzeqAMQP1* Sender, TzeqAMQP1FrameError* aError);
  virtual void OnAMQPExceptionEvent(TzeqAMQP1* Sender, const Exception& E);
  virtual void OnAMQPSessionOpenEvent(TzeqAMQP1* Sender, TzeqAMQP1Session* aSession,
                                      TzeqAMQP1FrameBegin* aBegin);
  virtual void OnAMQPSessionCloseEvent(TzeqAMQP1* Sender, TzeqAMQP1Session* aSession,
                                       TzeqAMQP1FrameEnd* aEnd);
  virtual void OnAMQPMessageEvent(TzeqAMQP1* Sender, TzeqAMQP1Session* aSession, TzeqAMQP1ReceiverLink* aLink,
                                  TzeqAMQP1Message* aMessage, TzeqAMQP1MessageDeliveryState& DeliveryState);
  virtual void OnAMQPMessageSentEvent(TzeqAMQP1* Sender, TzeqAMQP1Session* aSession,
                                      TzeqAMQP1SenderLink* aLink, const std::string& aMessageId);
  virtual void OnAMQPMessageSentAckEvent(TzeqAMQP1* Sender, TzeqAMQP1Session* aSession,
                                         TzeqAMQP1SenderLink* aLink, const std::string& aMessageId,
                                         TzeqAMQP1FrameDeliveryStates aDeliveryState,
                                         TzeqAMQP1FrameDisposition* aDisposition);
  virtual void OnAMQPMessageSendFailedEvent(TzeqAMQP1* Sender, TzeqAMQP1Session* aSession,
                                            TzeqAMQP1SenderLink* aLink, const std::string& aMessageId,
                                            const std::string& aReason);
  virtual void DoAMQPMessageSendFailedEvent(TzeqAMQP1Session* aSession, TzeqAMQP1SenderLink* aLink,
                                            const std::string& aMessageId, const std::string& aReason);
  virtual void OnAMQPLinkOpenEvent(TzeqAMQP1* Sender, TzeqAMQP1Session* aSession, TzeqAMQP1Link* aLink,
                                   TzeqAMQP1FrameAttach* aAttach);
  virtual void OnAMQPLinkCloseEvent(TzeqAMQP1* Sender, TzeqAMQP1Session* aSession, TzeqAMQP1Link* aLink,
                                    TzeqAMQP1FrameDetach* aDetach);
  virtual void DoWriteAMQPBytes(const TBytes& aBytes);
  virtual void DoConnectAMQP(TzeqWSConnection* aConnection);
  virtual void DoPingAMQP();
  virtual void DoAMQPBeforeReadFrameEvent(TzeqAMQP1Frame* aFrame, bool& Handled);
  virtual void DoAMQPBeforeWriteFrameEvent(TzeqAMQP1Frame* aFrame, bool& Handled);
  virtual void DoAMQPConnectEvent(TzeqAMQP1FrameOpen* aOpen);
  virtual void DoAMQPCloseEvent(TzeqAMQP1FrameError* aError);
  virtual void DoAMQPSASLAuthenticationEvent(TzeqAMQP1SaslCode aCode, const std::string& aDescription,
                                             bool& Handled);
  virtual void DoAMQPExceptionEvent(const Exception& E);
  virtual void DoAMQPSessionOpenEvent(TzeqAMQP1Session* aSession, TzeqAMQP1FrameBegin* aBegin);
  virtual void DoAMQPSessionCloseEvent(TzeqAMQP1Session* aSession, TzeqAMQP1FrameEnd* aEnd);
  virtual void DoAMQPMessageEvent(TzeqAMQP1Session* aSession, TzeqAMQP1ReceiverLink* aLink,
                                  TzeqAMQP1Message* aMessage, TzeqAMQP1MessageDeliveryState& DeliveryState);
  virtual void DoAMQPMessageSentEvent(TzeqAMQP1Session* aSession, TzeqAMQP1SenderLink* aLink,
                                      const std::string& aMessageId);
  virtual void DoAMQPMessageSentAckEvent(TzeqAMQP1Session* aSession, TzeqAMQP1SenderLink* aLink,
                                         const std::string& aMessageId,
                                         TzeqAMQP1FrameDeliveryStates aDeliveryState,
                                         TzeqAMQP1FrameDisposition* aDisposition);
  virtual void DoAMQPLinkCloseEvent(TzeqAMQP1Session* aSession, TzeqAMQP1Link* aLink,
                                    TzeqAMQP1FrameDetach* aDetach);
  virtual void DoAMQPLinkOpenEvent(TzeqAMQP1Session* aSession, TzeqAMQP1Link* aLink,
                                   TzeqAMQP1FrameAttach* aAttach);
  virtual void DoAMQPDisconnectEvent(int aCode);

  TzeqWSAMQP1BeforeReadFrameEvent OnAMQPBeforeReadFrame;
  TzeqWSAMQP1BeforeWriteFrameEvent OnAMQPBeforeWriteFrame;
  TzeqWSAMQP1SASLAuthenticationEvent OnAMQPSASLAuthentication;
  TzeqWSAMQP1ConnectEvent OnAMQPConnect;
  TzeqWSAMQP1CloseEvent OnAMQPClose;
  TzeqAMQP1DisconnectEvent OnAMQPDisconnect;
  TzeqWSAMQP1ExceptionEvent OnAMQPException;
  TzeqWSAMQP1MessagenEvent OnAMQPMessage;
  TzeqWSAMQP1MessageSentAckEvent OnAMQPMessageSentAck;
  TzeqWSAMQP1SessionOpenEvent OnAMQPSessionOpen;
  TzeqWSAMQP1SessionCloseEvent OnAMQPSessionClose;
  TzeqWSAMQP1LinkCloseEvent OnAMQPLinkClose;
  TzeqWSAMQP1LinkOpenEvent OnAMQPLinkOpen;
  TzeqWSAMQP1MessageSentEvent OnAMQPMessageSent;
  TzeqWSAMQP1MessageSendFailedEvent OnAMQPMessageSendFailed;
  TzeqWSAMQP1ReconnectingEvent OnAMQPReconnecting;
  TzeqWSAMQP1ReconnectEvent OnAMQPReconnect;
  TzeqWSAMQP1ReconnectFailedEvent OnAMQPReconnectFailed;

 protected:
  // Handlers of the engines run only while the component lives: the
  // destructor marks it gone and waits for handlers in progress.
  // The handlers running now, and whether the component still takes them:
  // one atomic word (kGone | count), so that entering and leaving a handler
  // takes no lock; Shutdown waits on Changed for the count to reach 0.
  struct TLife {
    static constexpr std::uint32_t kGone = 0x80000000u;
    std::atomic<std::uint32_t> State{0};
    std::mutex Lock;
    std::condition_variable Changed;
  };
  class THandlerScope;
  // The engine of the current connection with that connection held, or the
  // fallback engine with an empty holder.
  TzeqWSAMQP1Message* CurrentEngine(std::shared_ptr<TzeqWSConnection>& aHold);
  // The engine already stored on aConnection, or nullptr.
  TzeqWSAMQP1Message* FindConnectionEngine(TzeqWSConnection* aConnection);
  // Ends what may still call into the component from other threads: a drop
  // in progress, the transport's notifications, then the engines' handlers.
  // Every destructor down the chain calls it first (a call still running on
  // another thread must not meet a half-destroyed object); the first one
  // does the work.
  void Shutdown();
  // Drops the transport connection (peer's close, engine exception). Called
  // on one of a session's own threads, it hands the drop to FDropThread:
  // the drop frees the engine's sessions, and a thread cannot wait for its
  // own end. While such a drop is under way a second one is not made (it
  // would wait for the first, which may be waiting for the caller's thread).
  void DropTransport();
  void JoinDropThread();

  // Reconnect (zeqWebSocket_Protocol_AMQP1_Client_Reconnect.cpp).
  struct TReconnect;
  bool ReconnectOn() const;
  // What a disconnect is to the reconnect: nothing (the application let the
  // connection go, or reconnect is off), a loss to make good, or the end of
  // an attempt's connection. Decided before the engine is disconnected (its
  // failed sends are then kept); LossHandled after.
  enum TLoss : std::uint8_t { lossNone, lossToReconnect, lossOfAttempt };
  TLoss LossToReconnect(TzeqWSConnection* aConnection);
  void LossHandled(TLoss aLoss);
  // Ends the attempts and waits for the reconnect thread; with aFailKept
  // the messages kept fail with aReason.
  void StopReconnect(const std::string& aReason, bool aFailKept = true);
  void ReconnectLoop();
  // One attempt at aAddress: connects, waits for the open, re-establishes.
  // Empty on success, else why it failed.
  std::string ReconnectAttempt(const TzeqAMQP1ReconnectAddress& aAddress, int& aResent);
  // Fails every kept message with aReason (send-failed events).
  void FailKept(const std::string& aReason);
  bool KeepForReconnect(const std::string& aSession, const std::string& aLink, TzeqAMQP1Message& aMessage,
                        TzeqAMQP1MethodOptions_SendMessage* aOptions, bool& aTaken);
  // At a loss: what is left of each receiver's message limit, for its new link.
  void NoteLimitsLeft(TzeqWSAMQP1Message* aEngine);
  void ReconnectShown(TzeqAMQP1ReceiverLink* aLink, TzeqAMQP1Message* aMessage,
                      TzeqAMQP1MessageDeliveryState& DeliveryState, bool& aSuppress);
  // Waits up to aTimeoutMs while reconnecting; the milliseconds left.
  int WaitWhileReconnecting(int aTimeoutMs);

  std::string FWSMessageId;
  std::unique_ptr<TzeqWSAMQP1Message> FWSMessage;
  std::shared_ptr<TzeqWSConnection> FWSConnection;
  std::unique_ptr<TzeqAMQP1Options> FAMQPOptions;
  std::string FHost;

  mutable std::mutex FWSConnectionLock;   // FWSConnection, FHost
  std::condition_variable FDisconnected;  // FWSConnection let go of
  std::mutex FEnginesLock;                // creation of engines
  std::shared_ptr<TLife> FLife = std::make_shared<TLife>();
  std::mutex FDropLock;  // FDropThread
  std::thread FDropThread;
  std::atomic<bool> FDropping{false};  // FDropThread has not finished its drop
  bool FShutDown = false;
  TzeqAMQP1ReconnectOptions FReconnectOptions;
  std::unique_ptr<TReconnect> FReconnect;
};

class TzeqWSProtocol_AMQP1_Client : public TzeqWSProtocol_AMQP1_Client_Base {
 public:
  explicit TzeqWSProtocol_AMQP1_Client(TzeqComponent_Base* aOwner = nullptr)
      : TzeqWSProtocol_AMQP1_Client_Base(aOwner) {}
  ~TzeqWSProtocol_AMQP1_Client() override { Shutdown(); }
};

}  // namespace zeq

namespace zeq {

// The reconnect state of a component: guarded by Lock.
struct TzeqWSProtocol_AMQP1_Client_Base::TReconnect {
  mutable std::mutex Lock;
  std::condition_variable Changed;
  std::thread Thread;
  bool Stop = false;          // Close or destruction: no further attempt
  bool Lost = false;          // a loss waits for the reconnect thread
  bool Active = false;        // from a loss until back or given up
  bool Attempting = false;    // the thread is inside an attempt
  bool Losing = false;        // a lost engine is being disconnected: its failed sends are kept
  bool DropForLoss = false;   // the component drops the transport (peer's close, a fault)
  bool Closing = false;       // the application's Close is under way
  bool Opened = false;        // the open of the current connection came
  bool AttemptEnded = false;  // the connection of the current attempt went
  int Generation = 0;         // connections opened so far
  std::string LastFailure;    // why the last connection went, or the last attempt failed
  TzeqAMQP1ReconnectRecord Record;
};

}  // namespace zeq
