// JSON document: an ordered list of named members over nlohmann::ordered_json.
// The codec carries AMQP maps as compact JSON object text through it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace zeq {

enum TzeqJSONType : std::uint8_t {
  zeqJSONUndefined,
  zeqJSONObject,
  zeqJSONList,
  zeqJSONString,
  zeqJSONNumber,
  zeqJSONBoolean,
  zeqJSONNull
};

class TzeqJSON {
 public:
  using Value = nlohmann::ordered_json;

  // Parses an object (members in their order) or an array (members without
  // names, IsArray set). Returns false, leaving the document empty, for text
  // that is not a JSON object or array.
  bool Parse(const std::string& aText);
  void Clear() { FMembers.clear(); }

  int Count() const { return static_cast<int>(FMembers.size()); }
  const std::string& Names(int aIndex) const { return FMembers.at(static_cast<std::size_t>(aIndex)).first; }
  TzeqJSONType Types(int aIndex) const;
  // Member value as text: strings unquoted, numbers and booleans as written,
  // objects and lists as compact JSON, null as empty text.
  std::string Values(int aIndex) const;
  // True for a number written with a fraction or exponent.
  bool IsFloat(int aIndex) const { return Raw(aIndex).is_number_float(); }
  const Value& Raw(int aIndex) const { return FMembers.at(static_cast<std::size_t>(aIndex)).second; }
  int IndexOf(const std::string& aName) const;

  void AddString(const std::string& aName, const std::string& aValue) {
    FMembers.emplace_back(aName, aValue);
  }
  void AddInteger(const std::string& aName, std::int64_t aValue) { FMembers.emplace_back(aName, aValue); }
  void AddUInteger(const std::string& aName, std::uint64_t aValue) { FMembers.emplace_back(aName, aValue); }
  void AddFloat(const std::string& aName, double aValue) { FMembers.emplace_back(aName, aValue); }
  void AddBoolean(const std::string& aName, bool aValue) { FMembers.emplace_back(aName, aValue); }
  void AddNull(const std::string& aName) { FMembers.emplace_back(aName, nullptr); }
  void AddValue(const std::string& aName, Value aValue) { FMembers.emplace_back(aName, std::move(aValue)); }

  bool IsArray() const { return FIsArray; }
  void SetIsArray(bool aValue) { FIsArray = aValue; }

  // Compact text: "{...}" or, with IsArray, "[...]"; "{}" / "[]" when empty.
  // Invalid UTF-8 in strings is replaced, never raised.
  std::string ToString() const;
  static std::string Dump(const Value& aValue);

 private:
  std::vector<std::pair<std::string, Value>> FMembers;
  bool FIsArray = false;
};

}  // namespace zeq
