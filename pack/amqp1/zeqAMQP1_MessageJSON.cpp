#include "zeqAMQP1_MessageJSON.h"

#include "zeqAMQP1_FrameText.h"
#include "zeqSysUtils.h"

namespace zeq {

namespace {

using json = nlohmann::ordered_json;

json HeaderJSON(TzeqAMQP1FrameHeader& aHeader) {
  json out = json::object();
  out["durable"] = aHeader.Durable();
  out["priority"] = aHeader.Priority();
  out["ttl"] = aHeader.TTL();
  out["first_acquirer"] = aHeader.FirstAcquirer();
  out["delivery_count"] = aHeader.DeliveryCount();
  return out;
}

json PropertiesJSON(TzeqAMQP1FrameProperties& aProperties) {
  json out = json::object();
  auto text = [&](const char* aName, const std::string& aValue) {
    if (!aValue.empty()) out[aName] = aValue;
  };
  auto time = [&](const char* aName, TDateTime aValue) {
    if (aValue != 0) out[aName] = ISO8601Text(DateTimeToUnixMs(aValue));
  };
  // An id that is an empty string is no id (senders write one for an unset id).
  auto id = [&](const char* aName, const TzeqAMQP1Value& aValue) {
    if (!aValue.IsNull() && !(aValue.Type() == amqp1vtString && aValue.Text().empty()))
      out[aName] = aValue.ToTypedJSON();
  };
  id("message_id", aProperties.MessageIdValue());
  if (!aProperties.UserId().empty())
    out["user_id"] = TzeqAMQP1Value::Binary(aProperties.UserId()).ToTypedJSON();
  text("to", aProperties._To());
  text("subject", aProperties.Subject());
  text("reply_to", aProperties.ReplyTo());
  id("correlation_id", aProperties.CorrelationIdValue());
  text("content_type", aProperties.ContentType());
  text("content_encoding", aProperties.ContentEncoding());
  time("absolute_expiry_time", aProperties.AbsoluteExpiryTime());
  time("creation_time", aProperties.CreationTime());
  text("group_id", aProperties.GroupId());
  if (aProperties.GroupSequence() != 0) out["group_sequence"] = aProperties.GroupSequence();
  text("reply_to_group_id", aProperties.ReplyToGroupId());
  return out;
}

std::vector<TzeqAMQP1Value::TItems> SequencesOf(TzeqAMQP1MessageApplicationData& aData) {
  if (!aData.Sequences().empty()) return aData.Sequences();
  return {aData.AMQPSequence().Items()};
}

std::string Escaped(const std::string& aText) {
  std::string out;
  out.reserve(aText.size());
  for (const char c : aText) {
    if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else
      out += c;
  }
  return out;
}

std::string HexLine(const TBytes& aBytes) {
  static const char* kHex = "0123456789abcdef";
  std::string out = "0x";
  out.reserve(2 + 2 * aBytes.size());
  for (const std::uint8_t b : aBytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0f];
  }
  return out;
}

}  // namespace

std::string JSONText(const nlohmann::ordered_json& aValue) {
  return aValue.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

json MessageToJSON(TzeqAMQP1Message& aMessage) {
  json out = json::object();
  if (aMessage.HasHeader()) out["header"] = HeaderJSON(aMessage.Header());
  if (aMessage.HasDeliveryAnnotations())
    out["delivery_annotations"] = aMessage.DeliveryAnnotations().Map().ToTypedJSON(true);
  if (aMessage.HasMessageAnnotations())
    out["message_annotations"] = aMessage.MessageAnnotations().Map().ToTypedJSON(true);
  if (aMessage.HasProperties()) out["properties"] = PropertiesJSON(aMessage.Properties());
  if (aMessage.HasApplicationProperties())
    out["application_properties"] = aMessage.ApplicationProperties().Map().ToTypedJSON();
  if (aMessage.HasApplicationData()) {
    TzeqAMQP1MessageApplicationData& data = aMessage.ApplicationData();
    json body = json::object();
    switch (data.ValueType()) {
      case amqp1adtAmqpValue:
        body["value"] = data.AMQPValue().TypedValue().ToTypedJSON();
        break;
      case amqp1adtData: {
        json sections = json::array();
        for (const TBytes& section : data.DataSections())
          sections.push_back(TzeqAMQP1Value::Binary(section).ToTypedJSON());
        body["data"] = std::move(sections);
        break;
      }
      case amqp1adtAmqpSequence: {
        json sections = json::array();
        for (const TzeqAMQP1Value::TItems& items : SequencesOf(data))
          sections.push_back(TzeqAMQP1Value::List(items).ToTypedJSON());
        body["sequence"] = std::move(sections);
        break;
      }
      default:
        break;
    }
    if (!body.empty()) out["body"] = std::move(body);
  }
  if (aMessage.HasFooter()) out["footer"] = aMessage.Footer().Map().ToTypedJSON(true);
  if (aMessage.Redelivered()) out["redelivered"] = true;
  return out;
}

namespace {

[[noreturn]] void RaiseMessageJSON(const std::string& aWhat) {
  throw Exception("Invalid message JSON: " + aWhat);
}

const json& Member(const json& aObject, const char* aName, bool (json::*aIs)() const, const char* aKind) {
  const json& value = aObject.at(aName);
  if (!(value.*aIs)()) RaiseMessageJSON(std::string(aName) + " is not " + aKind);
  return value;
}

void ReadHeader(const json& aJSON, TzeqAMQP1FrameHeader& aHeader) {
  if (!aJSON.is_object()) RaiseMessageJSON("header is not an object");
  for (const auto& [name, value] : aJSON.items()) {
    if (name == "durable" && value.is_boolean())
      aHeader.SetDurable(value.get<bool>());
    else if (name == "first_acquirer" && value.is_boolean())
      aHeader.SetFirstAcquirer(value.get<bool>());
    else if (name == "priority" && value.is_number_unsigned() && value.get<std::uint64_t>() <= 255)
      aHeader.SetPriority(static_cast<std::uint8_t>(value.get<std::uint64_t>()));
    else if (name == "ttl" && value.is_number_unsigned() && value.get<std::uint64_t>() <= UINT32_MAX)
      aHeader.SetTTL(static_cast<std::uint32_t>(value.get<std::uint64_t>()));
    else if (name == "delivery_count" && value.is_number_unsigned() &&
             value.get<std::uint64_t>() <= UINT32_MAX)
      aHeader.SetDeliveryCount(static_cast<std::uint32_t>(value.get<std::uint64_t>()));
    else
      RaiseMessageJSON("header field " + name);
  }
}

void ReadProperties(const json& aJSON, TzeqAMQP1FrameProperties& aProperties) {
  if (!aJSON.is_object()) RaiseMessageJSON("properties is not an object");
  const std::pair<const char*, void (TzeqAMQP1FrameProperties::*)(const std::string&)> texts[] = {
      {"to", &TzeqAMQP1FrameProperties::Set_To},
      {"subject", &TzeqAMQP1FrameProperties::SetSubject},
      {"reply_to", &TzeqAMQP1FrameProperties::SetReplyTo},
      {"content_type", &TzeqAMQP1FrameProperties::SetContentType},
      {"content_encoding", &TzeqAMQP1FrameProperties::SetContentEncoding},
      {"group_id", &TzeqAMQP1FrameProperties::SetGroupId},
      {"reply_to_group_id", &TzeqAMQP1FrameProperties::SetReplyToGroupId}};
  for (const auto& [name, value] : aJSON.items()) {
    bool done = false;
    for (const auto& [field, set] : texts)
      if (name == field) {
        (aProperties.*set)(Member(aJSON, field, &json::is_string, "text").get<std::string>());
        done = true;
      }
    if (done) continue;
    if (name == "message_id") {
      aProperties.SetMessageIdValue(TzeqAMQP1Value::FromJSON(value));
    } else if (name == "correlation_id") {
      aProperties.SetCorrelationIdValue(TzeqAMQP1Value::FromJSON(value));
    } else if (name == "user_id") {
      const TzeqAMQP1Value id = TzeqAMQP1Value::FromJSON(value);
      if (id.Type() != amqp1vtBinary) RaiseMessageJSON("user_id is not binary");
      aProperties.SetUserId(id.Bytes());
    } else if (name == "absolute_expiry_time" || name == "creation_time") {
      const std::optional<std::int64_t> ms =
          value.is_string() ? ParseISO8601(value.get<std::string>()) : std::nullopt;
      if (!ms) RaiseMessageJSON(name + " is not a time");
      if (name == "creation_time")
        aProperties.SetCreationTime(UnixMsToDateTime(*ms));
      else
        aProperties.SetAbsoluteExpiryTime(UnixMsToDateTime(*ms));
    } else if (name == "group_sequence" && value.is_number_unsigned() &&
               value.get<std::uint64_t>() <= UINT32_MAX) {
      aProperties.SetGroupSequence(static_cast<std::uint32_t>(value.get<std::uint64_t>()));
    } else {
      RaiseMessageJSON("properties field " + name);
    }
  }
}

TzeqAMQP1Value MapOf(const json& aJSON, const std::string& aSection, bool aSymbolKeys) {
  TzeqAMQP1Value map = TzeqAMQP1Value::FromJSON(aJSON, aSymbolKeys);
  if (map.Type() != amqp1vtMap) RaiseMessageJSON(aSection + " is not a map");
  return map;
}

void ReadBody(const json& aJSON, TzeqAMQP1MessageApplicationData& aData) {
  if (!aJSON.is_object() || aJSON.size() != 1) RaiseMessageJSON("body is not one of value, data, sequence");
  if (aJSON.contains("value")) {
    aData.SetValueType(amqp1adtAmqpValue);
    aData.AMQPValue().SetTypedValue(TzeqAMQP1Value::FromJSON(aJSON["value"]));
  } else if (aJSON.contains("data")) {
    for (const json& section : Member(aJSON, "data", &json::is_array, "a list")) {
      const TzeqAMQP1Value bytes = TzeqAMQP1Value::FromJSON(section);
      if (bytes.Type() != amqp1vtBinary) RaiseMessageJSON("a data section is not binary");
      aData.AddData(bytes.Bytes());
    }
    aData.SetValueType(amqp1adtData);
  } else if (aJSON.contains("sequence")) {
    for (const json& section : Member(aJSON, "sequence", &json::is_array, "a list")) {
      const TzeqAMQP1Value items = TzeqAMQP1Value::FromJSON(section);
      if (items.Type() != amqp1vtList) RaiseMessageJSON("a sequence section is not a list");
      aData.AddSequence(items.Items());
    }
    aData.SetValueType(amqp1adtAmqpSequence);
  } else {
    RaiseMessageJSON("body is not one of value, data, sequence");
  }
}

}  // namespace

std::unique_ptr<TzeqAMQP1Message> MessageFromJSON(const json& aJSON) {
  if (!aJSON.is_object()) RaiseMessageJSON("not an object");
  auto message = std::make_unique<TzeqAMQP1Message>();
  for (const auto& [name, value] : aJSON.items()) {
    if (name == "header")
      ReadHeader(value, message->Header());
    else if (name == "delivery_annotations")
      message->DeliveryAnnotations().SetMap(MapOf(value, name, true));
    else if (name == "message_annotations")
      message->MessageAnnotations().SetMap(MapOf(value, name, true));
    else if (name == "properties")
      ReadProperties(value, message->Properties());
    else if (name == "application_properties")
      message->ApplicationProperties().SetMap(MapOf(value, name, false));
    else if (name == "body")
      ReadBody(value, message->ApplicationData());
    else if (name == "footer")
      message->Footer().SetMap(MapOf(value, name, true));
    else if (name == "redelivered")
      continue;  // how it was received, not part of the message
    else
      RaiseMessageJSON("no section " + name);
  }
  return message;
}

std::unique_ptr<TzeqAMQP1Message> MessageFromJSONText(const std::string& aText) {
  json parsed;
  try {
    parsed = json::parse(aText);
  } catch (const json::exception& E) {
    RaiseMessageJSON(E.what());
  }
  return MessageFromJSON(parsed);
}

std::string MessageJSONText(TzeqAMQP1Message& aMessage) {
  return JSONText(MessageToJSON(aMessage));
}

std::string MessageValueText(TzeqAMQP1Message& aMessage) {
  if (!aMessage.HasApplicationData()) return {};
  TzeqAMQP1MessageApplicationData& data = aMessage.ApplicationData();
  switch (data.ValueType()) {
    case amqp1adtAmqpValue: {
      const TzeqAMQP1Value value = data.AMQPValue().TypedValue();
      if (value.IsNull() || value.Type() == amqp1vtString) return value.Text();
      return JSONText(value.ToJSON());
    }
    case amqp1adtAmqpSequence: {
      const std::vector<TzeqAMQP1Value::TItems> sequences = SequencesOf(data);
      if (sequences.size() == 1) return JSONText(TzeqAMQP1Value::List(sequences.front()).ToJSON());
      json all = json::array();
      for (const TzeqAMQP1Value::TItems& items : sequences)
        all.push_back(TzeqAMQP1Value::List(items).ToJSON());
      return JSONText(all);
    }
    default:
      return {};
  }
}

std::string MessageBodyLine(TzeqAMQP1Message& aMessage) {
  if (aMessage.HasApplicationData() && aMessage.ApplicationData().ValueType() == amqp1adtData) {
    const TBytes& bytes = aMessage.ApplicationData().Data().Binary();
    if (!IsUTF8Text(bytes)) return HexLine(bytes);
    return Escaped(std::string(bytes.begin(), bytes.end()));
  }
  return Escaped(MessageValueText(aMessage));
}

TBytes MessageBodyBytes(TzeqAMQP1Message& aMessage) {
  if (!aMessage.HasApplicationData()) return {};
  TzeqAMQP1MessageApplicationData& data = aMessage.ApplicationData();
  std::string text;
  switch (data.ValueType()) {
    case amqp1adtData:
      return data.Data().Binary();
    case amqp1adtAmqpValue: {
      const TzeqAMQP1Value value = data.AMQPValue().TypedValue();
      switch (value.Type()) {
        case amqp1vtNull:
          return {};
        case amqp1vtBinary:
          return value.Bytes();
        case amqp1vtString:
        case amqp1vtSymbol:
          text = value.Text();
          break;
        default:
          text = JSONText(value.ToJSON());
      }
      break;
    }
    case amqp1adtAmqpSequence:
      text = MessageValueText(aMessage);
      break;
    default:
      return {};
  }
  return TBytes(text.begin(), text.end());
}

}  // namespace zeq
