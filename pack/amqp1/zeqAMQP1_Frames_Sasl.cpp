// SASL frames: mechanisms, init, challenge, response, outcome.
#include "zeqAMQP1_Frames.h"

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

std::span<const TzeqAMQP1Field> TzeqAMQP1FrameSaslInit::FieldTable() const {
  using C = TzeqAMQP1FrameSaslInit;
  static constexpr TzeqAMQP1Field kFields[] = {
      {"mechanism", amqp1fuMandatory, ZEQ_AMQP1_VISIT(C, Symbol, FMechanism)},
      {"initial-response", amqp1fuMandatory, ZEQ_AMQP1_VISIT(C, Credentials, FInitialResponse)},
      {"hostname", amqp1fuOptional, ZEQ_AMQP1_VISIT(C, String, FHostname)},
  };
  return kFields;
}

std::span<const TzeqAMQP1Field> TzeqAMQP1FrameSaslChallenge::FieldTable() const {
  using C = TzeqAMQP1FrameSaslChallenge;
  static constexpr TzeqAMQP1Field kFields[] = {
      {"challenge", amqp1fuMandatory, ZEQ_AMQP1_VISIT(C, Binary, FChallenge)},
  };
  return kFields;
}

std::span<const TzeqAMQP1Field> TzeqAMQP1FrameSaslResponse::FieldTable() const {
  using C = TzeqAMQP1FrameSaslResponse;
  static constexpr TzeqAMQP1Field kFields[] = {
      {"response", amqp1fuMandatory, ZEQ_AMQP1_VISIT(C, Secret, FResponse)},
  };
  return kFields;
}

std::span<const TzeqAMQP1Field> TzeqAMQP1FrameSaslOutcome::FieldTable() const {
  using C = TzeqAMQP1FrameSaslOutcome;
  static constexpr TzeqAMQP1Field kFields[] = {
      {"code", amqp1fuMandatory, ZEQ_AMQP1_VISIT(C, SaslCode, FCode)},
      {"additional-data", amqp1fuOptional, ZEQ_AMQP1_VISIT(C, Binary, FAdditionalData)},
  };
  return kFields;
}

}  // namespace zeq
