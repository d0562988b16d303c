#include "zeqClasses.h"

#include <cstring>

namespace zeq {

std::string Format(const std::string& aPattern, std::initializer_list<std::string> aArgs) {
  std::string result;
  auto arg = aArgs.begin();
  for (std::size_t i = 0; i < aPattern.size(); ++i) {
    if (aPattern[i] == '%' && i + 1 < aPattern.size() && (aPattern[i + 1] == 's' || aPattern[i + 1] == 'd') &&
        arg != aArgs.end()) {
      result += *arg++;
      ++i;
    } else {
      result += aPattern[i];
    }
  }
  return result;
}

std::string Format(const std::string& aPattern, std::int64_t aValue) {
  return Format(aPattern, {std::to_string(aValue)});
}

void TzeqMemoryStream::SetSize(std::int64_t aValue) {
  FBytes.resize(static_cast<std::size_t>(std::max<std::int64_t>(aValue, 0)));
  FPosition = std::min(FPosition, Size());
}

void TzeqMemoryStream::Write(const void* aData, std::size_t aCount) {
  if (aCount == 0) return;
  const auto end = static_cast<std::size_t>(FPosition) + aCount;
  if (end > FBytes.size()) FBytes.resize(end);
  std::memcpy(FBytes.data() + FPosition, aData, aCount);
  FPosition = static_cast<std::int64_t>(end);
}

std::size_t TzeqMemoryStream::Read(void* aData, std::size_t aCount) {
  const auto avail = static_cast<std::size_t>(Size() - FPosition);
  const std::size_t n = std::min(aCount, avail);
  if (n > 0) std::memcpy(aData, FBytes.data() + FPosition, n);
  FPosition += static_cast<std::int64_t>(n);
  return n;
}

TBytes TzeqMemoryStream::ReadBytes(std::size_t aCount) {
  const std::size_t n = std::min(aCount, static_cast<std::size_t>(Size() - FPosition));
  // Built from the bytes themselves (no zero fill before the copy).
  const auto begin = FBytes.begin() + static_cast<std::ptrdiff_t>(FPosition);
  TBytes out(begin, begin + static_cast<std::ptrdiff_t>(n));
  FPosition += static_cast<std::int64_t>(n);
  return out;
}

}  // namespace zeq
