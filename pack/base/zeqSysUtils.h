// System helpers: GUID text, local date-times, a monotonic tick count and
// the number and date texts the codec shows, and ASCII lower case.
#pragma once

#include <cstdint>
#include <string>

namespace zeq {

// Days since 1899-12-30 in local time; the fraction is the time of day.
using TDateTime = double;

// A fresh random GUID as 32 upper-case hexadecimal digits, no braces or dashes.
std::string NewGuidText();

TDateTime Now();
// Local date-time from milliseconds since 1970-01-01T00:00:00 UTC, and back.
TDateTime UnixMsToDateTime(std::int64_t aMilliseconds);
std::int64_t DateTimeToUnixMs(TDateTime aValue);
TDateTime EncodeDateTime(int aYear, int aMonth, int aDay, int aHour = 0, int aMinute = 0, int aSecond = 0,
                         int aMillisecond = 0);
// Short date text of the date part (yyyy-mm-dd).
std::string DateToStr(TDateTime aValue);
// General number format: up to 15 significant digits, no trailing zeros.
std::string FloatToStr(double aValue);

// Milliseconds from a monotonic clock.
std::uint64_t GetTickCount64();

// Upper-case hexadecimal, two digits per byte.
std::string BytesToHex(const std::uint8_t* aData, std::size_t aCount);
// aText with its ASCII letters in lower case (other bytes as they are).
std::string LowerCase(std::string aText);

}  // namespace zeq
