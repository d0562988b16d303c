#include "zeqSysUtils.h"

#include <uuid/uuid.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>

namespace zeq {

namespace {
constexpr double kUnixEpochDays = 25569.0;  // 1970-01-01 as days since 1899-12-30
constexpr double kMsPerDay = 86400000.0;

// Seconds east of UTC for the local zone at the given UTC instant.
long LocalOffsetAt(std::time_t aUtc) {
  std::tm local{};
  localtime_r(&aUtc, &local);
  return local.tm_gmtoff;
}
}  // namespace

std::string NewGuidText() {
  // A random (version 4) GUID. Every message sent or received is named by
  // one, so the bits come from a generator of the thread's own, seeded once
  // per thread from libuuid's system randomness, not from a system call each.
  thread_local std::mt19937_64 generator = [] {
    uuid_t seed;
    uuid_generate_random(seed);
    std::uint64_t a = 0, b = 0;
    std::memcpy(&a, seed, sizeof(a));
    std::memcpy(&b, seed + sizeof(a), sizeof(b));
    std::seed_seq sequence{static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(a >> 32),
                           static_cast<std::uint32_t>(b), static_cast<std::uint32_t>(b >> 32)};
    return std::mt19937_64(sequence);
  }();
  std::uint8_t id[16];
  const std::uint64_t high = generator(), low = generator();
  std::memcpy(id, &high, sizeof(high));
  std::memcpy(id + sizeof(high), &low, sizeof(low));
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0f) | 0x40);  // version 4
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return BytesToHex(id, sizeof(id));
}

std::string LowerCase(std::string aText) {
  for (char& c : aText) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return aText;
}

std::string BytesToHex(const std::uint8_t* aData, std::size_t aCount) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out(aCount * 2, '0');
  for (std::size_t i = 0; i < aCount; ++i) {
    out[2 * i] = kDigits[aData[i] >> 4];
    out[2 * i + 1] = kDigits[aData[i] & 0x0f];
  }
  return out;
}

TDateTime UnixMsToDateTime(std::int64_t aMilliseconds) {
  const std::time_t secs = static_cast<std::time_t>(std::floor(static_cast<double>(aMilliseconds) / 1000.0));
  const double localMs =
      static_cast<double>(aMilliseconds) + static_cast<double>(LocalOffsetAt(secs)) * 1000.0;
  return kUnixEpochDays + localMs / kMsPerDay;
}

std::int64_t DateTimeToUnixMs(TDateTime aValue) {
  const double localMs = std::round((aValue - kUnixEpochDays) * kMsPerDay);
  // The zone offset is that of the instant itself; two passes settle DST edges.
  auto guess = static_cast<std::time_t>(std::floor(localMs / 1000.0));
  long offset = LocalOffsetAt(guess);
  offset = LocalOffsetAt(guess - offset);
  return static_cast<std::int64_t>(localMs) - static_cast<std::int64_t>(offset) * 1000;
}

TDateTime Now() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return UnixMsToDateTime(ms);
}

TDateTime EncodeDateTime(int aYear, int aMonth, int aDay, int aHour, int aMinute, int aSecond,
                         int aMillisecond) {
  // Days from civil (proleptic Gregorian), then shifted to the 1899-12-30 epoch.
  const int y = aYear - (aMonth <= 2 ? 1 : 0);
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int mp = (aMonth + 9) % 12;
  const int doy = (153 * mp + 2) / 5 + aDay - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const double days = static_cast<double>(era) * 146097.0 + doe - 719468.0;
  return kUnixEpochDays + days +
         ((aHour * 3600.0 + aMinute * 60.0 + aSecond) * 1000.0 + aMillisecond) / kMsPerDay;
}

std::string DateToStr(TDateTime aValue) {
  const double days = std::floor(aValue) - kUnixEpochDays;
  const std::time_t secs = static_cast<std::time_t>(days * 86400.0);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

std::string FloatToStr(double aValue) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%.15g", aValue);
  return buf;
}

std::uint64_t GetTickCount64() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace zeq
