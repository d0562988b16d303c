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
      out[aName] = aValue.ToJSON();
  };
  id("message_id", aProperties.MessageIdValue());
  if (!aProperties.UserId().empty()) out["user_id"] = TzeqAMQP1Value::Binary(aProperties.UserId()).ToJSON();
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
    out["delivery_annotations"] = aMessage.DeliveryAnnotations().Map().ToJSON();
  if (aMessage.HasMessageAnnotations())
    out["message_annotations"] = aMessage.MessageAnnotations().Map().ToJSON();
  if (aMessage.HasProperties()) out["properties"] = PropertiesJSON(aMessage.Properties());
  if (aMessage.HasApplicationProperties())
    out["application_properties"] = aMessage.ApplicationProperties().Map().ToJSON();
  if (aMessage.HasApplicationData()) {
    TzeqAMQP1MessageApplicationData& data = aMessage.ApplicationData();
    json body = json::object();
    switch (data.ValueType()) {
      case amqp1adtAmqpValue:
        body["value"] = data.AMQPValue().TypedValue().ToJSON();
        break;
      case amqp1adtData: {
        json sections = json::array();
        for (const TBytes& section : data.DataSections())
          sections.push_back(TzeqAMQP1Value::Binary(section).ToJSON());
        body["data"] = std::move(sections);
        break;
      }
      case amqp1adtAmqpSequence: {
        json sections = json::array();
        for (const TzeqAMQP1Value::TItems& items : SequencesOf(data))
          sections.push_back(TzeqAMQP1Value::List(items).ToJSON());
        body["sequence"] = std::move(sections);
        break;
      }
      default:
        break;
    }
    if (!body.empty()) out["body"] = std::move(body);
  }
  if (aMessage.HasFooter()) out["footer"] = aMessage.Footer().Map().ToJSON();
  return out;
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
