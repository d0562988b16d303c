#include "zeqJSON.h"

namespace zeq {

std::string TzeqJSON::Dump(const Value& aValue) {
  return aValue.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

bool TzeqJSON::Parse(const std::string& aText) {
  FMembers.clear();
  Value doc = Value::parse(aText, nullptr, false);
  if (doc.is_discarded()) return false;
  if (doc.is_object()) {
    FIsArray = false;
    for (auto& [key, value] : doc.items()) FMembers.emplace_back(key, value);
    return true;
  }
  if (doc.is_array()) {
    FIsArray = true;
    for (auto& value : doc) FMembers.emplace_back(std::string(), value);
    return true;
  }
  return false;
}

TzeqJSONType TzeqJSON::Types(int aIndex) const {
  const Value& v = Raw(aIndex);
  if (v.is_object()) return zeqJSONObject;
  if (v.is_array()) return zeqJSONList;
  if (v.is_string()) return zeqJSONString;
  if (v.is_number()) return zeqJSONNumber;
  if (v.is_boolean()) return zeqJSONBoolean;
  if (v.is_null()) return zeqJSONNull;
  return zeqJSONUndefined;
}

std::string TzeqJSON::Values(int aIndex) const {
  const Value& v = Raw(aIndex);
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return std::string();
  return Dump(v);
}

int TzeqJSON::IndexOf(const std::string& aName) const {
  for (std::size_t i = 0; i < FMembers.size(); ++i)
    if (FMembers[i].first == aName) return static_cast<int>(i);
  return -1;
}

std::string TzeqJSON::ToString() const {
  // Built by hand so that repeated names survive, as they do on the wire.
  std::string out(1, FIsArray ? '[' : '{');
  bool first = true;
  for (const auto& [name, value] : FMembers) {
    if (!first) out += ',';
    first = false;
    if (!FIsArray) {
      out += Dump(Value(name));
      out += ':';
    }
    out += Dump(value);
  }
  out += FIsArray ? ']' : '}';
  return out;
}

}  // namespace zeq
