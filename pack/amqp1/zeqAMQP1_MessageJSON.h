// Renderings of a whole message for people and tools: one JSON object with
// every section and its types, the body as one line of text, and the body's
// bytes as they are.
//
//   {"properties":{"message_id":"m-0","subject":"s"},
//    "application_properties":{"k":7,"t":true},"body":{"value":"hi"}}
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "zeqAMQP1_Message.h"

namespace zeq {

// The message as one JSON object: "header", "delivery_annotations",
// "message_annotations", "properties", "application_properties", "body" and
// "footer", each present when the message has that section. The header has
// all its fields; the properties those that are set, named with
// underscores ("message_id", "reply_to_group_id"). The body is one of
// {"value":<value>}, {"data":[{"binary":"<base64>"},...]} (one per data
// section, in order) or {"sequence":[[...],...]} (one list per section).
// Values render as TzeqAMQP1Value::ToTypedJSON says (the annotations' and
// the footer's keys as symbols), so that the rendering is exact. A message
// received again after a reconnect has "redelivered":true besides (read
// back, it is ignored).
nlohmann::ordered_json MessageToJSON(TzeqAMQP1Message& aMessage);
// The message MessageToJSON describes, section by section and type by type
// (the round trip is exact); raises "Invalid message JSON: ..." for JSON
// that describes no message.
std::unique_ptr<TzeqAMQP1Message> MessageFromJSON(const nlohmann::ordered_json& aJSON);
// MessageFromJSON of one line of text.
std::unique_ptr<TzeqAMQP1Message> MessageFromJSONText(const std::string& aText);
// MessageToJSON as compact text on one line (invalid UTF-8 replaced).
std::string MessageJSONText(TzeqAMQP1Message& aMessage);
// The text of an amqp-value or amqp-sequence body: a string as itself, null
// as nothing, any other value as its JSON (several sequences as a list of
// their lists); empty for any other body.
std::string MessageValueText(TzeqAMQP1Message& aMessage);
// The body as one line of text: a string as itself, data sections (joined)
// as UTF-8 text when they are valid UTF-8 and as "0x" and lower-case hex
// otherwise, any other body as its JSON; carriage returns and line feeds
// written as \r and \n. Empty for an empty or absent body.
std::string MessageBodyLine(TzeqAMQP1Message& aMessage);
// The body's bytes: data sections joined, a string's or symbol's UTF-8, a
// binary value's bytes, any other value as its JSON text; nothing for null
// or no body.
TBytes MessageBodyBytes(TzeqAMQP1Message& aMessage);
// A JSON value as compact one-line text, invalid UTF-8 replaced.
std::string JSONText(const nlohmann::ordered_json& aValue);

}  // namespace zeq
