#include "uDallowLogic.h"

#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "zeqAMQP1.h"
#include "zeqAMQP1_FrameText.h"
#include "zeqAMQP1_MessageJSON.h"
#include "zeqSysUtils.h"

// ---------------------------------------------------------------------------
// TStringList

int TStringList::AddPair(const std::string& aName, const std::string& aValue) {
  return Add(aName + "=" + aValue);
}

int TStringList::Add(const std::string& aText) {
  FItems.push_back(aText);
  return Count() - 1;
}

std::string TStringList::Names(int aIndex) const {
  const std::string& s = Strings(aIndex);
  std::size_t eq = s.find('=');
  return eq == std::string::npos ? s : s.substr(0, eq);
}

std::string TStringList::ValueFromIndex(int aIndex) const {
  const std::string& s = Strings(aIndex);
  std::size_t eq = s.find('=');
  return eq == std::string::npos ? std::string() : s.substr(eq + 1);
}

int TStringList::IndexOf(const std::string& aText) const {
  for (std::size_t i = 0; i < FItems.size(); ++i) {
    if (FItems[i] == aText) return static_cast<int>(i);
  }
  return -1;
}

void TStringList::Delete(int aIndex) {
  if (aIndex < 0 || aIndex >= Count())
    throw zeq::Exception(zeq::Format("List index out of bounds (%d)", aIndex));
  FItems.erase(FItems.begin() + aIndex);
}

std::vector<std::string> ValuesOfName(const TStringList& aList, const std::string& aName) {
  std::vector<std::string> values;
  for (int i = 0; i < aList.Count(); ++i) {
    if (aList.Names(i) == aName) values.push_back(aList.ValueFromIndex(i));
  }
  return values;
}

void DeleteName(TStringList& aList, const std::string& aName) {
  for (int i = aList.Count() - 1; i >= 0; --i) {
    if (aList.Names(i) == aName) aList.Delete(i);
  }
}

bool DeletePair(TStringList& aList, const std::string& aName, const std::string& aValue) {
  int index = aList.IndexOf(aName + "=" + aValue);
  if (index < 0) return false;
  aList.Delete(index);
  return true;
}

// ---------------------------------------------------------------------------
// Settings

TDallowSettings TDallowSettings::FromLookup(const std::function<const char*(const char*)>& aLookup) {
  auto get = [&](const char* aName) {
    const char* value = aLookup(aName);
    return value ? std::string(value) : std::string();
  };
  TDallowSettings s;
  s.Host = get("AMQP1_HOST");
  s.User = get("AMQP1_USER");
  s.Password = get("AMQP1_PASSWORD");
  s.AnonymousLogin = get("AMQP1_ANONYMOUS_LOGIN");
  s.CAFile = get("AMQP1_CA_FILE");
  return s;
}

TDallowSettings TDallowSettings::FromEnvironment() {
  return FromLookup([](const char* aName) -> const char* { return std::getenv(aName); });
}

// ---------------------------------------------------------------------------
// Time stamps

TDallowClock TDallowClock::Now() {
  using namespace std::chrono;
  auto now = system_clock::now();
  std::time_t seconds = system_clock::to_time_t(now);
  TDallowClock c;
  localtime_r(&seconds, &c.Time);
  c.Milliseconds = static_cast<int>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
  return c;
}

std::string FormatAddressStamp(const TDallowClock& aClock) {
  const std::tm& t = aClock.Time;
  char text[96];
  std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_sec,
                t.tm_hour, t.tm_min, t.tm_sec);
  return text;
}

std::string FormatMessageId(const TDallowClock& aClock) {
  const std::tm& t = aClock.Time;
  char text[96];
  std::snprintf(text, sizeof text, "%02d%02d%02d%03d", t.tm_hour, t.tm_min, t.tm_sec, aClock.Milliseconds);
  return text;
}

// ---------------------------------------------------------------------------
// Conversions

int StrToInt(const std::string& aText) {
  std::size_t start = aText.find_first_not_of(" \t");
  if (start != std::string::npos) {
    const char* first = aText.data() + start;
    const char* last = aText.data() + aText.size();
    if (*first == '+' && last - first > 1 && first[1] != '-' && first[1] != '+') ++first;
    int value = 0;
    auto [end, error] = std::from_chars(first, last, value);
    if (error == std::errc() && end == last) return value;
  }
  throw zeq::Exception(zeq::Format("'%s' is not a valid integer value", {aText}));
}

bool IsValidUTF8(const zeq::TBytes& aBytes) {
  std::size_t i = 0;
  const std::size_t n = aBytes.size();
  while (i < n) {
    std::uint8_t b = aBytes[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    int extra;
    std::uint32_t cp;
    if (b >= 0xC2 && b <= 0xDF) {
      extra = 1;
      cp = b & 0x1Fu;
    } else if (b >= 0xE0 && b <= 0xEF) {
      extra = 2;
      cp = b & 0x0Fu;
    } else if (b >= 0xF0 && b <= 0xF4) {
      extra = 3;
      cp = b & 0x07u;
    } else {
      return false;
    }
    if (n - i <= static_cast<std::size_t>(extra)) return false;
    for (int k = 1; k <= extra; ++k) {
      std::uint8_t c = aBytes[i + static_cast<std::size_t>(k)];
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3Fu);
    }
    if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF))) return false;
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    i += static_cast<std::size_t>(extra) + 1;
  }
  return true;
}

std::string DataSectionText(const zeq::TBytes& aBytes) {
  if (IsValidUTF8(aBytes)) return std::string(aBytes.begin(), aBytes.end());
  return zeq::BytesToHex(aBytes.data(), aBytes.size());
}

// ---------------------------------------------------------------------------
// Whole messages

zeq::TzeqAMQP1Value PropertyValue(std::string& aKey, const std::string& aValue) {
  const std::string kForce = ":string";
  if (aKey.size() > kForce.size() && aKey.compare(aKey.size() - kForce.size(), kForce.size(), kForce) == 0) {
    aKey.resize(aKey.size() - kForce.size());
    return zeq::TzeqAMQP1Value::String(aValue);
  }
  if (aValue == "true" || aValue == "false") return zeq::TzeqAMQP1Value::Boolean(aValue == "true");
  std::int64_t number = 0;
  const char* end = aValue.data() + aValue.size();
  const auto [at, error] = std::from_chars(aValue.data(), end, number);
  if (!aValue.empty() && error == std::errc() && at == end && aValue[0] != '+')
    return zeq::TzeqAMQP1Value::Long(number);
  return zeq::TzeqAMQP1Value::String(aValue);
}

std::string MessageDetailsText(zeq::TzeqAMQP1Message& aMessage) {
  std::string text =
      zeq::MessageToJSON(aMessage).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  // The body's bytes as text when they are UTF-8, else as hexadecimal bytes.
  const zeq::TBytes bytes = zeq::MessageBodyBytes(aMessage);
  std::string body;
  if (IsValidUTF8(bytes)) {
    body.assign(bytes.begin(), bytes.end());
  } else {
    static const char* kHex = "0123456789abcdef";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      body += i == 0 ? "" : (i % 16 == 0 ? "\n" : " ");
      body += kHex[bytes[i] >> 4];
      body += kHex[bytes[i] & 0x0f];
    }
  }
  return text + "\n\nBody as text:\n" + body;
}

std::string ConnectErrorText(const std::string& aMessage, const std::string& aPeer, bool aTLS,
                             const std::string& aDropTLS) {
  std::string lower = aMessage;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto has = [&](const char* aText) { return lower.find(aText) != std::string::npos; };
  std::string hint;
  if (aTLS && (has("wrong version number") || has("packet length too long") || has("unknown protocol") ||
               has("record layer failure")))
    hint = " - is this port plain TCP rather than TLS? " + aDropTLS + " or use the broker's TLS port.";
  else if (has("certificate verify failed") || has("unable to get local issuer") || has("self-signed") ||
           has("self signed"))
    hint = " - the broker's certificate is not trusted: choose the CA file that signed it.";
  else if (has("hostname mismatch") || has("host name mismatch"))
    hint = " - the broker's certificate names another host: connect by the name it names.";
  else if (aTLS && (has("unexpected eof") || has("connection reset")))
    hint = " - the port closed the TLS handshake: does it speak TLS?";
  return aMessage + " (" + aPeer + ")" + hint;
}

int FieldInteger(const std::string& aField, const std::string& aText) {
  try {
    return StrToInt(aText);
  } catch (const std::exception& e) {
    throw zeq::Exception(aField + ": " + e.what());
  }
}

std::string ShownLine(const std::string& aLine) {
  return zeq::SafeText(aLine, kShownLineLimit);
}

std::string ExceptionText(const std::exception& E, const TErrorContext& aContext) {
  const std::string message = E.what();
  const std::string from = aContext.Peer.empty() ? std::string("the peer") : aContext.Peer;
  if (const auto* version = dynamic_cast<const zeq::TzeqAMQP1VersionNegotiationException*>(&E)) {
    std::string text = message + " (" + zeq::ProtocolHeaderText(version->Received()) + " came from " + from +
                       " where an AMQP protocol header was due";
    const std::string hint =
        zeq::ProtocolHeaderHint(version->Received(), aContext.TLS ? std::string() : aContext.UseTLS);
    if (!hint.empty()) text += " - " + hint;
    return text + ")";
  }
  if (message == "The Buffer is too small!!!.") {
    std::string text = message + " (decoding what came from " + from +
                       (aContext.Stage.empty() ? std::string() : " " + aContext.Stage) +
                       ": a value runs past the end of the bytes that hold it";
    if (!aContext.CloseWritten.empty())
      text += "; this side closed the connection with " + aContext.CloseWritten;
    return text + ")";
  }
  return message;
}

std::string AwaitErrorText(const std::string& aMessage, const std::string& aAwaited, int aTimeoutMs) {
  if (aMessage != "The Await Timeout has been exceeded.") return aMessage;
  return aMessage + " (waited " + std::to_string(aTimeoutMs) + " ms for " + aAwaited + ")";
}

std::string NoHeaderText(const std::string& aPeer, int aWaitedMs) {
  return "no protocol header came from " + aPeer + " within " + std::to_string(aWaitedMs) +
         " ms - something accepted the connection but does not answer as an AMQP 1.0 broker: is the port "
         "right?";
}

std::string NoAnswerText(const std::string& aPeer, bool aTLS, const std::string& aUseTLS) {
  std::string text = "the connection to " + aPeer + " ended without an answer to the protocol header";
  if (!aTLS) text += " - a TLS port ends plain TCP connections so: is this a TLS port? " + aUseTLS;
  return text;
}

std::string OwnCloseText(const std::string& aCondition, const std::string& aDescription) {
  std::string text = aCondition == "idle-timeout-exceeded"
                         ? "the broker went silent (nothing came for twice the idle time-out), so this side "
                           "closed the connection"
                         : "this side closed the connection";
  if (!aCondition.empty()) text += ": " + aCondition;
  if (!aDescription.empty()) text += " " + zeq::PeerText(aDescription);
  return text;
}

// ---------------------------------------------------------------------------
// Log lines

namespace DallowLog {

std::string Connect(const std::string& aOpenProperties) {
  return "#connect: " + zeq::PeerText(aOpenProperties);
}

std::string Message(const std::string& aText) {
  return zeq::PeerText(aText);
}

std::string SASLAuthentication(const std::string& aDescription) {
  return "#sasl-authentication: " + zeq::PeerText(aDescription);
}

// Conditions, descriptions and info come from the broker: each is cut to a
// sane length before it is shown.
// A label without a value is left out, and no line ends in blanks.
std::string Close(const std::string& aCondition, const std::string& aDescription, const std::string& aInfo) {
  std::string line = "#close:";
  for (const std::string* part : {&aCondition, &aDescription, &aInfo})
    if (!part->empty()) line += " " + zeq::PeerText(*part);
  return line;
}

std::string Refused(const std::string& aAction, const std::string& aWhy) {
  return "#error: " + aAction + ": " + aWhy;
}

std::string Disconnect() {
  return "#disconnect";
}

std::string Exception(const std::string& aMessage) {
  return "#exception: " + ShownLine(aMessage);
}

std::string ClientException(const std::string& aMessage) {
  return "#exception:" + ShownLine(aMessage);
}

std::string SessionOpen(const std::string& aSession, std::uint16_t aChannel) {
  return "#session-open: " + zeq::PeerText(aSession) + " [" + std::to_string(aChannel) + "]";
}

std::string SessionClose(const std::string& aSession, std::uint16_t aChannel, const std::string& aCondition) {
  return "#session-close: " + zeq::PeerText(aSession) + " [" + std::to_string(aChannel) + "]" +
         (aCondition.empty() ? std::string() : " reason: " + zeq::PeerText(aCondition));
}

std::string LinkOpen(const std::string& aLink) {
  return "#link-open: " + zeq::PeerText(aLink);
}

std::string LinkClose(const std::string& aLink) {
  return "#link-close: " + zeq::PeerText(aLink);
}

std::string MessageSent(const std::string& aMessageId) {
  return "#message-sent: " + aMessageId;
}

std::string MessageFailed(const std::string& aMessageId, const std::string& aReason) {
  return "#msg-failed: " + zeq::PeerText(aMessageId) + " " + ShownLine(aReason);
}

std::string MessageSentAck(const std::string& aMessageId, TDallowOutcome aOutcome,
                           const std::string& aCondition, const std::string& aDescription,
                           const std::string& aAnnotations) {
  switch (aOutcome) {
    case doAccepted:
      return "#msg-accepted: " + aMessageId;
    case doRejected:
      return "#msg-rejected: " + aMessageId + " " + zeq::PeerText(aCondition) + " " +
             zeq::PeerText(aDescription);
    case doReleased:
      return "#msg-released: " + aMessageId;
    case doModified:
      return "#msg-modified: " + aMessageId + " " + zeq::PeerText(aAnnotations);
    case doReceived:
      return "#msg-received: " + aMessageId;
  }
  return std::string();
}

std::string MessageSentAck(const std::string& aMessageId, zeq::TzeqAMQP1FrameDeliveryStates aState,
                           zeq::TzeqAMQP1FrameDisposition* aDisposition) {
  zeq::TzeqAMQP1DeliveryState* state = aDisposition ? aDisposition->State() : nullptr;
  std::string condition, description, annotations;
  TDallowOutcome outcome = doAccepted;
  switch (aState) {
    case zeq::amqp1fdtsAccepted:
      outcome = doAccepted;
      break;
    case zeq::amqp1fdtsRejected:
      outcome = doRejected;
      if (auto* rejected = dynamic_cast<zeq::TzeqAMQP1FrameRejected*>(state)) {
        condition = rejected->Error().Condition();
        description = rejected->Error().Description();
      }
      break;
    case zeq::amqp1fdtsReleased:
      outcome = doReleased;
      break;
    case zeq::amqp1fdtsModified:
      outcome = doModified;
      if (auto* modified = dynamic_cast<zeq::TzeqAMQP1FrameModified*>(state))
        annotations = modified->MessageAnnotations();
      break;
    case zeq::amqp1fdtsReceived:
      outcome = doReceived;
      break;
    default:
      return std::string();
  }
  return MessageSentAck(aMessageId, outcome, condition, description, annotations);
}

std::string OutcomeReason(zeq::TzeqAMQP1FrameDeliveryStates aState,
                          zeq::TzeqAMQP1FrameDisposition* aDisposition) {
  zeq::TzeqAMQP1DeliveryState* state = aDisposition ? aDisposition->State() : nullptr;
  std::string reason;
  if (aState == zeq::amqp1fdtsRejected) {
    if (auto* rejected = dynamic_cast<zeq::TzeqAMQP1FrameRejected*>(state);
        rejected && !rejected->IsEmptyError()) {
      reason = zeq::PeerText(rejected->Error().Condition());
      if (!rejected->Error().Description().empty())
        reason += ": " + zeq::PeerText(rejected->Error().Description());
    }
  } else if (aState == zeq::amqp1fdtsModified) {
    if (auto* modified = dynamic_cast<zeq::TzeqAMQP1FrameModified*>(state)) {
      auto add = [&](const std::string& aText) { reason += (reason.empty() ? "" : " ") + aText; };
      if (modified->DeliveryFailed()) add("delivery-failed");
      if (modified->UndeliverableHere()) add("undeliverable-here");
      if (!modified->MessageAnnotations().empty() && modified->MessageAnnotations() != "{}")
        add(zeq::PeerText(modified->MessageAnnotations()));
    }
  }
  return reason;
}

std::string FrameIn(const std::string& aFrameText) {
  return "#frame-in: " + aFrameText;
}

std::string FrameOut(const std::string& aFrameText) {
  return "#frame-out: " + aFrameText;
}

}  // namespace DallowLog
