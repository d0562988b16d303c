#include "zeqAMQP1_FrameText.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "zeqAMQP1_Descriptors.h"
#include "zeqAMQP1_Frames.h"
#include "zeqAMQP1_MessageJSON.h"
#include "zeqSafeText.h"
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

// A trace shows a frame's structure: a string longer than this is cut, so
// that one long field does not hide the rest of its line.
constexpr std::size_t kTraceStringLimit = 256;

std::string CutString(const std::string& aText) {
  if (aText.size() <= kTraceStringLimit) return aText;
  std::size_t n = kTraceStringLimit;
  while (n > 0 && (static_cast<unsigned char>(aText[n]) & 0xC0) == 0x80) --n;
  return aText.substr(0, n) + " (cut, " + std::to_string(aText.size()) + " bytes in all)";
}

// aValue with every string (member names included) cut to kTraceStringLimit.
nlohmann::ordered_json Shortened(const nlohmann::ordered_json& aValue) {
  if (aValue.is_string()) return CutString(aValue.get_ref<const std::string&>());
  if (aValue.is_array()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& item : aValue) out.push_back(Shortened(item));
    return out;
  }
  if (aValue.is_object()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (auto it = aValue.begin(); it != aValue.end(); ++it) out[CutString(it.key())] = Shortened(it.value());
    return out;
  }
  return aValue;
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
      const nlohmann::ordered_json fields = Shortened(list->TraceObject());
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
  // What the peer put into the frame is shown, never obeyed: JSON has
  // escaped the controls of the fields' strings and replaced their invalid
  // UTF-8; the rest (C1 controls, a message body's text) is escaped here,
  // and the line ends after about 1 KiB.
  return SafeText(text, kFrameTextLimit);
}

std::string ProtocolHeaderText(const TBytes& aReceived) {
  static const std::uint8_t kAMQP[4] = {'A', 'M', 'Q', 'P'};
  const std::size_t prefix = std::min<std::size_t>(aReceived.size(), 4);
  if (prefix == 4 && std::equal(kAMQP, kAMQP + 4, aReceived.begin())) {
    std::string text = "AMQP";
    for (std::size_t i = 4; i < aReceived.size(); ++i) text += " " + std::to_string(aReceived[i]);
    return text;
  }
  static const char* kHex = "0123456789abcdef";
  std::string text;
  bool printable = !aReceived.empty();
  for (const std::uint8_t b : aReceived) {
    text += text.empty() ? "0x" : " 0x";
    text += kHex[b >> 4];
    text += kHex[b & 0x0F];
    printable = printable && b >= 0x20 && b < 0x7F;
  }
  if (printable) text += " (\"" + std::string(aReceived.begin(), aReceived.end()) + "\")";
  return text.empty() ? "nothing" : text;
}

std::string ProtocolHeaderHint(const TBytes& aReceived, const std::string& aUseTLS) {
  const auto starts = [&](const std::string& aText) {
    return aReceived.size() >= aText.size() && std::equal(aText.begin(), aText.end(), aReceived.begin());
  };
  // A TLS record: an alert (21) or a handshake (22), version 3.x.
  if (aReceived.size() >= 2 && (aReceived[0] == 0x15 || aReceived[0] == 0x16) && aReceived[1] == 0x03)
    return "a TLS server answered: is this a TLS port? " + aUseTLS;
  if (starts("HTTP/")) return "an HTTP server answered: this port does not speak AMQP";
  if (starts("SSH-")) return "an SSH server answered: this port does not speak AMQP";
  if (starts("AMQP") && aReceived.size() >= 8) {
    if (aReceived[4] == 0 && aReceived[5] == 0 && aReceived[6] == 9 && aReceived[7] == 1)
      return "an AMQP 0-9-1 broker answered: enable its AMQP 1.0 support or use its AMQP 1.0 port";
    if (aReceived[4] == 1 && aReceived[5] == 1)
      return "a broker of an older AMQP (" + std::to_string(aReceived[6]) + "-" +
             std::to_string(aReceived[7]) + ") answered: it does not speak AMQP 1.0";
    return "the peer speaks a protocol version this client does not (AMQP 1.0.0 is wanted)";
  }
  return std::string();
}

}  // namespace zeq
