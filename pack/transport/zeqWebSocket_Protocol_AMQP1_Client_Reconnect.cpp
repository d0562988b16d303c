// Reconnect and failover of the AMQP 1.0 protocol component.
//
// One thread per component, started at the first loss, waits for losses;
// for each it makes attempts (the delays on the transport's clock) until a
// connection is open again with everything the application opened, the
// attempts run out or the application closes. Received bytes, the engine's
// events and the application's calls go on as usual meanwhile; the record
// they share is guarded by TReconnect::Lock, never held across a call into
// the engine or the transport.
#include <algorithm>
#include <chrono>

#include "zeqSafeText.h"
#include "zeqWebSocket_Protocol_AMQP1_Client.h"

namespace zeq {

namespace {
// How long an attempt waits for the broker's open after the transport connected.
constexpr int kOpenWaitMs = 10000;
}  // namespace

bool TzeqWSProtocol_AMQP1_Client_Base::ReconnectOn() const {
  return FReconnectOptions.Enabled();
}

bool TzeqWSProtocol_AMQP1_Client_Base::Reconnecting() const {
  std::lock_guard<std::mutex> lock(FReconnect->Lock);
  return FReconnect->Active;
}

TzeqWSProtocol_AMQP1_Client_Base::TLoss TzeqWSProtocol_AMQP1_Client_Base::LossToReconnect(
    TzeqWSConnection* aConnection) {
  TzeqWSClient* client = Client();
  std::lock_guard<std::mutex> lock(FReconnect->Lock);
  const bool dropForLoss = std::exchange(FReconnect->DropForLoss, false);
  if (FReconnect->Attempting) {
    // The connection of an attempt went before it was re-established: the
    // attempt failed, the thread goes on with the next; what its engine
    // fails to send is kept.
    FReconnect->AttemptEnded = true;
    FReconnect->Losing = true;
    FReconnect->Changed.notify_all();
    return lossOfAttempt;
  }
  if (!ReconnectOn() || FReconnect->Stop || FReconnect->Closing || !aConnection || !client) return lossNone;
  // The application's deactivation is no loss; the component's own drop is.
  if (client->DeactivateRequested() && !dropForLoss) return lossNone;
  if (FReconnect->Generation == 0) return lossNone;  // never opened: a failed connect, not a loss
  FReconnect->Active = true;
  FReconnect->Losing = true;
  return lossToReconnect;
}

void TzeqWSProtocol_AMQP1_Client_Base::LossHandled(TLoss aLoss) {
  if (aLoss == lossNone) return;
  std::lock_guard<std::mutex> lock(FReconnect->Lock);
  FReconnect->Losing = false;
  if (aLoss != lossToReconnect) return;
  FReconnect->Lost = true;
  if (!FReconnect->Thread.joinable()) FReconnect->Thread = std::thread([this] { ReconnectLoop(); });
  FReconnect->Changed.notify_all();
}

void TzeqWSProtocol_AMQP1_Client_Base::StopReconnect(const std::string& aReason, bool aFailKept) {
  bool wasActive = false, attempting = false;
  {
    std::lock_guard<std::mutex> lock(FReconnect->Lock);
    FReconnect->Stop = true;
    wasActive = FReconnect->Active;
    attempting = FReconnect->Attempting;
    FReconnect->Changed.notify_all();
  }
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(FReconnect->Lock);
    if (FReconnect->Thread.joinable() && FReconnect->Thread.get_id() != std::this_thread::get_id())
      thread = std::move(FReconnect->Thread);
  }
  // A connect under way ends at once; the waits wake on the notification.
  if (attempting && thread.joinable())
    if (TzeqWSClient* client = Client()) client->SetActive(false);
  if (thread.joinable()) thread.join();
  if (wasActive && aFailKept) FailKept(aReason);
  std::lock_guard<std::mutex> lock(FReconnect->Lock);
  FReconnect->Active = false;
  FReconnect->Stop = false;  // a later activation by the application starts afresh
  FReconnect->Lost = false;
  FReconnect->Changed.notify_all();
}

void TzeqWSProtocol_AMQP1_Client_Base::FailKept(const std::string& aReason) {
  std::vector<TzeqAMQP1ReconnectRecord::TOutgoing> kept;
  {
    std::lock_guard<std::mutex> lock(FReconnect->Lock);
    kept = FReconnect->Record.TakeOutgoing();
  }
  for (auto& outgoing : kept)
    DoAMQPMessageSendFailedEvent(nullptr, nullptr, outgoing.Message->MessageId(), aReason);
}

std::vector<std::string> TzeqWSProtocol_AMQP1_Client_Base::ReconnectSessions() const {
  std::lock_guard<std::mutex> lock(FReconnect->Lock);
  std::vector<std::string> names;
  for (const auto& session : FReconnect->Record.Sessions()) names.push_back(session.Name);
  return names;
}

std::vector<std::string> TzeqWSProtocol_AMQP1_Client_Base::ReconnectLinks() const {
  std::lock_guard<std::mutex> lock(FReconnect->Lock);
  std::vector<std::string> names;
  for (const auto& link : FReconnect->Record.Links()) names.push_back(link.Name);
  return names;
}

int TzeqWSProtocol_AMQP1_Client_Base::WaitWhileReconnecting(int aTimeoutMs) {
  const auto start = std::chrono::steady_clock::now();
  std::unique_lock<std::mutex> lock(FReconnect->Lock);
  if (!FReconnect->Active) return aTimeoutMs;
  FReconnect->Changed.wait_for(lock, std::chrono::milliseconds(std::max(0, aTimeoutMs)),
                               [this] { return !FReconnect->Active; });
  const auto spent =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  return std::max(0, aTimeoutMs - static_cast<int>(spent));
}

bool TzeqWSProtocol_AMQP1_Client_Base::KeepForReconnect(const std::string& aSession, const std::string& aLink,
                                                        TzeqAMQP1Message& aMessage,
                                                        TzeqAMQP1MethodOptions_SendMessage* aOptions,
                                                        bool& aTaken) {
  std::lock_guard<std::mutex> lock(FReconnect->Lock);
  if (!ReconnectOn()) return false;
  if (FReconnect->Active) {
    // Kept for the new connection, when the link is one that comes back.
    aTaken = FReconnect->Record.FindLink(aSession, aLink) != nullptr;
    if (aTaken) FReconnect->Record.AddOutgoing(aSession, aLink, aMessage, aOptions);
    return true;
  }
  FReconnect->Record.AddOutgoing(aSession, aLink, aMessage, aOptions);
  return false;
}

void TzeqWSProtocol_AMQP1_Client_Base::NoteLimitsLeft(TzeqWSAMQP1Message* aEngine) {
  if (!aEngine) return;
  std::vector<TzeqAMQP1ReconnectRecord::TLink> links;
  {
    std::lock_guard<std::mutex> lock(FReconnect->Lock);
    links = FReconnect->Record.Links();
  }
  // The engine's limits read without the record's lock (the engine takes its own).
  std::vector<std::pair<const TzeqAMQP1ReconnectRecord::TLink*, std::uint32_t>> limits;
  for (const auto& link : links) {
    if (link.Sender) continue;
    TzeqAMQP1Session* session = aEngine->GetSessions().GetSession(link.Session);
    auto* receiver =
        session ? dynamic_cast<TzeqAMQP1ReceiverLink*>(session->Links().GetLink(link.Name)) : nullptr;
    if (receiver && receiver->MessageLimit() > 0) limits.emplace_back(&link, receiver->MessageLimit());
  }
  std::lock_guard<std::mutex> lock(FReconnect->Lock);
  for (const auto& [link, limit] : limits) {
    const std::uint32_t shown = FReconnect->Record.ShownNow(link->Name);
    FReconnect->Record.SetLimitLeft(link->Session, link->Name, limit > shown ? limit - shown : 0);
  }
}

void TzeqWSProtocol_AMQP1_Client_Base::ReconnectShown(TzeqAMQP1ReceiverLink* aLink,
                                                      TzeqAMQP1Message* aMessage,
                                                      TzeqAMQP1MessageDeliveryState& DeliveryState,
                                                      bool& aSuppress) {
  aSuppress = false;
  if (!ReconnectOn() || !aLink || !aMessage || aLink->Browse()) return;
  const std::string id = aMessage->HasProperties() ? aMessage->Properties().MessageId() : std::string();
  if (aMessage->HasHeader() && aMessage->Header().DeliveryCount() > 0) aMessage->SetRedelivered(true);
  std::lock_guard<std::mutex> lock(FReconnect->Lock);
  if (FReconnect->Generation < 2) return;  // nothing was shown on an earlier connection
  std::optional<TzeqAMQP1ReconnectRecord::TSeen> seen = FReconnect->Record.Seen(aLink->Name(), id);
  if (!seen) return;
  if (seen->Settled) {
    // Shown and settled before the loss, the settlement lost with it: the
    // application does not see it again; the same outcome goes to the broker.
    DeliveryState.SetState(*seen->Settled);
    aSuppress = true;
    return;
  }
  aMessage->SetRedelivered(true);
}

// ---------------------------------------------------------------------------
// The reconnect thread

void TzeqWSProtocol_AMQP1_Client_Base::ReconnectLoop() {
  TzeqWSClient* client = Client();
  if (!client) return;
  std::shared_ptr<TzeqClock> clock = client->Clock();
  const TzeqAMQP1ReconnectAddress home{client->Host(), client->Port(), client->TLSOptions().HostName()};
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(FReconnect->Lock);
      FReconnect->Changed.wait(lock, [this] { return FReconnect->Stop || FReconnect->Lost; });
      if (FReconnect->Stop) return;
      FReconnect->Lost = false;
    }
    const TzeqAMQP1ReconnectOptions options = FReconnectOptions;
    std::vector<TzeqAMQP1ReconnectAddress> addresses{home};
    for (const TzeqAMQP1ReconnectAddress& a : options.Failover())
      if (!(a.Host == home.Host && a.Port == home.Port)) addresses.push_back(a);
    const auto lostAt = clock->Now();
    int attempt = 0;
    std::string failure;
    bool back = false;
    for (int round = 1; !back; ++round) {
      const int delay = options.DelayBefore(round);
      for (std::size_t i = 0; i < addresses.size() && !back; ++i) {
        const TzeqAMQP1ReconnectAddress& address = addresses[i];
        ++attempt;
        const int wait = i == 0 ? delay : 0;
        const bool outOfAttempts = options.MaxAttempts() > 0 && attempt > options.MaxAttempts();
        const bool outOfTime =
            options.MaxTime() > 0 && clock->Now() + std::chrono::milliseconds(wait) >
                                         lostAt + std::chrono::milliseconds(options.MaxTime());
        if (outOfAttempts || outOfTime) {
          const std::string reason =
              Format("No connection after %s attempts: %s", {std::to_string(attempt - 1), SafeText(failure)});
          {
            std::lock_guard<std::mutex> lock(FReconnect->Lock);
            FReconnect->Active = false;
            FReconnect->Changed.notify_all();
          }
          FailKept(reason);
          // The application may activate the transport again: as it set it.
          client->SetHost(home.Host);
          client->SetPort(home.Port);
          client->TLSOptions().SetHostName(home.TLSHostName);
          if (OnAMQPReconnectFailed) OnAMQPReconnectFailed(this, reason);
          back = true;  // given up: wait for the next loss (none comes without a connection)
          break;
        }
        if (OnAMQPReconnecting) OnAMQPReconnecting(this, attempt, wait, address.Host, address.Port);
        {
          std::unique_lock<std::mutex> lock(FReconnect->Lock);
          if (clock->WaitUntil(lock, FReconnect->Changed, clock->Now() + std::chrono::milliseconds(wait),
                               [this] { return FReconnect->Stop; }))
            return;
        }
        int resent = 0;
        failure = ReconnectAttempt(address, resent);
        if (!failure.empty()) continue;
        back = true;
        const int elapsed = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(clock->Now() - lostAt).count());
        if (OnAMQPReconnect) OnAMQPReconnect(this, attempt, address.Host, address.Port, elapsed, resent);
      }
    }
  }
}

std::string TzeqWSProtocol_AMQP1_Client_Base::ReconnectAttempt(const TzeqAMQP1ReconnectAddress& aAddress,
                                                               int& aResent) {
  TzeqWSClient* client = Client();
  if (!client) return "No transport.";
  {
    std::lock_guard<std::mutex> lock(FReconnect->Lock);
    if (FReconnect->Stop) return "Stopped.";
    FReconnect->Attempting = true;
    FReconnect->Opened = false;
    FReconnect->AttemptEnded = false;
    FReconnect->LastFailure.clear();
  }
  struct TAttempting {
    TReconnect& r;
    ~TAttempting() {
      std::lock_guard<std::mutex> lock(r.Lock);
      r.Attempting = false;
    }
  } attempting{*FReconnect};
  client->SetHost(aAddress.Host);
  client->SetPort(aAddress.Port);
  client->TLSOptions().SetHostName(aAddress.TLSHostName);
  try {
    client->SetActive(true);
  } catch (const std::exception& e) {
    return SafeText(e.what());
  }
  if (!client->Active()) {
    // The connect failed (refused, no route, TLS, proxy): as the transport said.
    const std::string why = client->LastConnectError();
    return why.empty() ? Format("No connection to %s:%s.", {aAddress.Host, std::to_string(aAddress.Port)})
                       : SafeText(why);
  }
  {
    std::unique_lock<std::mutex> lock(FReconnect->Lock);
    FReconnect->Changed.wait_for(lock, std::chrono::milliseconds(kOpenWaitMs), [this] {
      return FReconnect->Stop || FReconnect->Opened || FReconnect->AttemptEnded;
    });
    if (FReconnect->Stop) return "Stopped.";
    if (!FReconnect->Opened) {
      const std::string why = FReconnect->LastFailure;
      lock.unlock();
      if (client->Active()) client->SetActive(false);
      if (!why.empty()) return why;
      return client->LastConnectError().empty()
                 ? Format("No connection to %s:%s.", {aAddress.Host, std::to_string(aAddress.Port)})
                 : client->LastConnectError();
    }
  }
  // Sessions, then links, as the application opened them; each awaited.
  TzeqAMQP1ReconnectRecord record;
  std::vector<TzeqAMQP1ReconnectRecord::TSession> sessions;
  std::vector<TzeqAMQP1ReconnectRecord::TLink> links;
  {
    std::lock_guard<std::mutex> lock(FReconnect->Lock);
    sessions = FReconnect->Record.Sessions();
    links = FReconnect->Record.Links();
  }
  std::shared_ptr<TzeqWSConnection> hold;
  TzeqWSAMQP1Message* engine = CurrentEngine(hold);
  if (!hold) return "The connection went while its sessions were made again.";
  std::vector<std::pair<std::string, std::string>> refused;  // session, link
  try {
    for (const auto& session : sessions) {
      TzeqAMQP1MethodOptions_SessionOpen options =
          session.Options.value_or(TzeqAMQP1MethodOptions_SessionOpen());
      options.SetAwait(true);
      if (!engine->CreateSession(session.Name, &options))
        return Format("The session %s was not made again.", {session.Name});
    }
    for (const auto& link : links) {
      try {
        if (link.Sender) {
          TzeqAMQP1MethodOptions_CreateSenderLink options =
              link.SenderOptions.value_or(TzeqAMQP1MethodOptions_CreateSenderLink());
          options.SetAwait(true);
          if (!engine->CreateSenderLink(link.Session, link.Name, link.Address, &options))
            refused.emplace_back(link.Session, link.Name);
        } else {
          TzeqAMQP1MethodOptions_CreateReceiverLink options =
              link.ReceiverOptions.value_or(TzeqAMQP1MethodOptions_CreateReceiverLink());
          options.SetAwait(true);
          // No more than the application still wanted when the connection went
          // (never 0, which would mean no limit).
          if (link.LimitLeft) options.SetMessageLimit(std::max<std::uint32_t>(*link.LimitLeft, 1));
          if (!engine->CreateReceiverLink(link.Session, link.Name, link.Address, &options))
            refused.emplace_back(link.Session, link.Name);
        }
      } catch (const TzeqAMQP1Exception&) {
        // The new broker refused the link: it is reported closed as on any
        // refusal, and no longer comes back.
        refused.emplace_back(link.Session, link.Name);
      }
    }
  } catch (const std::exception& e) {
    if (client->Active()) client->SetActive(false);
    return SafeText(e.what());
  }
  // Then what was sent without an outcome, and what came meanwhile, in order.
  std::vector<TzeqAMQP1ReconnectRecord::TOutgoing> kept;
  {
    std::lock_guard<std::mutex> lock(FReconnect->Lock);
    for (const auto& [session, name] : refused) FReconnect->Record.RemoveLink(session, name);
    kept = FReconnect->Record.TakeOutgoing();
  }
  const bool resend = FReconnectOptions.ResendUnsettled();
  for (auto& outgoing : kept) {
    const std::string id = outgoing.Message->MessageId();
    bool linkBack = false;
    {
      std::lock_guard<std::mutex> lock(FReconnect->Lock);
      linkBack = FReconnect->Record.FindLink(outgoing.Session, outgoing.Link) != nullptr;
    }
    if (!linkBack) {
      DoAMQPMessageSendFailedEvent(nullptr, nullptr, id,
                                   Format("The link %s was not made again.", {outgoing.Link}));
      continue;
    }
    if (outgoing.Written && !resend) {
      DoAMQPMessageSendFailedEvent(nullptr, nullptr, id, "The connection was lost before the outcome came.");
      continue;
    }
    if (outgoing.Written) ++aResent;
    {
      std::lock_guard<std::mutex> lock(FReconnect->Lock);
      FReconnect->Record.AddOutgoing(outgoing.Session, outgoing.Link, *outgoing.Message,
                                     outgoing.Options ? &*outgoing.Options : nullptr);
    }
    std::string failure;
    try {
      TzeqAMQP1MethodOptions_SendMessage* options = outgoing.Options ? &*outgoing.Options : nullptr;
      if (!engine->SendMessage(outgoing.Session, outgoing.Link, outgoing.Message.get(), options))
        failure = "The link did not take the message.";
    } catch (const std::exception& e) {
      failure = SafeText(e.what());
    }
    if (!failure.empty()) {
      bool known = false;
      {
        std::lock_guard<std::mutex> lock(FReconnect->Lock);
        known = FReconnect->Record.Finished(outgoing.Session, outgoing.Link, id);
      }
      if (known) DoAMQPMessageSendFailedEvent(nullptr, nullptr, id, failure);
    }
  }
  std::lock_guard<std::mutex> lock(FReconnect->Lock);
  if (FReconnect->AttemptEnded)
    return FReconnect->LastFailure.empty() ? "The connection went again." : FReconnect->LastFailure;
  FReconnect->Active = false;
  FReconnect->Changed.notify_all();
  return std::string();
}

}  // namespace zeq
