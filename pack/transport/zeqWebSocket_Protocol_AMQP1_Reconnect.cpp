/*
 * Turns a failover list into addresses, works out how long a round waits, and remembers what a new
 * connection must restore. Sessions and links stay in the order they were added. A sent message
 * has to be filed by AddOutgoing before Written can mark it; Finished drops it, and TakeOutgoing
 * hands over what is left. Ids of received messages sit in a bounded memory that tells a repeat
 * from a new one. The record takes no lock itself, so callers hold one around their calls.
 */
#include "zeqWebSocket_Protocol_AMQP1_Reconnect.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "zeqClasses.h"

namespace zeq {

std::vector<TzeqAMQP1ReconnectAddress> ParseReconnectAddresses(const std::string& aText) {
  std::vector<TzeqAMQP1ReconnectAddress> result;
  std::size_t start = 0;
  // With <= an empty text or a trailing comma still yields one empty entry, which is rejected
  // below; after the last entry start is size + 1 and the loop ends.
  while (start <= aText.size()) {
    std::size_t end = aText.find(',', start);
    if (end == std::string::npos) end = aText.size();
    const std::string entry = aText.substr(start, end - start);
    start = end + 1;
    // The last colon splits, so "[::1]:5672" gives the host "::1" and port 5672.
    const std::size_t colon = entry.rfind(':');
    TzeqAMQP1ReconnectAddress address;
    if (colon != std::string::npos && colon > 0) {
      address.Host = entry.substr(0, colon);
      if (address.Host.size() > 2 && address.Host.front() == '[' && address.Host.back() == ']')
        address.Host = address.Host.substr(1, address.Host.size() - 2);
      const char* first = entry.data() + colon + 1;
      const char* last = entry.data() + entry.size();
      const auto [ptr, ec] = std::from_chars(first, last, address.Port);
      // Trailing characters, overflow and out-of-range numbers all become port 0, so the one test
      // below rejects them; a single bad entry throws away the whole list.
      if (ec != std::errc() || ptr != last || address.Port < 1 || address.Port > 65535) address.Port = 0;
    }
    if (address.Host.empty() || address.Host.find_first_of(" /[]") != std::string::npos || address.Port == 0)
      throw Exception(Format("%s is not host:port.", {entry.empty() ? "An empty entry" : entry}));
    result.push_back(std::move(address));
  }
  return result;
}

// With an initial delay of 1000, multiplier 2 and maximum 5000, rounds 1 to 4 wait 1000, 2000,
// 4000 and 5000. A multiplier below 1 counts as 1, so delays never shrink; without a maximum the
// ceiling is the largest int, which keeps the cast in range.
int TzeqAMQP1ReconnectOptions::DelayBefore(int aRound) const {
  double delay = std::max(0, FInitialDelay);
  const double ceiling = FMaxDelay > 0 ? FMaxDelay : 2147483647.0;
  for (int round = 1; round < aRound && delay < ceiling; ++round) delay *= std::max(1.0, FMultiplier);
  return static_cast<int>(std::min(delay, ceiling));
}

// ---------------------------------------------------------------------------
// Sessions and links

void TzeqAMQP1ReconnectRecord::AddSession(const std::string& aName,
                                          const TzeqAMQP1MethodOptions_SessionOpen* aOptions) {
  // Adding a known name moves it to the end and also forgets the links recorded under it.
  RemoveSession(aName);
  TSession session{aName, std::nullopt};
  if (aOptions) session.Options = *aOptions;
  FSessions.push_back(std::move(session));
}

void TzeqAMQP1ReconnectRecord::RemoveSession(const std::string& aName) {
  std::erase_if(FSessions, [&](const TSession& s) { return s.Name == aName; });
  // A link left behind would be requested on a session that is no longer made again.
  std::erase_if(FLinks, [&](const TLink& l) { return l.Session == aName; });
}

void TzeqAMQP1ReconnectRecord::AddLink(TLink aLink) {
  RemoveLink(aLink.Session, aLink.Name);
  FLinks.push_back(std::move(aLink));
}

void TzeqAMQP1ReconnectRecord::RemoveLink(const std::string& aSession, const std::string& aName) {
  std::erase_if(FLinks, [&](const TLink& l) { return l.Session == aSession && l.Name == aName; });
}

// The pointer leads into FLinks and holds only until links are next added or removed.
const TzeqAMQP1ReconnectRecord::TLink* TzeqAMQP1ReconnectRecord::FindLink(const std::string& aSession,
                                                                          const std::string& aName) const {
  for (const TLink& link : FLinks)
    if (link.Session == aSession && link.Name == aName) return &link;
  return nullptr;
}

void TzeqAMQP1ReconnectRecord::SetLimitLeft(const std::string& aSession, const std::string& aName,
                                            std::uint32_t aLeft) {
  for (TLink& link : FLinks)
    if (link.Session == aSession && link.Name == aName) link.LimitLeft = aLeft;
}

std::uint32_t TzeqAMQP1ReconnectRecord::ShownNow(const std::string& aLink) const {
  auto it = FShownNow.find(aLink);
  return it == FShownNow.end() ? 0 : it->second;
}

// ---------------------------------------------------------------------------
// Messages sent

std::string TzeqAMQP1ReconnectRecord::Key(const std::string& aSession, const std::string& aLink,
                                          const std::string& aId) {
  std::string key;
  key.reserve(aSession.size() + aLink.size() + aId.size() + 2);
  // The zero bytes keep the parts apart: without them "a" + "bc" and "ab" + "c" would give the
  // same key.
  key.append(aSession).push_back('\0');
  key.append(aLink).push_back('\0');
  key.append(aId);
  return key;
}

void TzeqAMQP1ReconnectRecord::AddOutgoing(const std::string& aSession, const std::string& aLink,
                                           TzeqAMQP1Message& aMessage,
                                           const TzeqAMQP1MethodOptions_SendMessage* aOptions) {
  TOutgoing outgoing;
  outgoing.Serial = FNextSerial++;
  outgoing.Session = aSession;
  outgoing.Link = aLink;
  outgoing.Message = std::make_unique<TzeqAMQP1Message>();
  // Copied through the encoded form, so the record owns a message independent of the caller's; id
  // and format are then carried over explicitly.
  outgoing.Message->Read(aMessage.Write());
  outgoing.Message->SetMessageId(aMessage.MessageId());
  outgoing.Message->SetFormat(aMessage.Format());
  if (aOptions) outgoing.Options = *aOptions;
  // As the link settles it: by its mode, or in mixed mode by the options
  // (none: settled).
  const TLink* link = FindLink(aSession, aLink);
  const TzeqAMQP1SenderSettleMode mode =
      link && link->SenderOptions ? link->SenderOptions->SndSettleMode() : amqp1ssmMixed;
  outgoing.PreSettled =
      mode == amqp1ssmSettled || (mode == amqp1ssmMixed && (!aOptions || aOptions->Settled()));
  // The same id may be sent twice on a link, so a key holds a list of serials, oldest first.
  FOutgoingById[Key(aSession, aLink, aMessage.MessageId())].push_back(outgoing.Serial);
  FOutgoing.emplace(outgoing.Serial, std::move(outgoing));
}

void TzeqAMQP1ReconnectRecord::Written(const std::string& aSession, const std::string& aLink,
                                       const std::string& aMessageId) {
  auto found = FOutgoingById.find(Key(aSession, aLink, aMessageId));
  if (found == FOutgoingById.end()) return;
  for (std::uint64_t serial : found->second) {
    auto it = FOutgoing.find(serial);
    if (it == FOutgoing.end() || it->second.Written) continue;
    it->second.Written = true;
    // A pre-settled message gets no outcome, so writing it ends it. Finished may erase the very
    // list this loop walks, hence the return straight after.
    if (it->second.PreSettled) Finished(aSession, aLink, aMessageId);
    return;
  }
}

// True means an entry was still held; the resend reports a failure only then, so an already
// finished message is not reported again.
bool TzeqAMQP1ReconnectRecord::Finished(const std::string& aSession, const std::string& aLink,
                                        const std::string& aMessageId) {
  auto found = FOutgoingById.find(Key(aSession, aLink, aMessageId));
  if (found == FOutgoingById.end()) return false;
  // The oldest one written goes first: outcomes come for what was written.
  auto& serials = found->second;
  auto pick = std::find_if(serials.begin(), serials.end(), [&](std::uint64_t s) {
    auto it = FOutgoing.find(s);
    return it != FOutgoing.end() && it->second.Written;
  });
  // Nothing written yet, as when a send fails early: the oldest entry goes.
  if (pick == serials.end()) pick = serials.begin();
  FOutgoing.erase(*pick);
  serials.erase(pick);
  if (serials.empty()) FOutgoingById.erase(found);
  return true;
}

std::vector<TzeqAMQP1ReconnectRecord::TOutgoing> TzeqAMQP1ReconnectRecord::TakeOutgoing() {
  std::vector<TOutgoing> result;
  result.reserve(FOutgoing.size());
  // Ownership moves to the caller and the index is emptied too, so a message must be added again
  // before Written or Finished can find it.
  for (auto& [serial, outgoing] : FOutgoing) result.push_back(std::move(outgoing));
  FOutgoing.clear();
  FOutgoingById.clear();
  return result;
}

// ---------------------------------------------------------------------------
// Messages received

void TzeqAMQP1ReconnectRecord::Shown(const std::string& aLink, const std::string& aMessageId,
                                     std::optional<TzeqAMQP1MessageDeliveryStates> aSettled) {
  if (aMessageId.empty()) return;
  // The session part stays empty because received messages are remembered by link name and id
  // alone.
  const std::string key = Key("", aLink, aMessageId);
  auto [it, added] = FSeen.try_emplace(key);
  it->second.Settled = aSettled;
  // A repeat updates the outcome but keeps its place; a second entry in the order would evict the
  // id too early.
  if (!added) return;
  FSeenOrder.push_back(key);
  // Each call adds at most one id, so dropping one keeps the bound.
  if (FSeenOrder.size() > kRememberedMessages) {
    FSeen.erase(FSeenOrder.front());
    FSeenOrder.pop_front();
  }
}

// No value means not remembered; a value with Settled empty means shown but not yet settled, which
// the caller marks as redelivered instead of suppressing.
std::optional<TzeqAMQP1ReconnectRecord::TSeen> TzeqAMQP1ReconnectRecord::Seen(
    const std::string& aLink, const std::string& aMessageId) const {
  if (aMessageId.empty()) return std::nullopt;
  auto it = FSeen.find(Key("", aLink, aMessageId));
  if (it == FSeen.end()) return std::nullopt;
  return it->second;
}

// FNextSerial runs on, so serials are not reused after a clear.
void TzeqAMQP1ReconnectRecord::Clear() {
  FSessions.clear();
  FLinks.clear();
  FOutgoing.clear();
  FOutgoingById.clear();
  FSeen.clear();
  FSeenOrder.clear();
  FShownNow.clear();
}

}  // namespace zeq
