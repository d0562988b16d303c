// What the codec keeps of a decoded composite or message, as JSON in the
// form proton_vectors.py gives for the same bytes: {"descriptor", "name",
// "fields": {field name: value}} for list composites, "map" / "binary" /
// "value" for the map and body sections. Field names are the AMQP field names;
// byte strings are upper-case hexadecimal, timestamps milliseconds since the
// epoch, maps their JSON object text.
#pragma once

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>
#include <vector>

#include "proton_oracle.h"
#include "zeqAMQP1_Classes.h"
#include "zeqAMQP1_Frames.h"
#include "zeqAMQP1_Message.h"
#include "zeqSysUtils.h"

namespace zeq::interop {

// Turns decoded composites and messages into plain JSON, so that a test can compare them with the
// oracle's JSON by simple equality. The composite overload of Kept first looks at the C++ class of
// the value and then uses the descriptor code to find an entry in the table of KeptClasses. Each
// getter there casts to its class, calls an accessor and passes the result to the J overload for
// its type. J calls Kept again for a nested composite, which is why Kept is declared ahead of it.
// The message overload builds on both.
json Kept(TzeqAMQP1Described& aValue);

// The static type of an accessor's result picks the J overload, so changing an accessor's return
// type can silently change the JSON form that is compared.
inline json J(const std::string& aValue) {
  return aValue;
}
// Takes bool ahead of the integer template, because a plain function wins over a template on an
// equal match. A const char* would land here too, not at the string overload: pointer to bool is a
// standard conversion, while std::string needs a user-defined one.
inline json J(bool aValue) {
  return aValue;
}
// JSON has no byte string type, so the bytes 00 01 FF become the text "0001FF". Empty bytes give
// empty text, not null.
inline json J(const TBytes& aValue) {
  return ToHexUpper(aValue);
}
// Timestamps: the zero date-time is the absent value.
inline json J(double aValue) {
  // Zero is tested before the conversion, so an absent timestamp stays 0. Each double that reaches
  // J is taken for a date-time; a field holding an ordinary floating-point number would need a
  // getter of its own.
  return aValue == 0 ? 0 : DateTimeToUnixMs(aValue);
}
// The constraint keeps this template away from strings, byte vectors, doubles and composites,
// which would otherwise compete with the overloads above and below.
template <class T>
requires(std::is_integral_v<T> || std::is_enum_v<T>) json J(T aValue) {
  // An enum is compared by its number, not its name, so the codec's enumerators must have the
  // numeric values that the expected JSON holds.
  if constexpr (std::is_enum_v<T>)
    return static_cast<std::int64_t>(aValue);
  else
    return aValue;
}
// A derived composite binds here through its base class. The result is a whole nested object: an
// attach's "source" field holds its own descriptor, name and fields.
inline json J(TzeqAMQP1Described& aValue) {
  return Kept(aValue);
}
// A null pointer becomes JSON null, which stands for a composite that is not set. Without this
// overload a pointer would convert to bool and come out as true or false.
inline json J(TzeqAMQP1Described* aValue) {
  return aValue ? Kept(*aValue) : json(nullptr);
}

// Pairs a JSON key with the function that fetches its value from a composite known only by its
// base class.
struct TKeptField {
  // Not owned: the table fills it with string literals, which live as long as the program.
  const char* Name;
  // The getters that cast use dynamic_cast to a reference, so a value whose class does not fit its
  // table entry throws std::bad_cast instead of giving a wrong field.
  std::function<json(TzeqAMQP1Described&)> Get;
};
// What the table holds for one descriptor code: the composite's name in the JSON and its fields.
struct TKeptClass {
  const char* Name;
  // May be empty, as for accepted and released, which then give an empty "fields" object. The
  // order here does not affect comparisons, since nlohmann::json keeps object keys sorted.
  std::vector<TKeptField> Fields;
};

// Expr is pasted behind the cast as a member call, so the compiler checks the accessor's name and
// picks the J overload for each entry. Class may be one of the aliases local to KeptClasses.
#define ZEQ_KEPT(Class, Name, Expr)                                             \
  TKeptField {                                                                  \
    Name, [](TzeqAMQP1Described& d) { return J(dynamic_cast<Class&>(d).Expr); } \
  }

// Collects the mechanisms by walking the frame's field list by position instead of through a named
// accessor. Starting from json::array() makes an empty list come out as [] and not as null.
inline json Mechanisms(TzeqAMQP1Described& aValue) {
  auto& frame = dynamic_cast<TzeqAMQP1FrameSaslMechanisms&>(aValue);
  json out = json::array();
  for (int i = 0; i < frame.Fields().Count(); ++i) out.push_back(frame.Fields()[i]->ValueString());
  return out;
}

// The fields of every list composite of the descriptor table, in order.
inline const std::map<int, TKeptClass>& KeptClasses() {
  using Open = TzeqAMQP1FrameOpen;
  using Begin = TzeqAMQP1FrameBegin;
  using Attach = TzeqAMQP1FrameAttach;
  using Flow = TzeqAMQP1FrameFlow;
  using Transfer = TzeqAMQP1FrameTransfer;
  using Disposition = TzeqAMQP1FrameDisposition;
  using Detach = TzeqAMQP1FrameDetach;
  using Source = TzeqAMQP1FrameSource;
  using Target = TzeqAMQP1FrameTarget;
  using Error = TzeqAMQP1FrameError;
  using Modified = TzeqAMQP1FrameModified;
  using Received = TzeqAMQP1FrameReceived;
  using SaslInit = TzeqAMQP1FrameSaslInit;
  using SaslOutcome = TzeqAMQP1FrameSaslOutcome;
  using Header = TzeqAMQP1FrameHeader;
  using Properties = TzeqAMQP1FrameProperties;
  // Built on the first call and shared from then on, so the returned reference stays valid. The
  // keys must be unique: std::map keeps the first of two equal keys and drops the other without an
  // error. Map sections and bodies need no entry, because Kept answers for them before it looks
  // here. The "has-handle" and "has-delivery-id" entries are flags of the codec's classes, not
  // fields of the AMQP composites.
  static const std::map<int, TKeptClass> classes = {
      {0x10,
       {"open",
        {ZEQ_KEPT(Open, "container-id", ContainerId()), ZEQ_KEPT(Open, "hostname", Hostname()),
         ZEQ_KEPT(Open, "max-frame-size", MaxFrameSize()), ZEQ_KEPT(Open, "channel-max", ChannelMax()),
         ZEQ_KEPT(Open, "idle-time-out", IdleTimeout()),
         ZEQ_KEPT(Open, "outgoing-locales", OutgoingLocales()),
         ZEQ_KEPT(Open, "incoming-locales", IncomingLocales()),
         ZEQ_KEPT(Open, "offered-capabilities", OfferedCapabilities()),
         ZEQ_KEPT(Open, "desired-capabilities", DesiredCapabilities()),
         ZEQ_KEPT(Open, "properties", Properties())}}},
      {0x11,
       {"begin",
        {ZEQ_KEPT(Begin, "remote-channel", RemoteChannel()),
         ZEQ_KEPT(Begin, "next-outgoing-id", NextOutgoingId()),
         ZEQ_KEPT(Begin, "incoming-window", IncomingWindow()),
         ZEQ_KEPT(Begin, "outgoing-window", OutgoingWindow()), ZEQ_KEPT(Begin, "handle-max", HandleMax()),
         ZEQ_KEPT(Begin, "offered-capabilities", OfferedCapabilities()),
         ZEQ_KEPT(Begin, "desired-capabilities", DesiredCapabilities()),
         ZEQ_KEPT(Begin, "properties", Properties())}}},
      {0x12,
       {"attach",
        {ZEQ_KEPT(Attach, "name", Name()), ZEQ_KEPT(Attach, "handle", Handle()),
         ZEQ_KEPT(Attach, "role", Role()), ZEQ_KEPT(Attach, "snd-settle-mode", SndSettleMode()),
         ZEQ_KEPT(Attach, "rcv-settle-mode", RcvSettleMode()), ZEQ_KEPT(Attach, "source", Source()),
         ZEQ_KEPT(Attach, "target", Target()), ZEQ_KEPT(Attach, "unsettled", Unsettled()),
         ZEQ_KEPT(Attach, "incomplete-unsettled", IncompleteUnsettled()),
         ZEQ_KEPT(Attach, "initial-delivery-count", InitialDeliveryCount()),
         ZEQ_KEPT(Attach, "max-message-size", MaxMessageSize()),
         ZEQ_KEPT(Attach, "offered-capabilities", OfferedCapabilities()),
         ZEQ_KEPT(Attach, "desired-capabilities", DesiredCapabilities()),
         ZEQ_KEPT(Attach, "properties", Properties())}}},
      {0x13,
       {"flow",
        {ZEQ_KEPT(Flow, "next-incoming-id", NextIncomingId()),
         ZEQ_KEPT(Flow, "incoming-window", IncomingWindow()),
         ZEQ_KEPT(Flow, "next-outgoing-id", NextOutgoingId()),
         ZEQ_KEPT(Flow, "outgoing-window", OutgoingWindow()), ZEQ_KEPT(Flow, "handle", Handle()),
         ZEQ_KEPT(Flow, "delivery-count", DeliveryCount()), ZEQ_KEPT(Flow, "link-credit", LinkCredit()),
         ZEQ_KEPT(Flow, "available", Available()), ZEQ_KEPT(Flow, "drain", Drain()),
         ZEQ_KEPT(Flow, "echo", Echo()), ZEQ_KEPT(Flow, "properties", Properties()),
         ZEQ_KEPT(Flow, "has-handle", HasHandle())}}},
      {0x14,
       {"transfer",
        {ZEQ_KEPT(Transfer, "handle", Handle()), ZEQ_KEPT(Transfer, "delivery-id", DeliveryId()),
         ZEQ_KEPT(Transfer, "delivery-tag", DeliveryTag()),
         ZEQ_KEPT(Transfer, "message-format", MessageFormat()), ZEQ_KEPT(Transfer, "settled", Settled()),
         ZEQ_KEPT(Transfer, "more", More()), ZEQ_KEPT(Transfer, "rcv-settle-mode", RcvSettleMode()),
         ZEQ_KEPT(Transfer, "state", State()), ZEQ_KEPT(Transfer, "resume", Resume()),
         ZEQ_KEPT(Transfer, "aborted", Aborted()), ZEQ_KEPT(Transfer, "batchable", Batchable()),
         ZEQ_KEPT(Transfer, "has-delivery-id", HasDeliveryId())}}},
      {0x15,
       {"disposition",
        {ZEQ_KEPT(Disposition, "role", Role()), ZEQ_KEPT(Disposition, "first", First()),
         ZEQ_KEPT(Disposition, "last", Last()), ZEQ_KEPT(Disposition, "settled", Settled()),
         ZEQ_KEPT(Disposition, "state", State()), ZEQ_KEPT(Disposition, "batchable", Batchable())}}},
      {0x16,
       {"detach",
        {ZEQ_KEPT(Detach, "handle", Handle()), ZEQ_KEPT(Detach, "closed", Closed()),
         ZEQ_KEPT(Detach, "error", Error())}}},
      {0x17, {"end", {ZEQ_KEPT(TzeqAMQP1FrameEnd, "error", Error())}}},
      {0x18, {"close", {ZEQ_KEPT(TzeqAMQP1FrameClose, "error", Error())}}},
      {0x1d,
       {"error",
        {ZEQ_KEPT(Error, "condition", Condition()), ZEQ_KEPT(Error, "description", Description()),
         ZEQ_KEPT(Error, "info", Info())}}},
      {0x23,
       {"received",
        {ZEQ_KEPT(Received, "section-number", SectionNumber()),
         ZEQ_KEPT(Received, "section-offset", SectionOffset())}}},
      {0x24, {"accepted", {}}},
      {0x25, {"rejected", {ZEQ_KEPT(TzeqAMQP1FrameRejected, "error", Error())}}},
      {0x26, {"released", {}}},
      {0x27,
       {"modified",
        {ZEQ_KEPT(Modified, "delivery-failed", DeliveryFailed()),
         ZEQ_KEPT(Modified, "undeliverable-here", UndeliverableHere()),
         ZEQ_KEPT(Modified, "message-annotations", MessageAnnotations())}}},
      {0x28,
       {"source",
        {ZEQ_KEPT(Source, "address", Address()), ZEQ_KEPT(Source, "durable", Durable()),
         ZEQ_KEPT(Source, "expiry-policy", ExpiryPolicy()), ZEQ_KEPT(Source, "timeout", Timeout()),
         ZEQ_KEPT(Source, "dynamic", _Dynamic()),
         ZEQ_KEPT(Source, "dynamic-node-properties", DynamicNodeProperties()),
         ZEQ_KEPT(Source, "distribution-mode", DistributionMode()), ZEQ_KEPT(Source, "filter", Filter()),
         ZEQ_KEPT(Source, "default-outcome", DefaultOutcome()), ZEQ_KEPT(Source, "outcomes", Outcomes()),
         ZEQ_KEPT(Source, "capabilities", Capabilities())}}},
      {0x29,
       {"target",
        {ZEQ_KEPT(Target, "address", Address()), ZEQ_KEPT(Target, "durable", Durable()),
         ZEQ_KEPT(Target, "expiry-policy", ExpiryPolicy()), ZEQ_KEPT(Target, "timeout", Timeout()),
         ZEQ_KEPT(Target, "dynamic", _Dynamic()),
         ZEQ_KEPT(Target, "dynamic-node-properties", DynamicNodeProperties()),
         ZEQ_KEPT(Target, "capabilities", Capabilities())}}},
      {0x30, {"coordinator", {ZEQ_KEPT(TzeqAMQP1FrameCoordinator, "capabilities", Capabilities())}}},
      {0x31, {"declare", {ZEQ_KEPT(TzeqAMQP1FrameDeclare, "global-id", GlobalId())}}},
      {0x32,
       {"discharge",
        {ZEQ_KEPT(TzeqAMQP1FrameDischarge, "txn-id", TxnId()),
         ZEQ_KEPT(TzeqAMQP1FrameDischarge, "fail", Fail())}}},
      {0x33, {"declared", {ZEQ_KEPT(TzeqAMQP1FrameDeclared, "txn-id", TxnId())}}},
      // The outcome of a transactional state is not compared: how it is kept is the codec's choice.
      {0x34,
       {"transactional-state",
        {ZEQ_KEPT(TzeqAMQP1FrameTransactionalState, "txn-id", TxnId()),
         TKeptField{"outcome", [](TzeqAMQP1Described&) { return json(nullptr); }}}}},
      {0x40,
       {"sasl-mechanisms",
        {TKeptField{"sasl-server-mechanisms", Mechanisms},
         ZEQ_KEPT(TzeqAMQP1FrameSaslMechanisms, "plain", Plain()),
         ZEQ_KEPT(TzeqAMQP1FrameSaslMechanisms, "anonymous", Anonymous()),
         ZEQ_KEPT(TzeqAMQP1FrameSaslMechanisms, "external", _External())}}},
      {0x41,
       {"sasl-init",
        {ZEQ_KEPT(SaslInit, "mechanism", Mechanism()),
         ZEQ_KEPT(SaslInit, "initial-response", InitialResponse()),
         ZEQ_KEPT(SaslInit, "hostname", Hostname())}}},
      {0x42, {"sasl-challenge", {ZEQ_KEPT(TzeqAMQP1FrameSaslChallenge, "challenge", Challenge())}}},
      {0x43, {"sasl-response", {ZEQ_KEPT(TzeqAMQP1FrameSaslResponse, "response", Response())}}},
      {0x44,
       {"sasl-outcome",
        {ZEQ_KEPT(SaslOutcome, "code", Code()), ZEQ_KEPT(SaslOutcome, "additional-data", AdditionalData())}}},
      {0x70,
       {"header",
        {ZEQ_KEPT(Header, "durable", Durable()), ZEQ_KEPT(Header, "priority", Priority()),
         ZEQ_KEPT(Header, "ttl", TTL()), ZEQ_KEPT(Header, "first-acquirer", FirstAcquirer()),
         ZEQ_KEPT(Header, "delivery-count", DeliveryCount())}}},
      {0x73,
       {"properties",
        {ZEQ_KEPT(Properties, "message-id", MessageId()), ZEQ_KEPT(Properties, "user-id", UserId()),
         ZEQ_KEPT(Properties, "to", _To()), ZEQ_KEPT(Properties, "subject", Subject()),
         ZEQ_KEPT(Properties, "reply-to", ReplyTo()), ZEQ_KEPT(Properties, "correlation-id", CorrelationId()),
         ZEQ_KEPT(Properties, "content-type", ContentType()),
         ZEQ_KEPT(Properties, "content-encoding", ContentEncoding()),
         ZEQ_KEPT(Properties, "absolute-expiry-time", AbsoluteExpiryTime()),
         ZEQ_KEPT(Properties, "creation-time", CreationTime()), ZEQ_KEPT(Properties, "group-id", GroupId()),
         ZEQ_KEPT(Properties, "group-sequence", GroupSequence()),
         ZEQ_KEPT(Properties, "reply-to-group-id", ReplyToGroupId())}}},
  };
  return classes;
}

#undef ZEQ_KEPT

// Tests the special classes first and uses the table for the rest. Every result carries the
// descriptor as a number, so a transfer's 0x14 appears as 20.
inline json Kept(TzeqAMQP1Described& aValue) {
  const int code = aValue.DescriptorCode();
  // nlohmann::json turns a braced list into an object when each element is a pair starting with a
  // string; the returns below rely on that too.
  if (auto* map = dynamic_cast<TzeqAMQP1DescribedMap*>(&aValue))
    return {{"descriptor", code}, {"map", map->JSONValue()}};
  if (auto* data = dynamic_cast<TzeqAMQP1FrameData*>(&aValue))
    return {{"descriptor", code}, {"binary", ToHexUpper(data->Binary())}};
  // Only the descriptor is given for a sequence, so a comparison does not notice a difference in
  // its elements.
  if (dynamic_cast<TzeqAMQP1FrameAmqpSequence*>(&aValue)) return {{"descriptor", code}};
  if (auto* value = dynamic_cast<TzeqAMQP1FrameAmqpValue*>(&aValue))
    return {{"descriptor", code}, {"value", value->Value()}};
  const auto found = KeptClasses().find(code);
  // A code without a table entry gives a marked result instead of an exception, so the mismatch
  // shows up in the test's comparison along with the code.
  if (found == KeptClasses().end()) return {{"descriptor", code}, {"unknown", true}};
  json fields = json::object();
  // A getter may come back into Kept for a nested composite, so a disposition with a rejected
  // state goes through this loop for the disposition, the state and the state's error in turn.
  for (const TKeptField& field : found->second.Fields) fields[field.Name] = field.Get(aValue);
  return {{"descriptor", code}, {"name", found->second.Name}, {"fields", fields}};
}

// A message as the codec keeps it: the sections it holds (null when absent)
// and its body.
inline json Kept(TzeqAMQP1Message& aMessage) {
  // Stays "none" when there is no body, and also when the body is neither data nor an amqp-value,
  // such as a sequence.
  json body = {{"type", "none"}};
  if (aMessage.HasApplicationData()) {
    TzeqAMQP1MessageApplicationData& data = aMessage.ApplicationData();
    // The value type decides which accessor is called, so only the body that the message says it
    // holds is touched.
    if (data.ValueType() == amqp1adtData)
      body = {{"type", "data"}, {"value", ToHexUpper(data.Data().Binary())}};
    else if (data.ValueType() == amqp1adtAmqpValue)
      body = {{"type", "amqp-value"}, {"value", data.AMQPValue().Value()}};
  }
  // Presence first: the accessors create a section that is absent.
  const bool header = aMessage.HasHeader(), deliveryAnnotations = aMessage.HasDeliveryAnnotations(),
             messageAnnotations = aMessage.HasMessageAnnotations(), properties = aMessage.HasProperties(),
             applicationProperties = aMessage.HasApplicationProperties(), footer = aMessage.HasFooter();
  json out = json::object();
  // Takes just the "fields" part, since the key already names the section. The explicit
  // json(nullptr) gives both arms of the conditional the same type and keeps an absent section
  // visible as null.
  out["header"] = header ? Kept(aMessage.Header())["fields"] : json(nullptr);
  out["delivery-annotations"] =
      deliveryAnnotations ? json(aMessage.DeliveryAnnotations().JSONValue()) : json(nullptr);
  out["message-annotations"] =
      messageAnnotations ? json(aMessage.MessageAnnotations().JSONValue()) : json(nullptr);
  out["properties"] = properties ? Kept(aMessage.Properties())["fields"] : json(nullptr);
  out["application-properties"] =
      applicationProperties ? json(aMessage.ApplicationProperties().JSONValue()) : json(nullptr);
  out["body"] = body;
  out["footer"] = footer ? json(aMessage.Footer().JSONValue()) : json(nullptr);
  return out;
}

}  // namespace zeq::interop
