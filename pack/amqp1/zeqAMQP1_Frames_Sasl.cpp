// SASL frames: mechanisms, init, challenge, response, outcome.
#include "zeqAMQP1_Frames.h"

#include <iterator>

namespace zeq {

void TzeqAMQP1FrameSaslMechanisms::DoRead(TzeqAMQP1ByteArray& aBytes) {
  Fields().Clear();
  TzeqAMQP1DescribedList::DoRead(aBytes);
  const TzeqAMQP1DescribedListFields& fields = Fields();
  FPlain = fields.IndexOf("PLAIN") >= 0;
  FAnonymous = fields.IndexOf("ANONYMOUS") >= 0;
  F_External = fields.IndexOf("EXTERNAL") >= 0;
}

void TzeqAMQP1FrameSaslMechanisms::DoWrite() {
  TzeqAMQP1DescribedList::DoWrite();
  Out().WriteArray(Fields());
}

void TzeqAMQP1FrameSaslMechanisms::TraceFields(nlohmann::ordered_json& aOut) const {
  const int count = FFields ? FFields->Count() : 0;
  if (!HasValue(0, count > 0)) return;
  nlohmann::ordered_json names = nlohmann::ordered_json::array();
  for (int i = 0; i < count; ++i) names.push_back(FFields->Items(i)->ValueString());
  aOut["sasl-server-mechanisms"] = std::move(names);
}

void TzeqAMQP1FrameSaslMechanisms::DoReadField(TzeqAMQP1ByteArray& aBytes, std::int32_t aIndex,
                                               std::uint8_t aFormatCode) {
  if (aIndex != 0) RaiseInvalidIndex(aIndex);
  // A multiple field may carry a single symbol instead of an array of one (brokers such as
  // Qpid's and Azure's send it that way): keep it as the one mechanism offered.
  if (aFormatCode == 0xa3 || aFormatCode == 0xb3) {
    Fields().Clear();
    Fields().SetIsArray(true);
    Fields().AddString("0", aBytes.ReadSymbol(aFormatCode));
    return;
  }
  aBytes.ReadArray(aFormatCode, Fields());
}

TBytes TzeqAMQP1FrameSaslInit::DoInitialResponse(const std::string& aUser, const std::string& aPassword) {
  TBytes response;
  response.reserve(aUser.size() + aPassword.size() + 2);
  response.push_back(0);
  response.insert(response.end(), aUser.begin(), aUser.end());
  response.push_back(0);
  response.insert(response.end(), aPassword.begin(), aPassword.end());
  FInitialResponse = response;
  return response;
}

void TzeqAMQP1FrameSaslInit::DoWrite() {
  TzeqAMQP1DescribedList::DoWrite();
  TzeqAMQP1ByteArray& out = Out();
  out.WriteSymbol(FMechanism, true, true);
  out.WriteBinary(FInitialResponse, true, true);
  out.WriteString(FHostname, true, false);
}

void TzeqAMQP1FrameSaslInit::TraceFields(nlohmann::ordered_json& aOut) const {
  TraceField(aOut, 0, "mechanism", FMechanism, true);
  // The credentials: never shown; nor is an empty response (ANONYMOUS, EXTERNAL).
  if (HasValue(1, true) && !FInitialResponse.empty()) aOut["initial-response"] = "***";
  TraceField(aOut, 2, "hostname", FHostname, false);
}

void TzeqAMQP1FrameSaslInit::DoReadField(TzeqAMQP1ByteArray& aBytes, std::int32_t aIndex,
                                         std::uint8_t aFormatCode) {
  switch (aIndex) {
    case 0:
      FMechanism = aBytes.ReadSymbol(aFormatCode);
      break;
    case 1:
      FInitialResponse = aBytes.ReadBinary(aFormatCode);
      break;
    case 2:
      FHostname = aBytes.ReadString(aFormatCode);
      break;
    default:
      RaiseInvalidIndex(aIndex);
  }
}

void TzeqAMQP1FrameSaslChallenge::DoWrite() {
  TzeqAMQP1DescribedList::DoWrite();
  Out().WriteBinary(FChallenge, true, true);
}

void TzeqAMQP1FrameSaslChallenge::TraceFields(nlohmann::ordered_json& aOut) const {
  TraceField(aOut, 0, "challenge", FChallenge, true);
}

void TzeqAMQP1FrameSaslChallenge::DoReadField(TzeqAMQP1ByteArray& aBytes, std::int32_t aIndex,
                                              std::uint8_t aFormatCode) {
  if (aIndex != 0) RaiseInvalidIndex(aIndex);
  FChallenge = aBytes.ReadBinary(aFormatCode);
}

void TzeqAMQP1FrameSaslResponse::DoWrite() {
  TzeqAMQP1DescribedList::DoWrite();
  Out().WriteBinary(FResponse, true, true);
}

void TzeqAMQP1FrameSaslResponse::TraceFields(nlohmann::ordered_json& aOut) const {
  // May carry credentials: never shown.
  if (HasValue(0, true)) aOut["response"] = "***";
}

void TzeqAMQP1FrameSaslResponse::DoReadField(TzeqAMQP1ByteArray& aBytes, std::int32_t aIndex,
                                             std::uint8_t aFormatCode) {
  if (aIndex != 0) RaiseInvalidIndex(aIndex);
  FResponse = aBytes.ReadBinary(aFormatCode);
}

void TzeqAMQP1FrameSaslOutcome::DoWrite() {
  TzeqAMQP1DescribedList::DoWrite();
  TzeqAMQP1ByteArray& out = Out();
  out.WriteUByte(FCode, true);
  out.WriteBinary(FAdditionalData, true, false);
}

void TzeqAMQP1FrameSaslOutcome::TraceFields(nlohmann::ordered_json& aOut) const {
  if (HasValue(0, true)) {
    static const char* const kNames[] = {"ok", "auth", "sys", "sys-perm", "sys-temp"};
    const auto code = static_cast<std::size_t>(FCode);
    if (code < std::size(kNames))
      aOut["code"] = kNames[code];
    else
      aOut["code"] = code;
  }
  TraceField(aOut, 1, "additional-data", FAdditionalData, false);
}

void TzeqAMQP1FrameSaslOutcome::DoReadField(TzeqAMQP1ByteArray& aBytes, std::int32_t aIndex,
                                            std::uint8_t aFormatCode) {
  switch (aIndex) {
    case 0:
      FCode = static_cast<TzeqAMQP1SaslCode>(aBytes.ReadUByteValue(aFormatCode));
      break;
    case 1:
      FAdditionalData = aBytes.ReadBinary(aFormatCode);
      break;
    default:
      RaiseInvalidIndex(aIndex);
  }
}

}  // namespace zeq
