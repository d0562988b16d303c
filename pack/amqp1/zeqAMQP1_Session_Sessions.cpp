// The session list: creating sessions and binding their events, finding
// them by channel, handing out free channels, and passing the sessions'
// events on to the list's owner.
#include <set>
#include <vector>

#include "zeqAMQP1_Session.h"
#include "zeqSysUtils.h"

namespace zeq {

TzeqAMQP1Sessions::~TzeqAMQP1Sessions() {
  // The sessions' threads call back into the list: free them while it is
  // still whole.
  Clear();
}

std::shared_ptr<TzeqAMQP1SessionOwner> TzeqAMQP1Sessions::Owner() {
  std::lock_guard<TzeqCriticalSection> lock(FCS);
  if (FRunMode == amqp1runOwner && !FOwner) FOwner = std::make_shared<TzeqAMQP1SessionOwner>();
  return FOwner;
}

TzeqAMQP1Session* TzeqAMQP1Sessions::GetNewSession(const std::string& aName) {
  std::lock_guard<TzeqCriticalSection> lock(FCS);
  if (Find(aName)) throw Exception(Format("Session %s already exists.", {aName}));
  // Every session of the connection runs on its one owner.
  if (FRunMode == amqp1runOwner && !FOwner) FOwner = std::make_shared<TzeqAMQP1SessionOwner>();
  auto session = std::make_unique<TzeqAMQP1Session>(FRunMode, FOwner);
  session->SetWindowSize(FWindowSize);
  session->SetCreditSize(FCreditSize);
  session->SetRemoteMaxFrameSize(FRemoteMaxFrameSize);
  session->OnSendCommand = [this](void* Sender, TzeqAMQP1Session* aSession, TzeqAMQP1DescribedList* aCommand,
                                  int& BytesSent) {
    OnSessionSendCommandEvent(Sender, aSession, aCommand, BytesSent);
  };
  session->OnMessage = [this](void* Sender, TzeqAMQP1Session* aSession, TzeqAMQP1ReceiverLink* aLink,
                              TzeqAMQP1Message* aMessage, TzeqAMQP1MessageDeliveryState& DeliveryState) {
    OnSessionMessageEvent(Sender, aSession, aLink, aMessage, DeliveryState);
  };
  session->OnMessageSent = [this](void* Sender, TzeqAMQP1Session* aSession, TzeqAMQP1SenderLink* aLink,
                                  const std::string& aMessageId) {
    OnSessionMessageSentEvent(Sender, aSession, aLink, aMessageId);
  };
  session->OnMessageSendFailed = [this](void* Sender, TzeqAMQP1Session* aSession, TzeqAMQP1SenderLink* aLink,
                                        const std::string& aMessageId, const std::string& aReason) {
    if (OnMessageSendFailed) OnMessageSendFailed(Sender, aSession, aLink, aMessageId, aReason);
  };
  session->OnMessageDisposition = [this](void* Sender, TzeqAMQP1Session* aSession, TzeqAMQP1Link* aLink,
                                         TzeqAMQP1FrameDisposition* aDisposition,
                                         const std::string& aMessageId) {
    OnSessionMessageDispositionEvent(Sender, aSession, aLink, aDisposition, aMessageId);
  };
  session->OnLinkOpen = [this](void* Sender, TzeqAMQP1Session* aSession, TzeqAMQP1Link* aLink,
                               TzeqAMQP1FrameAttach* aAttach) {
    OnSessionLinkOpenEvent(Sender, aSession, aLink, aAttach);
  };
  session->OnLinkClose = [this](void* Sender, TzeqAMQP1Session* aSession, TzeqAMQP1Link* aLink,
                                TzeqAMQP1FrameDetach* aDetach) {
    OnSessionLinkCloseEvent(Sender, aSession, aLink, aDetach);
  };
  session->OnException = [this](void* Sender, const Exception& E) { OnSessionExceptionEvent(Sender, E); };
  session->OnSessionError = [this](void* Sender, TzeqAMQP1Session* aSession, TzeqAMQP1FrameEnd* aEnd) {
    OnSessionSessionErrorEvent(Sender, aSession, aEnd);
  };
  session->SetID(aName.empty() ? NewGuidText() : aName);
  return Add(std::move(session));
}

int TzeqAMQP1Sessions::RunPasses() {
  int total = 0;
  for (;;) {
    // Run outside the list's lock: a pass's handlers may reach the list.
    std::vector<TzeqAMQP1Session*> sessions;
    ForEach([&sessions](TzeqAMQP1Session* aSession) { sessions.push_back(aSession); });
    int passes = 0;
    for (TzeqAMQP1Session* session : sessions) passes += session->RunPasses();
    if (passes == 0) return total;
    total += passes;
  }
}

TzeqAMQP1Session* TzeqAMQP1Sessions::GetSession(std::uint16_t aChannel) {
  return FindIf([aChannel](TzeqAMQP1Session* aSession) { return aSession->Channel() == aChannel; });
}

TzeqAMQP1Session* TzeqAMQP1Sessions::GetSessionByRemoteChannel(std::uint16_t aChannel) {
  return FindIf([aChannel](TzeqAMQP1Session* aSession) { return aSession->RemoteChannel() == aChannel; });
}

std::uint16_t TzeqAMQP1Sessions::FreeChannel(std::uint16_t aChannelMax) {
  std::lock_guard<TzeqCriticalSection> lock(FCS);
  std::set<std::uint16_t> used;
  ForEach([&used](TzeqAMQP1Session* aSession) { used.insert(aSession->Channel()); });
  // Channels in use at the last call and free now were freed since.
  ++FChannelTick;
  for (std::uint16_t channel : FChannelsInUse)
    if (!used.count(channel)) FChannelFreed[channel] = FChannelTick;
  std::uint16_t result = 0;
  if (FNextUnusedChannel <= aChannelMax) {
    result = static_cast<std::uint16_t>(FNextUnusedChannel++);
  } else {
    bool found = false;
    std::uint64_t oldest = 0;
    for (std::uint32_t channel = 0; channel <= aChannelMax; ++channel) {
      if (used.count(static_cast<std::uint16_t>(channel))) continue;
      const auto freed = FChannelFreed.find(static_cast<std::uint16_t>(channel));
      const std::uint64_t when = freed == FChannelFreed.end() ? 0 : freed->second;
      if (!found || when < oldest) {
        found = true;
        oldest = when;
        result = static_cast<std::uint16_t>(channel);
      }
    }
    if (!found)
      throw TzeqAMQP1Exception(Format("No channel is free for a new session: the channel-max is %d.",
                                      static_cast<std::int64_t>(aChannelMax)));
  }
  // The caller takes it: it counts as in use from now on.
  used.insert(result);
  FChannelFreed.erase(result);
  FChannelsInUse = std::move(used);
  return result;
}

void TzeqAMQP1Sessions::ChannelFreed(std::uint16_t aChannel) {
  std::lock_guard<TzeqCriticalSection> lock(FCS);
  if (!FChannelsInUse.erase(aChannel)) return;
  FChannelFreed[aChannel] = ++FChannelTick;
}

void TzeqAMQP1Sessions::OnSessionSendCommandEvent(void*, TzeqAMQP1Session* aSession,
                                                  TzeqAMQP1DescribedList* aCommand, int& BytesSent) {
  DoSendCommandEvent(aSession, aCommand, BytesSent);
}

void TzeqAMQP1Sessions::OnSessionMessageEvent(void*, TzeqAMQP1Session* aSession, TzeqAMQP1ReceiverLink* aLink,
                                              TzeqAMQP1Message* aMessage,
                                              TzeqAMQP1MessageDeliveryState& DeliveryState) {
  DoMessageEvent(aSession, aLink, aMessage, DeliveryState);
}

void TzeqAMQP1Sessions::OnSessionMessageSentEvent(void*, TzeqAMQP1Session* aSession,
                                                  TzeqAMQP1SenderLink* aLink, const std::string& aMessageId) {
  DoMessageSentEvent(aSession, aLink, aMessageId);
}

void TzeqAMQP1Sessions::OnSessionMessageDispositionEvent(void*, TzeqAMQP1Session* aSession,
                                                         TzeqAMQP1Link* aLink,
                                                         TzeqAMQP1FrameDisposition* aDisposition,
                                                         const std::string& aMessageId) {
  DoMessageDispositionEvent(aSession, aLink, aDisposition, aMessageId);
}

void TzeqAMQP1Sessions::OnSessionLinkOpenEvent(void*, TzeqAMQP1Session* aSession, TzeqAMQP1Link* aLink,
                                               TzeqAMQP1FrameAttach* aAttach) {
  DoLinkOpenEvent(aSession, aLink, aAttach);
}

void TzeqAMQP1Sessions::OnSessionLinkCloseEvent(void*, TzeqAMQP1Session* aSession, TzeqAMQP1Link* aLink,
                                                TzeqAMQP1FrameDetach* aDetach) {
  DoLinkCloseEvent(aSession, aLink, aDetach);
}

void TzeqAMQP1Sessions::OnSessionExceptionEvent(void*, const Exception& E) {
  DoExceptionEvent(E);
}

void TzeqAMQP1Sessions::DoSendCommandEvent(TzeqAMQP1Session* aSession, TzeqAMQP1DescribedList* aCommand,
                                           int& BytesSent) {
  if (OnSendCommand) OnSendCommand(this, aSession, aCommand, BytesSent);
}

void TzeqAMQP1Sessions::DoMessageEvent(TzeqAMQP1Session* aSession, TzeqAMQP1ReceiverLink* aLink,
                                       TzeqAMQP1Message* aMessage,
                                       TzeqAMQP1MessageDeliveryState& DeliveryState) {
  if (OnMessage) OnMessage(this, aSession, aLink, aMessage, DeliveryState);
}

void TzeqAMQP1Sessions::DoMessageSentEvent(TzeqAMQP1Session* aSession, TzeqAMQP1SenderLink* aLink,
                                           const std::string& aMessageId) {
  if (OnMessageSent) OnMessageSent(this, aSession, aLink, aMessageId);
}

void TzeqAMQP1Sessions::DoMessageDispositionEvent(TzeqAMQP1Session* aSession, TzeqAMQP1Link* aLink,
                                                  TzeqAMQP1FrameDisposition* aDisposition,
                                                  const std::string& aMessageId) {
  if (OnMessageDisposition) OnMessageDisposition(this, aSession, aLink, aDisposition, aMessageId);
}

void TzeqAMQP1Sessions::DoLinkCloseEvent(TzeqAMQP1Session* aSession, TzeqAMQP1Link* aLink,
                                         TzeqAMQP1FrameDetach* aDetach) {
  if (OnLinkClose) OnLinkClose(this, aSession, aLink, aDetach);
}

void TzeqAMQP1Sessions::DoExceptionEvent(const Exception& E) {
  if (OnException) OnException(this, E);
}

void TzeqAMQP1Sessions::DoLinkOpenEvent(TzeqAMQP1Session* aSession, TzeqAMQP1Link* aLink,
                                        TzeqAMQP1FrameAttach* aAttach) {
  if (OnLinkOpen) OnLinkOpen(this, aSession, aLink, aAttach);
}

void TzeqAMQP1Sessions::OnSessionSessionErrorEvent(void*, TzeqAMQP1Session* aSession,
                                                   TzeqAMQP1FrameEnd* aEnd) {
  DoSessionErrorEvent(aSession, aEnd);
}

void TzeqAMQP1Sessions::DoSessionErrorEvent(TzeqAMQP1Session* aSession, TzeqAMQP1FrameEnd* aEnd) {
  if (OnSessionError) OnSessionError(this, aSession, aEnd);
}

}  // namespace zeq
