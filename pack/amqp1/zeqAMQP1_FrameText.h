// Readable one-line renderings of AMQP 1.0 frames and messages, for protocol
// traces and logs: the performative's name and the fields that are set,
// message sections summarised, and credentials (sasl-init, sasl-response) masked.
#pragma once

#include <cstddef>
#include <string>

#include "zeqAMQP1_Classes.h"
#include "zeqAMQP1_Message.h"

namespace zeq {

// "open", "begin", "attach", ..., "sasl-init", ...; "empty" for a frame
// without performative (a heartbeat); "descriptor 0xNN" for others.
std::string PerformativeName(std::uint8_t aDescriptorCode);
// One line: the performative's name, then its fields that carry a value as
// compact JSON under their AMQP names (TzeqAMQP1DescribedList::TraceFields):
// for a received frame the fields that were not null, for one about to go
// out those not written as null. The credentials of a sasl-init (its initial
// response) and of a sasl-response show as "***". A transfer adds the size
// of its payload and, when the payload holds a whole message, a summary of
// its sections.
//
// Everything the peer chose is shown, never obeyed: each string of the
// fields is cut after 256 bytes, and the line goes through SafeText
// (zeqSafeText.h), so it carries no control character and no invalid UTF-8
// and ends after about kFrameTextLimit bytes.
std::string FrameToText(TzeqAMQP1Frame* aFrame);
constexpr std::size_t kFrameTextLimit = 1024;
// The bytes that came where a protocol header was due, as people read
// them: "AMQP 1 1 0 10" when they begin with "AMQP", else hexadecimal bytes
// ("0x15 0x03 0x01 0x00 0x02"), with the text in quotes when it is all
// printable ASCII; "nothing" for none.
std::string ProtocolHeaderText(const TBytes& aReceived);
// What those bytes say about the peer, for the usual mistakes: a TLS server
// reached without TLS (aUseTLS, what the user does about it, follows: "try
// --tls"), an HTTP or SSH server, an AMQP 0-9-1 or older broker. Empty when
// they say nothing known.
std::string ProtocolHeaderHint(const TBytes& aReceived, const std::string& aUseTLS);
// The body of a message as text: an amqp-value string as itself; a data
// section as its text when it is valid UTF-8, else as hexadecimal; any
// other body as its JSON rendering. Never empty: "(empty)" when the body
// holds nothing. This is the message's data as it came (control characters
// and all): a log line that shows it passes it through SafeText.
std::string MessageBodyText(TzeqAMQP1Message& aMessage);
// The sections a message carries and its body, in one line, cut after
// aMaxBody characters of body text.
std::string MessageSummaryText(TzeqAMQP1Message& aMessage, std::size_t aMaxBody = 64);
// Well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool IsUTF8Text(const TBytes& aBytes);

}  // namespace zeq
