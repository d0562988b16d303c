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
std::string FrameToText(TzeqAMQP1Frame* aFrame);
// The body of a message as text: an amqp-value string as itself; a data
// section as its text when it is valid UTF-8, else as hexadecimal; any
// other body as its JSON rendering. Never empty: "(empty)" when the body
// holds nothing.
std::string MessageBodyText(TzeqAMQP1Message& aMessage);
// The sections a message carries and its body, in one line, cut after
// aMaxBody characters of body text.
std::string MessageSummaryText(TzeqAMQP1Message& aMessage, std::size_t aMaxBody = 64);
// Well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool IsUTF8Text(const TBytes& aBytes);

}  // namespace zeq
