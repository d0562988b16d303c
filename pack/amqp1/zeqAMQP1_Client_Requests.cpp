// The client's requests on an open connection: create and close sessions,
// create sender and receiver links, close links; and the handling of the
// peer's begin and end.
#include "zeqAMQP1_Client.h"
#include "zeqAMQP1_Session.h"
#include "zeqSysUtils.h"

namespace zeq {

namespace {

// Runs aRequest under the waiting pattern of aAwait: one waiting request at a
// time, marks cleared before the frame is written.
template <class Request>
void Awaited(TzeqAMQP1Await& aAwait, TzeqAMQP1MethodOptions* aOptions, Request&& aRequest) {
  if (!aOptions || !aOptions->Await()) {
    aRequest();
    return;
  }
  std::lock_guard<TzeqCriticalSection> lock(aAwait.CS());
  aAwait.ClearMarks();
  aRequest();
}

}  // namespace

// ---------------------------------------------------------------------------
// Sessions

TzeqAMQP1Session* TzeqAMQP1_Client::CreateSession(const std::string& aName,
                                                  TzeqAMQP1MethodOptions_SessionOpen* aOptions) {
  TInUse use(this);
  if (!FConnected) return nullptr;
  return DoOpenSession(aName, aOptions);
}

bool TzeqAMQP1_Client::CloseSession(const std::string& aName, TzeqAMQP1MethodOptions_SessionClose* aOptions) {
  TInUse use(this);
  if (!FConnected) return false;
  return DoCloseSession(aName, aOptions);
}

TzeqAMQP1Session* TzeqAMQP1_Client::DoOpenSession(const std::string& aName,
                                                  TzeqAMQP1MethodOptions* aOptions) {
  TzeqAMQP1Session* session = nullptr;
  Awaited(GetAwait(), aOptions, [&] {
    session = DoCreateSession(aName);
    if (session) GetAwait().Execute(session->ID(), aOptions);
  });
  return session;
}

TzeqAMQP1Session* TzeqAMQP1_Client::DoCreateSession(const std::string& aName) {
  TzeqAMQP1Sessions& sessions = GetSessions();
  TzeqAMQP1Session* session = nullptr;
  {
    // A new session takes a channel no live session uses, within the
    // negotiated channel-max (none free: the caller hears why).
    std::lock_guard<TzeqCriticalSection> lock(sessions.CS());
    const std::uint16_t channel = sessions.FreeChannel(ChannelMax());
    session = sessions.GetNewSession(aName);
    session->SetChannel(channel);
    session->SetReclaimCounter(&FReclaimable);
    session->Await().SetClock(Clock());  // awaited sends time out on the engine's clock
  }
  try {
    session->SetRemoteMaxFrameSize(RemoteMaxFrameSize());
    TzeqAMQP1FrameBegin begin;
    begin.SetNextOutgoingId(session->NextOutgoingId());
    begin.SetIncomingWindow(session->WindowSize());
    begin.SetOutgoingWindow(session->WindowSize());
    begin.SetHandleMax(FAMQPOptions.MaxLinksPerSession() - 1);
    session->SetNextOutgoingId(begin.NextOutgoingId());
    session->IncomingWindow().SetValue(begin.IncomingWindow());
    session->SetOutgoingWindow(begin.OutgoingWindow());
    session->SetHandleMax(begin.HandleMax());
    session->DoSessionState(amqp1ssBeginSent);
    DoWriteFrame(amqp1ftAMQP, &begin, session->Channel());
  } catch (const Exception& E) {
    DoExceptionEvent(E);
  } catch (const std::exception& E) {
    ReportException(E);
  }
  return session;
}

bool TzeqAMQP1_Client::DoCloseSession(const std::string& aName,
                                      TzeqAMQP1MethodOptions_SessionClose* aOptions) {
  const std::string condition = aOptions ? aOptions->ErrorCondition() : std::string();
  const std::string description = aOptions ? aOptions->ErrorDescription() : std::string();
  const std::string info = aOptions ? aOptions->ErrorInfo() : std::string();
  bool result = false;
  Awaited(GetAwait(), aOptions, [&] {
    result = DoEndSession(aName, condition, description, info);
    if (result) GetAwait().Execute(aName, aOptions);
  });
  return result;
}

bool TzeqAMQP1_Client::DoEndSession(const std::string& aName, const std::string& aCondition,
                                    const std::string& aDescription, const std::string& aInfo) {
  TzeqAMQP1Session* session = GetSessions().GetSession(aName);
  if (!session) return false;
  // A message being handed to the application is settled before the end.
  auto settlement = session->HoldSettlement(TzeqAMQP1Session::kSettlementWaitMs);
  try {
    TzeqAMQP1FrameEnd end;
    if (!aCondition.empty() || !aDescription.empty() || !aInfo.empty()) {
      end.Error().SetCondition(aCondition);
      end.Error().SetDescription(aDescription);
      end.Error().SetInfo(aInfo);
    }
    // The state moves before the end leaves: the peer's answering end may be
    // read before the write returns, and must find the session ending, not
    // ended by the peer first (which would be answered with a second end).
    const TzeqAMQP1SessionState event =
        aCondition.empty() && aDescription.empty() && aInfo.empty() ? amqp1ssEndSent : amqp1ssDiscarding;
    const TzeqAMQP1SessionState before = session->DoSessionState(event);
    // The peer's end came first and has been answered meanwhile (its
    // answer waits for the same settlement), or this side's end is out
    // already (the session ended itself for a fault of the peer): nothing
    // more is written.
    if (before == amqp1ssEnd || before == amqp1ssEndSent || before == amqp1ssDiscarding) return true;
    try {
      DoWriteFrame(amqp1ftAMQP, &end, session->Channel());
    } catch (...) {
      session->RestoreSessionState(before, event);
      throw;
    }
    return true;
  } catch (const Exception& E) {
    DoExceptionEvent(E);
  } catch (const std::exception& E) {
    ReportException(E);
  }
  return false;
}

void TzeqAMQP1_Client::DoReadBegin(TzeqAMQP1Frame* aFrame) {
  // The peer may use no channel above the channel-max this side announced;
  // such a begin is refused before it is reported.
  if (aFrame->Body().Command() != nullptr && aFrame->Header().Channel() > FAMQPOptions.ChannelMax())
    throw TzeqAMQP1PeerError(
        "amqp:connection:framing-error",
        Format("The peer began a session on channel %d, above the channel-max %d announced.",
               {std::to_string(aFrame->Header().Channel()), std::to_string(FAMQPOptions.ChannelMax())}));
  TzeqAMQP1::DoReadBegin(aFrame);
  auto* begin = dynamic_cast<TzeqAMQP1FrameBegin*>(aFrame->Body().Command());
  if (!begin) return;
  if (begin->RemoteChannel() > FAMQPOptions.ChannelMax())
    throw Exception("Cannot create more Handles, the number of Channels has been exceeded.");
  TzeqAMQP1Sessions& sessions = GetSessions();
  TzeqAMQP1Session* session = sessions.FindIf([begin](TzeqAMQP1Session* aSession) {
    return aSession->Channel() == begin->RemoteChannel() && aSession->RemoteChannel() < 0;
  });
  if (!session) return;
  // The peer's own channel for the session: its frames arrive there.
  session->SetRemoteChannel(aFrame->Header().Channel());
  // Transfers this side may send: the peer's incoming window.
  session->SetOutgoingWindow(begin->IncomingWindow());
  session->NextIncomingId().SetValue(begin->NextOutgoingId());
  if (begin->HandleMax() < session->HandleMax()) session->SetHandleMax(begin->HandleMax());
  // A session this side ended before the begin came stays ending: the
  // peer's end follows, and nothing was opened for the application.
  if (session->DoSessionState(amqp1ssBeginReceived) != amqp1ssBeginSent) return;
  DoSessionOpenEvent(session, begin);
}

void TzeqAMQP1_Client::DoReadEnd(TzeqAMQP1Frame* aFrame) {
  TzeqAMQP1::DoReadEnd(aFrame);
  TzeqAMQP1Session* session = GetSessions().GetSessionByRemoteChannel(aFrame->Header().Channel());
  // An end where the peer has begun no session: as any session frame there.
  if (!session)
    throw TzeqAMQP1PeerError(
        aFrame->Header().Channel() > ChannelMax() ? "amqp:connection:framing-error" : "amqp:not-found",
        Format("The peer sent an end on channel %d, where it has begun no session.",
               static_cast<std::int64_t>(aFrame->Header().Channel())));
  auto* end = dynamic_cast<TzeqAMQP1FrameEnd*>(aFrame->Body().Command());
  // The frames the peer sent on the session before its end are handled
  // first: messages complete and outcomes are reported, then it ends.
  session->WaitFramesHandled(TzeqAMQP1Session::kSettlementWaitMs);
  bool byPeer = false;  // the peer's end came first (not an answer to this side's)
  {
    // A message still being handed to the application (one a GetMessage
    // hands out of those kept for it, which is no frame waited for above,
    // or one whose handler outlasted that wait) is settled before the
    // answer, so its disposition leaves ahead of it; once the session has
    // ended, no unsettled message is handed out any more.
    auto settlement = session->HoldSettlement(TzeqAMQP1Session::kSettlementWaitMs);
    session->DoSessionState(amqp1ssEndReceived);
    byPeer = session->SessionState() == amqp1ssEndReceived;
    if (byPeer) {
      // The peer ended the session first: answer, so that both sides have
      // ended it before its channel is used again.
      TzeqAMQP1FrameEnd answer;
      DoWriteFrame(amqp1ftAMQP, &answer, session->Channel());
      session->DoSessionState(amqp1ssEndSent);
    }
  }
  // Create requests still waiting for a link of this session end now.
  std::string text;
  if (end && !end->IsEmptyError()) {
    // Text of the peer's choosing, cut to a sane length.
    text = PeerText(end->Error().Condition());
    if (!end->Error().Description().empty()) {
      if (!text.empty()) text += ' ';
      text += PeerText(end->Error().Description());
    }
  }
  std::vector<std::pair<std::string, TzeqAMQP1LinkMode>> pending;
  std::vector<std::string> links;
  session->Links().ForEach([&pending, &links](TzeqAMQP1Link* aLink) {
    if (!aLink->Opened()) pending.emplace_back(aLink->Name(), aLink->Mode());
    links.push_back(aLink->Name());
  });
  for (const auto& link : pending) {
    SetLinkRefusal(link.first, text.empty() ? std::string("amqp:session:ended") : text);
    GetAwait().Mark(link.second == amqp1lnkReceiver ? amqp1amCreateReceiverLink : amqp1amCreateSenderLink,
                    link.first);
  }
  // A close of one of its links waits no longer: the end detached them all.
  for (const std::string& link : links) GetAwait().Mark(amqp1amCloseLink, link);
  // The name and the channel are free once the close is reported: a handler
  // (or the request waiting for this close) may open a session of the same
  // name at once.
  const std::string reason =
      Format(byPeer ? "The session %s has been ended by the peer%s" : "The session %s has been ended%s",
             {session->ID(), text.empty() ? std::string(".") : ": " + text});
  DoRemoveSession(
      session,
      [&] {
        // A session that ended itself for a fault of the peer was reported
        // closed then.
        if (end && !session->EndedWithError()) DoSessionCloseEvent(session, end);
      },
      reason);
  // A close waiting for the last answering end goes out now.
  WritePendingClose(false);
}

void TzeqAMQP1_Client::OnSessionsSessionErrorEvent(void*, TzeqAMQP1Session* aSession,
                                                   TzeqAMQP1FrameEnd* aEnd) {
  // Create requests still waiting for a link of the session end now.
  std::vector<std::pair<std::string, TzeqAMQP1LinkMode>> pending;
  aSession->Links().ForEach([&pending](TzeqAMQP1Link* aLink) {
    if (!aLink->Opened()) pending.emplace_back(aLink->Name(), aLink->Mode());
  });
  for (const auto& link : pending) {
    SetLinkRefusal(link.first, aEnd->Error().Condition());
    GetAwait().Mark(link.second == amqp1lnkReceiver ? amqp1amCreateReceiverLink : amqp1amCreateSenderLink,
                    link.first);
  }
  DoSessionCloseEvent(aSession, aEnd);
}

void TzeqAMQP1_Client::DoSessionOpenEvent(TzeqAMQP1Session* aSession, TzeqAMQP1FrameBegin* aBegin) {
  GetAwait().Mark(amqp1amSessionOpen, aSession->ID());
  if (OnAMQPSessionOpen) OnAMQPSessionOpen(this, aSession, aBegin);
}

void TzeqAMQP1_Client::DoSessionCloseEvent(TzeqAMQP1Session* aSession, TzeqAMQP1FrameEnd* aEnd) {
  GetAwait().Mark(amqp1amSessionClose, aSession->ID());
  if (OnAMQPSessionClose) OnAMQPSessionClose(this, aSession, aEnd);
}

// ---------------------------------------------------------------------------
// Links

TzeqAMQP1SenderLink* TzeqAMQP1_Client::CreateSenderLink(const std::string& aSession, const std::string& aName,
                                                        const std::string& aTarget,
                                                        TzeqAMQP1MethodOptions_CreateSenderLink* aOptions) {
  TInUse use(this);
  if (!FConnected) return nullptr;
  auto* link = dynamic_cast<TzeqAMQP1SenderLink*>(DoCreateLink(amqp1lnkSender, aSession, aName));
  if (!link) return nullptr;
  if (aOptions) {
    link->SetSndSettleMode(aOptions->SndSettleMode());
    link->SetPendingLimits(aOptions->MaxPendingMessages(), aOptions->MaxPendingBytes());
  }
  AttachAwaited(link, aTarget, aOptions);
  return link;
}

TzeqAMQP1ReceiverLink* TzeqAMQP1_Client::CreateReceiverLink(
    const std::string& aSession, const std::string& aName, const std::string& aSource,
    TzeqAMQP1MethodOptions_CreateReceiverLink* aOptions) {
  TInUse use(this);
  if (!FConnected) return nullptr;
  auto* link = dynamic_cast<TzeqAMQP1ReceiverLink*>(DoCreateLink(amqp1lnkReceiver, aSession, aName));
  if (!link) return nullptr;
  if (aOptions) {
    link->SetReadMode(aOptions->ReadMode());
    link->SetRcvSettleMode(aOptions->RcvSettleMode());
    link->SetMessageLimit(aOptions->MessageLimit());
    link->SetDynamic(aOptions->Dynamic());
    link->SetMaxMessageSize(aOptions->MaxMessageSize());
    link->SetBrowse(aOptions->Browse());
    link->SetStreamOffset(aOptions->StreamOffset());
  }
  AttachAwaited(link, aSource, aOptions);
  return link;
}

void TzeqAMQP1_Client::AttachAwaited(TzeqAMQP1Link* aLink, const std::string& aAddress,
                                     TzeqAMQP1MethodOptions* aOptions) {
  const std::string name = aLink->Name();
  (void)TakeLinkRefusal(name);
  Awaited(GetAwait(), aOptions, [&] {
    DoAttachLink(aLink, aAddress);
    GetAwait().Execute(name, aOptions);
  });
  if (!aOptions || !aOptions->Await()) return;
  // The peer refused the link (or ended its session): the request fails at
  // once with the peer's condition and description.
  const std::string refusal = TakeLinkRefusal(name);
  if (!refusal.empty() || aLink->Refused())
    throw TzeqAMQP1Exception(Format("The Link %s has been refused: %s", {name, refusal}));
}

TzeqAMQP1Link* TzeqAMQP1_Client::DoCreateLink(TzeqAMQP1LinkMode aMode, const std::string& aSession,
                                              const std::string& aName) {
  TzeqAMQP1Session* session = GetSessions().GetSession(aSession);
  if (!session) throw Exception(Format("Session %s not found.", {aSession}));
  if (aMode == amqp1lnkReceiver) return session->CreateReceiverLink(aName);
  return session->CreateSenderLink(aName);
}

void TzeqAMQP1_Client::DoAttachLink(TzeqAMQP1Link* aLink, const std::string& aAddress) {
  TzeqAMQP1FrameAttach attach;
  attach.SetName(aLink->Name());
  attach.SetHandle(aLink->Handle());
  if (auto* receiver = dynamic_cast<TzeqAMQP1ReceiverLink*>(aLink)) {
    attach.SetRole(true);
    attach.SetRcvSettleMode(receiver->RcvSettleMode());
    // A dynamic source has no address yet: the peer's attach names it.
    attach.Source().SetAddress(receiver->Dynamic() ? std::string() : aAddress);
    attach.Source().Set_Dynamic(receiver->Dynamic());
    if (receiver->Browse()) attach.Source().SetDistributionMode("copy");
    if (!receiver->StreamOffset().IsNull()) {
      // RabbitMQ reads the filter's value from under its own descriptor.
      const std::string key = "rabbitmq:stream-offset-spec";
      attach.Source().SetFilterSet(TzeqAMQP1Value::Map(
          {TzeqAMQP1Value::Symbol(key),
           TzeqAMQP1Value::Described(TzeqAMQP1Value::Symbol(key), receiver->StreamOffset())}));
    }
    receiver->SetReplyTo("client-" + NewGuidText());
    attach.Target().SetAddress(receiver->ReplyTo());
  } else if (auto* sender = dynamic_cast<TzeqAMQP1SenderLink*>(aLink)) {
    attach.SetRole(false);
    attach.SetSndSettleMode(sender->SndSettleMode());
    attach.Source().SetAddress("");
    attach.Target().SetAddress(aAddress);
    // The sender's own delivery-count starts the link's credit arithmetic.
    attach.SetInitialDeliveryCount(sender->DeliveryCount().Value());
  }
  aLink->SetAddress(aAddress);
  // max-message-size is this side's own limit: a receiver link's, enforced
  // on what it receives; a sender link receives no messages.
  auto* receiver = dynamic_cast<TzeqAMQP1ReceiverLink*>(aLink);
  attach.SetMaxMessageSize(receiver ? receiver->MaxMessageSize() : 0);
  DoWriteFrame(amqp1ftAMQP, &attach, aLink->Channel());
}

bool TzeqAMQP1_Client::CloseLink(const std::string& aSession, const std::string& aName,
                                 TzeqAMQP1MethodOptions_CloseLink* aOptions) {
  TInUse use(this);
  if (!FConnected) return false;
  return DoCloseLink(aSession, aName, aOptions);
}

bool TzeqAMQP1_Client::DoCloseLink(const std::string& aSession, const std::string& aName,
                                   TzeqAMQP1MethodOptions_CloseLink* aOptions) {
  TzeqAMQP1Session* session = GetSessions().GetSession(aSession);
  if (!session) throw Exception(Format("Session %s not found.", {aSession}));
  bool result = false;
  Awaited(GetAwait(), aOptions, [&] {
    result = session->CloseLink(aName, aOptions ? aOptions->Error() : std::string());
    if (result) GetAwait().Execute(aName, aOptions);
  });
  return result;
}

}  // namespace zeq
