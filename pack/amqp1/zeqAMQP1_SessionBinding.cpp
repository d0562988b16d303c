// The engine's side of its sessions: the session list bound to the engine,
// the hand-over of link-level frames to the session of their channel, the
// message requests, and the link and message events.
#include "zeqAMQP1.h"
#include "zeqAMQP1_Session.h"

namespace zeq {

namespace {

// How a report names a session's performative, by its descriptor code.
std::string PerformativeName(std::uint8_t aCode) {
  switch (aCode & 0x7F) {
    case 0x12:
      return "an attach";
    case 0x13:
      return "a flow";
    case 0x14:
      return "a transfer";
    case 0x15:
      return "a disposition";
    case 0x16:
      return "a detach";
    default:
      return "a frame";
  }
}

}  // namespace

TzeqAMQP1Sessions& TzeqAMQP1::GetSessions() {
  // Every received session frame asks: the settled case takes no lock.
  if (FSessionsReady.load(std::memory_order_acquire)) return *FSessions;
  std::lock_guard<std::mutex> lock(FSessionsLock);
  if (FSessionsCleared && FSessions) {
    // A list emptied by Clear starts again with the engine's values of now.
    FSessions->SetWindowSize(FWindowSize);
    FSessions->SetCreditSize(FCreditSize);
    FSessions->SetRemoteMaxFrameSize(FRemoteMaxFrameSize);
    FSessionsCleared = false;
  }
  if (!FSessions) {
    FSessions = std::make_unique<TzeqAMQP1Sessions>();
    FSessions->SetWindowSize(FWindowSize);
    FSessions->SetCreditSize(FCreditSize);
    FSessions->SetRemoteMaxFrameSize(FRemoteMaxFrameSize);
    FSessions->OnSendCommand = [this](void* Sender, TzeqAMQP1Session* aSession,
                                      TzeqAMQP1DescribedList* aCommand, int& BytesSent) {
      OnSessionsSendCommandEvent(Sender, aSession, aCommand, BytesSent);
    };
    FSessions->OnMessage = [this](void* Sender, TzeqAMQP1Session* aSession, TzeqAMQP1ReceiverLink* aLink,
                                  TzeqAMQP1Message* aMessage, TzeqAMQP1MessageDeliveryState& DeliveryState) {
      OnSessionsMessageEvent(Sender, aSession, aLink, aMessage, DeliveryState);
    };
    FSessions->OnMessageSent = [this](void* Sender, TzeqAMQP1Session* aSession, TzeqAMQP1SenderLink* aLink,
                                      const std::string& aMessageId) {
      OnSessionsMessageSentEvent(Sender, aSession, aLink, aMessageId);
    };
    FSessions->OnMessageSendFailed = [this](void*, TzeqAMQP1Session* aSession, TzeqAMQP1SenderLink* aLink,
                                            const std::string& aMessageId, const std::string& aReason) {
      DoMessageSendFailedEvent(aSession, aLink, aMessageId, aReason);
    };
    FSessions->OnMessageDisposition = [this](void* Sender, TzeqAMQP1Session* aSession, TzeqAMQP1Link* aLink,
                                             TzeqAMQP1FrameDisposition* aDisposition,
                                             const std::string& aMessageId) {
      OnSessionsMessageDispositionEvent(Sender, aSession, aLink, aDisposition, aMessageId);
    };
    FSessions->OnLinkOpen = [this](void* Sender, TzeqAMQP1Session* aSession, TzeqAMQP1Link* aLink,
                                   TzeqAMQP1FrameAttach* aAttach) {
      OnSessionsLinkOpenEvent(Sender, aSession, aLink, aAttach);
    };
    FSessions->OnLinkClose = [this](void* Sender, TzeqAMQP1Session* aSession, TzeqAMQP1Link* aLink,
                                    TzeqAMQP1FrameDetach* aDetach) {
      OnSessionsLinkCloseEvent(Sender, aSession, aLink, aDetach);
    };
    FSessions->OnException = [this](void* Sender, const Exception& E) {
      OnSessionsExceptionEvent(Sender, E);
    };
    FSessions->OnSessionError = [this](void* Sender, TzeqAMQP1Session* aSession, TzeqAMQP1FrameEnd* aEnd) {
      OnSessionsSessionErrorEvent(Sender, aSession, aEnd);
    };
  }
  FSessionsReady.store(true, std::memory_order_release);
  return *FSessions;
}

void TzeqAMQP1::DoRemoveSession(TzeqAMQP1Session* aSession, const std::function<void()>& aWhileRemoved,
                                const std::string& aReason) {
  std::unique_ptr<TzeqAMQP1Session> ended = GetSessions().ExtractItem(aSession);
  if (aWhileRemoved) aWhileRemoved();
  if (!ended) return;
  GetSessions().ChannelFreed(ended->Channel());
  ended->Stop();
  ended->FailUnsent(aReason.empty() ? Format("The session %s has ended.", {ended->ID()}) : aReason);
  std::lock_guard<std::mutex> lock(FSessionsLock);
  FEndedSessions.push_back(std::move(ended));
  FReclaimable.fetch_add(1);
}

void TzeqAMQP1::ReclaimEnded() noexcept {
  // Not from a session's own thread (a request made by an event handler
  // there): its pass may still hold deliveries of a detached link. The next
  // request or intake pass of another thread frees it.
  if (FReclaimable.load() == 0 || TzeqAMQP1SessionThreadBase::InSessionThread()) return;
  std::lock_guard<std::mutex> reclaiming(FReclaimLock);
  if (FReclaimable.exchange(0) == 0) return;
  // First what may go is taken out of reach, then it is checked that no
  // request is inside (one that entered since cannot find it any more).
  std::vector<std::unique_ptr<TzeqAMQP1Session>> sessions;
  std::vector<TzeqAMQP1Session*> live;
  TzeqAMQP1Sessions* list = nullptr;
  int left = 0;  // what stays for a later try
  {
    std::lock_guard<std::mutex> lock(FSessionsLock);
    list = FSessions.get();
    for (auto& ended : FEndedSessions)
      if (ended && ended->ThreadsJoined()) sessions.push_back(std::move(ended));
    std::erase(FEndedSessions, nullptr);
    left += static_cast<int>(FEndedSessions.size());  // one whose thread stopped the session itself
  }
  if (list) list->ForEach([&live](TzeqAMQP1Session* aSession) { live.push_back(aSession); });
  std::vector<std::pair<TzeqAMQP1Session*, std::vector<std::unique_ptr<TzeqAMQP1Link>>>> links;
  for (TzeqAMQP1Session* session : live) {
    std::vector<std::unique_ptr<TzeqAMQP1Link>> detached = session->TakeDetachedLinks();
    if (!detached.empty()) links.emplace_back(session, std::move(detached));
  }
  if (FInUse.load() != 0) {
    // A request came in meanwhile: everything goes back for the next try.
    for (auto& [session, detached] : links) {
      left += static_cast<int>(detached.size());
      session->PutBackDetachedLinks(std::move(detached));
    }
    std::lock_guard<std::mutex> lock(FSessionsLock);
    left += static_cast<int>(sessions.size());
    for (auto& session : sessions) FEndedSessions.push_back(std::move(session));
    FReclaimable.fetch_add(std::max(left, 1));
    return;
  }
  try {
    for (auto& [session, detached] : links)
      left += static_cast<int>(session->FreeDetachedLinks(std::move(detached)));
    sessions.clear();
  } catch (...) {
    // A destructor does not raise; nothing is lost by stopping here.
  }
  if (left > 0) FReclaimable.fetch_add(left);
}

void TzeqAMQP1::DoClearSessions(bool aFree) {
  TzeqAMQP1Sessions* sessions = nullptr;
  {
    std::lock_guard<std::mutex> lock(FSessionsLock);
    sessions = FSessions.get();
    FSessionsCleared = true;
    FSessionsReady.store(false, std::memory_order_relaxed);
  }
  // The list object stays (other threads may still be looking sessions up
  // in it). Its sessions leave it and end their threads; the objects are
  // freed once no request is inside the engine (see TInUse), because a
  // request on another thread (a send racing a disconnect) may still hold
  // one it looked up a moment ago.
  std::vector<std::unique_ptr<TzeqAMQP1Session>> taken;
  if (sessions) {
    std::lock_guard<TzeqCriticalSection> lock(sessions->CS());
    while (std::unique_ptr<TzeqAMQP1Session> session = sessions->ExtractFirst())
      taken.push_back(std::move(session));
  }
  for (auto& session : taken) session->Stop();
  // Messages still unwritten, and sends and requests still waiting on the
  // sessions, end now with the connection's reason (not on destruction:
  // nobody listens any more).
  if (!aFree) {
    const std::string reason = ConnectionEndReason();
    for (auto& session : taken) session->FailUnsent(reason);
  }
  std::vector<std::unique_ptr<TzeqAMQP1Session>> freed;
  // Freeing everything waits for a reclaim in progress on another thread.
  std::unique_lock<std::mutex> reclaiming(FReclaimLock, std::defer_lock);
  if (aFree) reclaiming.lock();
  {
    std::lock_guard<std::mutex> lock(FSessionsLock);
    FReclaimable.fetch_add(static_cast<int>(taken.size()));
    for (auto& session : taken) FEndedSessions.push_back(std::move(session));
    if (aFree) freed.swap(FEndedSessions);
  }
  freed.clear();
  std::lock_guard<std::mutex> lock(FRefusalLock);
  FLinkRefusals.clear();
}

void TzeqAMQP1::SetLinkRefusal(const std::string& aLink, const std::string& aText) {
  std::lock_guard<std::mutex> lock(FRefusalLock);
  for (auto& refusal : FLinkRefusals)
    if (refusal.first == aLink) {
      refusal.second = aText;
      return;
    }
  if (FLinkRefusals.size() >= 64) FLinkRefusals.erase(FLinkRefusals.begin());
  FLinkRefusals.emplace_back(aLink, aText);
}

std::string TzeqAMQP1::TakeLinkRefusal(const std::string& aLink) {
  std::lock_guard<std::mutex> lock(FRefusalLock);
  for (auto it = FLinkRefusals.begin(); it != FLinkRefusals.end(); ++it)
    if (it->first == aLink) {
      std::string text = it->second;
      FLinkRefusals.erase(it);
      return text;
    }
  return {};
}

void TzeqAMQP1::DoReadSessionFrame(TzeqAMQP1Frame* aFrame) {
  TzeqAMQP1Sessions& sessions = GetSessions();
  // The lookup and the hand-over run under the list's lock, so that the
  // session is not freed in between.
  std::lock_guard<TzeqCriticalSection> lock(sessions.CS());
  const std::uint16_t channel = aFrame->Header().Channel();
  TzeqAMQP1Session* session = sessions.GetSessionByRemoteChannel(channel);
  if (session) {
    session->AddFrame(aFrame);
    return;
  }
  // No session of the peer has begun on the channel (or it has ended):
  // nothing can take the frame, and the peer's idea of the connection is
  // not this side's. A channel beyond the channel-max cannot be used at all.
  const TzeqAMQP1RestrictedDescribed* command = aFrame->Body().Command();
  throw TzeqAMQP1PeerError(
      channel > ChannelMax() ? "amqp:connection:framing-error" : "amqp:not-found",
      Format("The peer sent %s on channel %d, where it has begun no session.",
             {PerformativeName(command ? command->DescriptorCode() : 0), std::to_string(channel)}));
}

bool TzeqAMQP1::SendMessage(const std::string& aSession, const std::string& aLink, const std::string& aText,
                            const std::string& aMessageId, TzeqAMQP1MethodOptions_SendMessage* aOptions) {
  TzeqAMQP1Message message(aText);
  message.SetMessageId(aMessageId);
  return SendMessage(aSession, aLink, &message, aOptions);
}

bool TzeqAMQP1::SendMessage(const std::string& aSession, const std::string& aLink, TzeqAMQP1Message* aMessage,
                            TzeqAMQP1MethodOptions_SendMessage* aOptions) {
  TInUse use(this);
  TzeqAMQP1Session* session = GetSessions().GetSession(aSession);
  if (!session) return false;
  auto* link = dynamic_cast<TzeqAMQP1SenderLink*>(session->Links().GetLink(aLink));
  if (!link) return false;
  return link->SendMessage(aMessage, aOptions);
}

bool TzeqAMQP1::GetMessage(const std::string& aSession, const std::string& aLink, int aTimeout) {
  TInUse use(this);
  TzeqAMQP1Session* session = GetSessions().GetSession(aSession);
  if (!session) return false;
  return session->GetMessage(aLink, aTimeout);
}

bool TzeqAMQP1::SettleDelivery(const std::string& aSession, std::uint32_t aDeliveryId,
                               TzeqAMQP1DeliveryState* aState) {
  TInUse use(this);
  TzeqAMQP1Session* session = GetSessions().GetSession(aSession);
  return session && session->SettleDelivery(aDeliveryId, aState);
}

bool TzeqAMQP1::AllowMessages(const std::string& aSession, const std::string& aLink, std::uint32_t aMore) {
  TInUse use(this);
  TzeqAMQP1Session* session = GetSessions().GetSession(aSession);
  if (!session) return false;
  // On the reader, which owns the link's counters; a task the session does
  // not live to run is dropped with it.
  session->ThreadRead().Post([session, aLink, aMore] {
    auto* link = dynamic_cast<TzeqAMQP1ReceiverLink*>(session->Links().GetLink(aLink));
    if (!link || link->Closed() || link->Detached()) return;
    link->SetMessageLimit(link->MessageLimit() + aMore);
    session->DoSendFlow(link, 0);
  });
  return true;
}

void TzeqAMQP1::OnSessionsSendCommandEvent(void*, TzeqAMQP1Session* aSession,
                                           TzeqAMQP1DescribedList* aCommand, int& BytesSent) {
  try {
    // A session's own pass may leave the frame in the output buffer until
    // the pass ends (one write for the pass).
    TzeqAMQP1SessionWriteDeferral* deferral = aSession->PassDeferral();
    if (deferral && deferral->Deferring()) {
      TDeferFlush defer(this);
      deferral->Owe(this);
      BytesSent = DoWriteFrame(amqp1ftAMQP, aCommand, aSession->Channel());
    } else {
      BytesSent = DoWriteFrame(amqp1ftAMQP, aCommand, aSession->Channel());
    }
  } catch (const TzeqAMQP1NotWrittenException&) {
    throw;
  } catch (const TzeqAMQP1Exception&) {
    // What a session's own threads still owe (settlements, flows) once the
    // connection is closing is dropped, as after an end: the peer releases
    // whatever was not settled. A transfer is not written: its sender hears
    // so.
    const TzeqAMQP1ConnectionState state = ConnectionState();
    if ((state == amqp1csCloseSent || state == amqp1csCloseReceived || state == amqp1csEnd ||
         state == amqp1csDiscarding) &&
        aSession->InOwnThread()) {
      if ((aCommand->DescriptorCode() & 0x7F) == 0x14)
        throw TzeqAMQP1NotWrittenException(ConnectionEndReason());
      BytesSent = 0;
      return;
    }
    throw;
  }
}

void TzeqAMQP1::OnSessionsMessageEvent(void*, TzeqAMQP1Session* aSession, TzeqAMQP1ReceiverLink* aLink,
                                       TzeqAMQP1Message* aMessage,
                                       TzeqAMQP1MessageDeliveryState& DeliveryState) {
  DoMessageEvent(aSession, aLink, aMessage, DeliveryState);
}

void TzeqAMQP1::OnSessionsMessageSentEvent(void*, TzeqAMQP1Session* aSession, TzeqAMQP1SenderLink* aLink,
                                           const std::string& aMessageId) {
  DoMessageSentEvent(aSession, aLink, aMessageId);
}

void TzeqAMQP1::OnSessionsMessageDispositionEvent(void*, TzeqAMQP1Session* aSession, TzeqAMQP1Link* aLink,
                                                  TzeqAMQP1FrameDisposition* aDisposition,
                                                  const std::string& aMessageId) {
  // Only the peer as receiver settles a delivery this side sent.
  if (!aDisposition->Role()) return;
  TzeqAMQP1DeliveryState* state = aDisposition->State();
  // A settled disposition without a state counts as accepted (see the session).
  const TzeqAMQP1FrameDeliveryStates kind = state ? state->DeliveryState() : amqp1fdtsAccepted;
  DoMessageSentAckEvent(aSession, dynamic_cast<TzeqAMQP1SenderLink*>(aLink), aMessageId, kind, aDisposition);
}

void TzeqAMQP1::OnSessionsLinkOpenEvent(void*, TzeqAMQP1Session* aSession, TzeqAMQP1Link* aLink,
                                        TzeqAMQP1FrameAttach* aAttach) {
  DoLinkOpenEvent(aSession, aLink, aAttach);
}

void TzeqAMQP1::OnSessionsLinkCloseEvent(void*, TzeqAMQP1Session* aSession, TzeqAMQP1Link* aLink,
                                         TzeqAMQP1FrameDetach* aDetach) {
  DoLinkCloseEvent(aSession, aLink, aDetach);
}

void TzeqAMQP1::OnSessionsExceptionEvent(void*, const Exception& E) {
  DoExceptionEvent(E);
}

void TzeqAMQP1::OnSessionsSessionErrorEvent(void*, TzeqAMQP1Session*, TzeqAMQP1FrameEnd*) {}

void TzeqAMQP1::DoLinkCloseEvent(TzeqAMQP1Session* aSession, TzeqAMQP1Link* aLink,
                                 TzeqAMQP1FrameDetach* aDetach) {
  if (aLink->Refused()) {
    // A create request waiting for this link ends now, with the peer's error.
    SetLinkRefusal(aLink->Name(), aLink->RefusalText());
    GetAwait().Mark(aLink->Mode() == amqp1lnkReceiver ? amqp1amCreateReceiverLink : amqp1amCreateSenderLink,
                    aLink->Name());
  }
  GetAwait().Mark(amqp1amCloseLink, aLink->Name());
  if (OnAMQPLinkClose) OnAMQPLinkClose(this, aSession, aLink, aDetach);
}

void TzeqAMQP1::DoLinkOpenEvent(TzeqAMQP1Session* aSession, TzeqAMQP1Link* aLink,
                                TzeqAMQP1FrameAttach* aAttach) {
  if (aLink->Mode() == amqp1lnkReceiver)
    GetAwait().Mark(amqp1amCreateReceiverLink, aLink->Name());
  else if (aLink->Mode() == amqp1lnkSender)
    GetAwait().Mark(amqp1amCreateSenderLink, aLink->Name());
  if (OnAMQPLinkOpen) OnAMQPLinkOpen(this, aSession, aLink, aAttach);
}

void TzeqAMQP1::DoMessageEvent(TzeqAMQP1Session* aSession, TzeqAMQP1ReceiverLink* aLink,
                               TzeqAMQP1Message* aMessage, TzeqAMQP1MessageDeliveryState& DeliveryState) {
  if (OnAMQPMessage) OnAMQPMessage(this, aSession, aLink, aMessage, DeliveryState);
}

void TzeqAMQP1::DoMessageSentEvent(TzeqAMQP1Session* aSession, TzeqAMQP1SenderLink* aLink,
                                   const std::string& aMessageId) {
  if (OnAMQPMessageSent) OnAMQPMessageSent(this, aSession, aLink, aMessageId);
}

void TzeqAMQP1::DoMessageSendFailedEvent(TzeqAMQP1Session* aSession, TzeqAMQP1SenderLink* aLink,
                                         const std::string& aMessageId, const std::string& aReason) {
  if (OnAMQPMessageSendFailed) OnAMQPMessageSendFailed(this, aSession, aLink, aMessageId, aReason);
}

std::string TzeqAMQP1::ConnectionEndReason() {
  {
    std::lock_guard<std::mutex> lock(FRefusalLock);
    if (!FEndReason.empty()) return FEndReason;
  }
  const TzeqAMQP1ConnectionState state = ConnectionState();
  if (state == amqp1csCloseSent || state == amqp1csClosePipe || state == amqp1csOpenClosePipe)
    return "The connection has been closed.";
  if (state == amqp1csCloseReceived || state == amqp1csEnd)
    return "The connection has been closed by the peer.";
  return "The connection has been lost.";
}

void TzeqAMQP1::SetConnectionEndReason(const std::string& aReason) {
  std::lock_guard<std::mutex> lock(FRefusalLock);
  if (FEndReason.empty()) FEndReason = aReason;
}

void TzeqAMQP1::DoMessageSentAckEvent(TzeqAMQP1Session* aSession, TzeqAMQP1SenderLink* aLink,
                                      const std::string& aMessageId,
                                      TzeqAMQP1FrameDeliveryStates aDeliveryState,
                                      TzeqAMQP1FrameDisposition* aDisposition) {
  if (OnAMQPMessageSentAck)
    OnAMQPMessageSentAck(this, aSession, aLink, aMessageId, aDeliveryState, aDisposition);
}

}  // namespace zeq
