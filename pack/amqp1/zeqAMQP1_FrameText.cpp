#include "zeqAMQP1_FrameText.h"

#include <nlohmann/json.hpp>

#include "zeqAMQP1_Descriptors.h"
#include "zeqAMQP1_Frames.h"
#include "zeqAMQP1_MessageJSON.h"
#include "zeqSysUtils.h"

namespace zeq {

namespace {

std::string Cut(const std::string& aText, std::size_t aMax) {
  if (aText.size() <= aMax) return aText;
  std::size_t n = aMax;
  // Do not cut a UTF-8 sequence in two.
  while (n > 0 && (static_cast<unsigned char>(aText[n]) & 0xC0) == 0x80) --n;
  return aText.substr(0, n) + "...";
}

// The JSON of a list's fields without the ones left unset.
// The fields a section carries, under their AMQP names.
std::string SetFieldsJSON(TzeqAMQP1DescribedList& aList) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  const nlohmann::ordered_json fields = aList.TraceObject();
  for (auto it = fields.begin(); it != fields.end(); ++it) {
    const auto& v = it.value();
    if (v.is_null() || (v.is_string() && v.get<std::string>().empty())) continue;
    out[it.key()] = v;
  }
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

bool IsUTF8Text(const TBytes& aBytes) {
  std::size_t i = 0;
  const std::size_t n = aBytes.size();
  while (i < n) {
    const std::uint8_t c = aBytes[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((aBytes[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (aBytes[i + k] & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return false;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

std::string PerformativeName(std::uint8_t aDescriptorCode) {
  switch (aDescriptorCode) {
    case 0x10:
      return "open";
    case 0x11:
      return "begin";
    case 0x12:
      return "attach";
    case 0x13:
      return "flow";
    case 0x14:
      return "transfer";
    case 0x15:
      return "disposition";
    case 0x16:
      return "detach";
    case 0x17:
      return "end";
    case 0x18:
      return "close";
    case 0x40:
      return "sasl-mechanisms";
    case 0x41:
      return "sasl-init";
    case 0x42:
      return "sasl-challenge";
    case 0x43:
      return "sasl-response";
    case 0x44:
      return "sasl-outcome";
    default: {
      static const char* kHex = "0123456789abcdef";
      std::string text = "descriptor 0x";
      text += kHex[aDescriptorCode >> 4];
      text += kHex[aDescriptorCode & 0x0F];
      return text;
    }
  }
}

std::string MessageBodyText(TzeqAMQP1Message& aMessage) {
  std::string text;
  if (aMessage.HasApplicationData()) {
    TzeqAMQP1MessageApplicationData& data = aMessage.ApplicationData();
    switch (data.ValueType()) {
      case amqp1adtAmqpValue:
      case amqp1adtAmqpSequence:
        text = MessageValueText(aMessage);
        break;
      case amqp1adtData: {
        const TBytes& bytes = data.Data().Binary();
        text = IsUTF8Text(bytes) ? std::string(bytes.begin(), bytes.end())
                                 : BytesToHex(bytes.data(), bytes.size());
        break;
      }
      default:
        break;
    }
  }
  return text.empty() ? "(empty)" : text;
}

std::string MessageSummaryText(TzeqAMQP1Message& aMessage, std::size_t aMaxBody) {
  std::string text = "message";
  if (aMessage.HasHeader()) text += " header=" + SetFieldsJSON(aMessage.Header());
  if (aMessage.HasMessageAnnotations()) text += " annotations=" + aMessage.MessageAnnotations().AsText();
  if (aMessage.HasProperties()) text += " properties=" + SetFieldsJSON(aMessage.Properties());
  if (aMessage.HasApplicationProperties())
    text += " application-properties=" + aMessage.ApplicationProperties().AsText();
  const char* kind = "none";
  if (aMessage.HasApplicationData()) {
    switch (aMessage.ApplicationData().ValueType()) {
      case amqp1adtAmqpValue:
        kind = "amqp-value";
        break;
      case amqp1adtData:
        kind = "data";
        break;
      case amqp1adtAmqpSequence:
        kind = "amqp-sequence";
        break;
      default:
        break;
    }
  }
  text += std::string(" body=") + kind + " \"" + Cut(MessageBodyText(aMessage), aMaxBody) + "\"";
  return text;
}

std::string FrameToText(TzeqAMQP1Frame* aFrame) {
  if (!aFrame) return "(none)";
  TzeqAMQP1RestrictedDescribed* command = aFrame->Body().Command();
  if (!command) return "empty";
  std::string text = PerformativeName(command->DescriptorCode());
  if (auto* list = dynamic_cast<TzeqAMQP1DescribedList*>(command)) {
    try {
      const nlohmann::ordered_json fields = list->TraceObject();
      if (!fields.empty())
        text += " " + fields.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception&) {
    }
  }
  if (auto* transfer = dynamic_cast<TzeqAMQP1FrameTransfer*>(command)) {
    // A received transfer's payload follows the performative in the frame's
    // bytes; one about to go out holds it.
    std::span<const std::uint8_t> payload = aFrame->RemainingSpan();
    if (payload.empty()) payload = transfer->Payload();
    if (!payload.empty()) {
      text += " payload=" + std::to_string(payload.size()) + " bytes";
      try {
        TzeqAMQP1Message message;
        message.Read(payload);
        text += " " + MessageSummaryText(message);
      } catch (const std::exception&) {
        // Part of a multi-frame message: the size says enough.
      }
    }
  }
  return text;
}

}  // namespace zeq
