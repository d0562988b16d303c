// The Proton oracle seen from the tests: the vectors file that
// proton_vectors.py writes, and a call of the script that has Proton decode
// bytes this codec wrote.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "zeqClasses.h"

namespace zeq::interop {

using json = nlohmann::json;

inline std::string ToHexUpper(const TBytes& aBytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(aBytes.size() * 2);
  for (std::uint8_t b : aBytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0f];
  }
  return out;
}

inline TBytes FromHex(const std::string& aText) {
  TBytes out;
  out.reserve(aText.size() / 2);
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < aText.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(nibble(aText[i]) * 16 + nibble(aText[i + 1])));
  return out;
}

inline std::string Quote(const std::string& aText) {
  return "'" + aText + "'";
}

// Runs the oracle script with its arguments; true when it exits with 0.
inline bool RunOracle(const std::string& aArguments) {
  const std::string command = Quote(ZEQ_PROTON_PYTHON) + " " + Quote(ZEQ_PROTON_SCRIPT) + " " + aArguments;
  return std::system(command.c_str()) == 0;
}

inline json ReadJSONFile(const std::filesystem::path& aPath) {
  std::ifstream in(aPath);
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str());
}

// The vectors Proton encoded. The CTest fixture writes them once per run; a
// test started on its own writes them itself.
inline const json& Vectors() {
  static const json vectors = [] {
    const std::filesystem::path path(ZEQ_PROTON_VECTORS);
    if (!std::filesystem::exists(path)) {
      std::filesystem::create_directories(path.parent_path());
      if (!RunOracle("generate " + Quote(path.string()))) return json::object();
    }
    return ReadJSONFile(path);
  }();
  return vectors;
}

// One item for Proton to decode: kind "value", "composite", "message" or "frames".
struct TOracleItem {
  std::string Name;
  std::string Kind;
  TBytes Bytes;
  // Frames only: the Proton server offers SASL (ANONYMOUS).
  bool SASL = false;
};

// Proton's decoding of the items, by name; an item that Proton could not
// decode carries "error".
inline json ProtonDecode(const std::vector<TOracleItem>& aItems) {
  json request = {{"items", json::array()}};
  for (const TOracleItem& item : aItems)
    request["items"].push_back(
        {{"name", item.Name}, {"kind", item.Kind}, {"hex", ToHexUpper(item.Bytes)}, {"sasl", item.SASL}});
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string stem = std::string(test ? test->test_suite_name() : "oracle") + "." +
                           (test ? test->name() : "items") + "." + std::to_string(::getpid());
  const std::filesystem::path dir = std::filesystem::path(ZEQ_PROTON_VECTORS).parent_path() / "requests";
  std::filesystem::create_directories(dir);
  const std::filesystem::path in = dir / (stem + ".in.json");
  const std::filesystem::path out = dir / (stem + ".out.json");
  {
    std::ofstream file(in);
    file << request.dump(1);
  }
  json byName = json::object();
  if (!RunOracle("decode " + Quote(in.string()) + " " + Quote(out.string()))) return byName;
  const json answer = ReadJSONFile(out);
  for (const json& item : answer.at("items")) byName[item.at("name").get<std::string>()] = item;
  std::filesystem::remove(in);
  std::filesystem::remove(out);
  return byName;
}

}  // namespace zeq::interop
