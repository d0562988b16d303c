// What the main window knows without its widgets: the bookkeeping lists of
// open sessions and links, the texts of its log lines, its start-up settings
// and the time stamps it makes. Nothing here uses Qt or the AMQP components,
// so the window's rules can be checked on their own.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "zeqAMQP1_Frames.h"
#include "zeqAMQP1_Message.h"
#include "zeqClasses.h"
#include "zeqSafeText.h"

// A list of "name=value" entries in insertion order, as the window keeps its
// sessions (session name = channel) and links (session name = link name).
// Names and values are compared exactly (case-sensitive).
class TStringList {
 public:
  // Appends aName "=" aValue; returns its index.
  int AddPair(const std::string& aName, const std::string& aValue);
  // Appends a whole "name=value" text; returns its index.
  int Add(const std::string& aText);
  int Count() const { return static_cast<int>(FItems.size()); }
  // The entry as text: name "=" value.
  const std::string& Strings(int aIndex) const { return FItems.at(static_cast<std::size_t>(aIndex)); }
  // The part before the first "=" (the whole entry when it has none).
  std::string Names(int aIndex) const;
  // The part after the first "=" (empty when it has none).
  std::string ValueFromIndex(int aIndex) const;
  // Index of the first entry whose text is exactly aText, or -1.
  int IndexOf(const std::string& aText) const;
  void Delete(int aIndex);
  void Clear() { FItems.clear(); }

 private:
  std::vector<std::string> FItems;
};

// The values of every entry named aName, in list order (what a link view
// shows for the session aName). An empty aName matches only empty names.
std::vector<std::string> ValuesOfName(const TStringList& aList, const std::string& aName);
// Deletes every entry named aName, from the last entry to the first.
void DeleteName(TStringList& aList, const std::string& aName);
// Deletes the first entry that is exactly aName "=" aValue; false when there is none.
bool DeletePair(TStringList& aList, const std::string& aName, const std::string& aValue);

// The window's start-up defaults. No host, user or password is built into
// the program: each comes from the environment and is empty when unset.
//   AMQP1_HOST             the broker's host name
//   AMQP1_USER             the SASL user name
//   AMQP1_PASSWORD         the SASL password
//   AMQP1_ANONYMOUS_LOGIN  the login sent when the User edit is empty
//   AMQP1_CA_FILE          the CA certificates (PEM) that verify the broker
struct TDallowSettings {
  std::string Host;
  std::string User;
  std::string Password;
  std::string AnonymousLogin;
  std::string CAFile;
  // How long Get Message waits for a message.
  int GetMessageWaitMs = 10000;

  // Reads the settings through aLookup (a getenv-like function; nullptr for unset).
  static TDallowSettings FromLookup(const std::function<const char*(const char*)>& aLookup);
  static TDallowSettings FromEnvironment();
};

// Local time now, with its milliseconds.
struct TDallowClock {
  std::tm Time{};
  int Milliseconds = 0;
  static TDallowClock Now();
};
// "yyyymmsshhnnss": year, month, second, hour, minute, second; the window's
// default addresses for new links.
std::string FormatAddressStamp(const TDallowClock& aClock);
// "hhnnsszzz": hours, minutes, seconds, milliseconds; the id of a sent message.
std::string FormatMessageId(const TDallowClock& aClock);

// Parses a port edit as a decimal 32-bit integer with an optional sign
// (leading blanks allowed). Raises zeq::Exception "'%s' is not a valid
// integer value" otherwise.
int StrToInt(const std::string& aText);

// True when aBytes are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool IsValidUTF8(const zeq::TBytes& aBytes);
// The content of a data section as the log shows it: its text when it is
// valid UTF-8, else its bytes as upper-case hexadecimal.
std::string DataSectionText(const zeq::TBytes& aBytes);

// A property value typed in by the user: a whole number is a long, true and
// false a boolean, anything else a string; a key ending in ":string" always
// gives a string (aKey loses the suffix).
zeq::TzeqAMQP1Value PropertyValue(std::string& aKey, const std::string& aValue);
// Everything a received message carries, for its details view: every section
// as indented JSON, then the body's bytes (MessageBodyBytes) as text when they
// are UTF-8, else as hexadecimal bytes.
std::string MessageDetailsText(zeq::TzeqAMQP1Message& aMessage);

// The outcomes a broker reports for a message sent, in the frames' order.
enum TDallowOutcome : std::uint8_t { doAccepted, doRejected, doReleased, doModified, doReceived };

// A transport error with its subject: the broker's host:port, and a hint
// for the common TLS mistakes ("wrong version number": a plain TCP port;
// aDropTLS says how to connect without TLS: "Uncheck TLS", "Leave out --tls").
// The other way round (plain TCP to a TLS port) shows in the protocol
// header that comes back (ExceptionText).
std::string ConnectErrorText(const std::string& aMessage, const std::string& aPeer, bool aTLS,
                             const std::string& aDropTLS = "Uncheck TLS");
// The integer typed in a field; raises naming the field ("SSL port: '56x1'
// is not a valid integer value.").
int FieldInteger(const std::string& aField, const std::string& aText);

// The most bytes one shown line carries: a line may hold a few texts of the
// peer's, each cut to kSafeTextLimit.
constexpr std::size_t kShownLineLimit = 4 * zeq::kSafeTextLimit;
// A line as the window's log and status line and the CLI's standard error
// show it: SafeText with kShownLineLimit, the last guard whatever the line
// is made of (the texts of the peer's in it are cut to 1 KiB each before).
std::string ShownLine(const std::string& aLine);

// What the window or the CLI knows around an error it shows.
struct TErrorContext {
  std::string Peer;  // "host:port"
  bool TLS = false;
  // What the user does to connect with TLS: "try --tls", "tick TLS".
  std::string UseTLS;
  // The condition of the error close this side wrote, when it wrote one.
  std::string CloseWritten;
  // How far the connection had got: "during the SASL exchange", "before the
  // broker's open", "on the open connection"; empty when unknown.
  std::string Stage;
};
// The text of an exception as the line that shows it: the message as it is,
// then in brackets what happened and where, with a hint for the usual
// mistakes. "Invalid Version Negotiation." names the bytes that came where
// a protocol header was due ("AMQP 0 0 9 1", "0x15 0x03 ...") and what they
// mean; "The Buffer is too small!!!." says that what came from the peer was
// being decoded; any other message is left as it is.
std::string ExceptionText(const std::exception& E, const TErrorContext& aContext);
// The failure of a request that waited aTimeoutMs for aAwaited ("the
// broker's begin for session s1"): "The Await Timeout has been exceeded."
// names what was awaited and for how long; any other message is left as it is.
std::string AwaitErrorText(const std::string& aMessage, const std::string& aAwaited, int aTimeoutMs);
// A connection that got no protocol header within aWaitedMs:
// "no protocol header came from h:5672 within 10000 ms", with a hint when
// nothing at all came.
std::string NoHeaderText(const std::string& aPeer, int aWaitedMs);
// A connection that the peer ended before any answer to the protocol
// header: "the connection to h:5672 ended without an answer to the protocol
// header", with a hint on a plain connection (a TLS port ends plain
// connections so: aUseTLS follows).
std::string NoAnswerText(const std::string& aPeer, bool aTLS, const std::string& aUseTLS);
// The close this side wrote because of an error it found: "this side closed
// the connection: amqp:decode-error The Buffer is too small!!!.".
std::string OwnCloseText(const std::string& aCondition, const std::string& aDescription);

// Log lines, exactly as the window writes them. Every text of the peer's
// in them (properties, descriptions, conditions, names) goes through
// PeerText: no control character, no invalid UTF-8, at most 1 KiB each.
namespace DallowLog {
std::string Connect(const std::string& aOpenProperties);
// A received message's text as its log line (the peer's text, cut and escaped).
std::string Message(const std::string& aText);
std::string SASLAuthentication(const std::string& aDescription);
std::string Close(const std::string& aCondition, const std::string& aDescription, const std::string& aInfo);
std::string Disconnect();
// A user action that cannot be done, and why: "#error: Send Message: not connected".
std::string Refused(const std::string& aAction, const std::string& aWhy);
std::string Exception(const std::string& aMessage);
// The transport's exceptions: no blank after the colon.
std::string ClientException(const std::string& aMessage);
std::string SessionOpen(const std::string& aSession, std::uint16_t aChannel);
std::string SessionClose(const std::string& aSession, std::uint16_t aChannel, const std::string& aCondition);
std::string LinkOpen(const std::string& aLink);
std::string LinkClose(const std::string& aLink);
std::string MessageSent(const std::string& aMessageId);
// A message handed to a sender link that was never written, and why.
std::string MessageFailed(const std::string& aMessageId, const std::string& aReason);
// aCondition and aDescription are the rejected outcome's error, aAnnotations
// the modified outcome's message annotations; each is used by its outcome only.
std::string MessageSentAck(const std::string& aMessageId, TDallowOutcome aOutcome,
                           const std::string& aCondition, const std::string& aDescription,
                           const std::string& aAnnotations);
// The line for the outcome a disposition reports for a message sent, with the
// rejected outcome's error and the modified one's annotations; empty for a
// state that is no outcome.
std::string MessageSentAck(const std::string& aMessageId, zeq::TzeqAMQP1FrameDeliveryStates aState,
                           zeq::TzeqAMQP1FrameDisposition* aDisposition);
// Why the broker did not accept a message: for a rejected outcome its error
// ("amqp:precondition-failed: why"); for a modified one the fields it set
// ("delivery-failed undeliverable-here {annotations}"); else empty.
std::string OutcomeReason(zeq::TzeqAMQP1FrameDeliveryStates aState,
                          zeq::TzeqAMQP1FrameDisposition* aDisposition);
// A frame traced in (received) or out (sent), rendered as one line.
std::string FrameIn(const std::string& aFrameText);
std::string FrameOut(const std::string& aFrameText);
}  // namespace DallowLog
