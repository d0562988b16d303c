// Reconnect and failover for the AMQP 1.0 protocol component: the options,
// and the record of what the application opened and sent that a new
// connection re-establishes.
//
// What holds across a reconnect:
//  - sending unsettled: a message whose outcome had not arrived when the
//    connection was lost is sent again on the new one (at least once; the
//    broker may then hold it twice), unless ResendUnsettled is False, in
//    which case it fails with the reason; no message is reported accepted
//    that was not;
//  - sending pre-settled: at most once; a message already written is not
//    sent again, one not yet written is sent on the new connection;
//  - receiving: a message the application was shown and settled on an
//    earlier connection is not shown again when the broker delivers it once
//    more (the settlement is repeated instead); one shown whose outcome
//    could not be written comes back marked as redelivered. Messages are
//    recognised by their message-id on the same link: one without an id is
//    shown again, marked when its delivery-count says so.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "zeqAMQP1_Message.h"
#include "zeqAMQP1_Session.h"

namespace zeq {

// One broker to try; TLSHostName, when set, is the name its certificate is
// checked against (else Host).
struct TzeqAMQP1ReconnectAddress {
  std::string Host;
  int Port = 0;
  std::string TLSHostName;
  bool operator==(const TzeqAMQP1ReconnectAddress&) const = default;
};

// "host:port[,host:port...]" (an IPv6 host in brackets); raises Exception
// naming the entry that is not one.
std::vector<TzeqAMQP1ReconnectAddress> ParseReconnectAddresses(const std::string& aText);

class TzeqAMQP1ReconnectOptions {
 public:
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool aValue) { FEnabled = aValue; }
  // Milliseconds before the first round of attempts; each further round
  // waits Multiplier times longer, at most MaxDelay.
  int InitialDelay() const { return FInitialDelay; }
  void SetInitialDelay(int aValue) { FInitialDelay = aValue; }
  double Multiplier() const { return FMultiplier; }
  void SetMultiplier(double aValue) { FMultiplier = aValue; }
  int MaxDelay() const { return FMaxDelay; }
  void SetMaxDelay(int aValue) { FMaxDelay = aValue; }
  // Attempts in all before giving up (0: no limit).
  int MaxAttempts() const { return FMaxAttempts; }
  void SetMaxAttempts(int aValue) { FMaxAttempts = aValue; }
  // Milliseconds from the loss after which no further attempt starts (0: no limit).
  int MaxTime() const { return FMaxTime; }
  void SetMaxTime(int aValue) { FMaxTime = aValue; }
  // Messages sent unsettled whose outcome had not come are sent again.
  bool ResendUnsettled() const { return FResendUnsettled; }
  void SetResendUnsettled(bool aValue) { FResendUnsettled = aValue; }
  // Tried in turn after the transport's own Host and Port, one round being
  // each address once.
  std::vector<TzeqAMQP1ReconnectAddress>& Failover() { return FFailover; }
  const std::vector<TzeqAMQP1ReconnectAddress>& Failover() const { return FFailover; }
  void SetFailover(std::vector<TzeqAMQP1ReconnectAddress> aValue) { FFailover = std::move(aValue); }

  // The wait before round aRound (1 for the first).
  int DelayBefore(int aRound) const;
  void Assign(const TzeqAMQP1ReconnectOptions& aSource) { *this = aSource; }

 private:
  bool FEnabled = false;
  int FInitialDelay = 100;
  double FMultiplier = 2.0;
  int FMaxDelay = 10000;
  int FMaxAttempts = 0;
  int FMaxTime = 0;
  bool FResendUnsettled = true;
  std::vector<TzeqAMQP1ReconnectAddress> FFailover;
};

// What the application opened and what it sent that has no outcome yet, in
// the order it happened. Not thread-safe: the component guards it.
class TzeqAMQP1ReconnectRecord {
 public:
  struct TSession {
    std::string Name;
    std::optional<TzeqAMQP1MethodOptions_SessionOpen> Options;
  };
  struct TLink {
    std::string Session, Name, Address;
    std::optional<TzeqAMQP1MethodOptions_CreateSenderLink> SenderOptions;  // set for a sender
    std::optional<TzeqAMQP1MethodOptions_CreateReceiverLink> ReceiverOptions;
    bool Sender = false;
    // A receiver with a message limit: what was left of it when the
    // connection went (the new link asks for no more than that).
    std::optional<std::uint32_t> LimitLeft{};
  };
  struct TOutgoing {
    std::uint64_t Serial = 0;
    std::string Session, Link;
    std::unique_ptr<TzeqAMQP1Message> Message;
    std::optional<TzeqAMQP1MethodOptions_SendMessage> Options;
    bool PreSettled = false;
    bool Written = false;  // on the wire at least once
  };

  void AddSession(const std::string& aName, const TzeqAMQP1MethodOptions_SessionOpen* aOptions);
  void RemoveSession(const std::string& aName);  // with its links
  void AddLink(TLink aLink);
  void RemoveLink(const std::string& aSession, const std::string& aName);
  const TLink* FindLink(const std::string& aSession, const std::string& aName) const;
  void SetLimitLeft(const std::string& aSession, const std::string& aName, std::uint32_t aLeft);
  const std::vector<TSession>& Sessions() const { return FSessions; }
  const std::vector<TLink>& Links() const { return FLinks; }

  // A copy of aMessage, kept until its outcome (or, pre-settled, until it is written).
  void AddOutgoing(const std::string& aSession, const std::string& aLink, TzeqAMQP1Message& aMessage,
                   const TzeqAMQP1MethodOptions_SendMessage* aOptions);
  // The message was written: a pre-settled one is done.
  void Written(const std::string& aSession, const std::string& aLink, const std::string& aMessageId);
  // Its outcome came (or it failed for good): it is no longer kept. False
  // when no such message was kept.
  bool Finished(const std::string& aSession, const std::string& aLink, const std::string& aMessageId);
  // Everything kept, oldest first; the record keeps nothing after.
  std::vector<TOutgoing> TakeOutgoing();
  std::size_t OutgoingCount() const { return FOutgoing.size(); }

  // Received messages by link and message-id: whether and how the
  // application settled them. At most kRememberedMessages are kept.
  static constexpr std::size_t kRememberedMessages = 65536;
  void Shown(const std::string& aLink, const std::string& aMessageId,
             std::optional<TzeqAMQP1MessageDeliveryStates> aSettled);
  // nullopt: never shown; a state: shown and settled so; None: shown, not settled.
  struct TSeen {
    std::optional<TzeqAMQP1MessageDeliveryStates> Settled;
  };
  std::optional<TSeen> Seen(const std::string& aLink, const std::string& aMessageId) const;
  // Messages shown on each link of the current connection (from its open).
  void CountShown(const std::string& aLink) { ++FShownNow[aLink]; }
  std::uint32_t ShownNow(const std::string& aLink) const;
  void NewConnection() { FShownNow.clear(); }

  void Clear();

 private:
  static std::string Key(const std::string& aSession, const std::string& aLink, const std::string& aId);

  std::vector<TSession> FSessions;
  std::vector<TLink> FLinks;
  std::map<std::uint64_t, TOutgoing> FOutgoing;
  std::unordered_map<std::string, std::deque<std::uint64_t>> FOutgoingById;
  std::uint64_t FNextSerial = 1;
  std::unordered_map<std::string, std::uint32_t> FShownNow;
  std::unordered_map<std::string, TSeen> FSeen;
  std::deque<std::string> FSeenOrder;
};

}  // namespace zeq
