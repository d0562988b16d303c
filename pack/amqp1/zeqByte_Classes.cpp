#include "zeqByte_Classes.h"

#include <algorithm>

namespace zeq {

TzeqByteArray::TzeqByteArray(TBytes aBytes) : FBytes(std::move(aBytes)) {
  if (FBytes.size() > static_cast<std::size_t>(INT32_MAX)) RaiseTooLarge();
  FSize = static_cast<std::int32_t>(FBytes.size());
}

TzeqByteArray::TzeqByteArray(const std::uint8_t* aData, std::size_t aCount) {
  WriteBytes(aData, aCount);
  FOffset = 0;
}

void TzeqByteArray::RaiseTooSmall() {
  throw Exception("The Buffer is too small!!!.");
}

void TzeqByteArray::RaiseTooLarge() {
  throw Exception("The Buffer is too large!!!.");
}

void TzeqByteArray::Clear() {
  FBytes.clear();
  FSize = 0;
  FOffset = 0;
}

void TzeqByteArray::SetSize(std::int32_t aValue) {
  if (aValue < 0) aValue = 0;
  FBytes.resize(static_cast<std::size_t>(aValue));
  FSize = aValue;
  FOffset = std::min(FOffset, FSize);
}

TBytes TzeqByteArray::ExtractBytes() {
  TBytes out = std::move(FBytes);
  FBytes.clear();
  FSize = 0;
  FOffset = 0;
  return out;
}

TBytes TzeqByteArray::TakeRemaining() {
  TBytes out = std::move(FBytes);
  out.resize(static_cast<std::size_t>(FSize));
  out.erase(out.begin(), out.begin() + FOffset);
  FBytes = TBytes();
  FSize = 0;
  FOffset = 0;
  return out;
}

TBytes TzeqByteArray::ReadBytes(std::int64_t aLength) {
  if (aLength <= 0) return {};
  ValidateRead(aLength);
  const auto* begin = FBytes.data() + FOffset;
  TBytes out(begin, begin + aLength);
  FOffset += static_cast<std::int32_t>(aLength);
  return out;
}

void TzeqByteArray::Seek(std::int64_t aOffset) {
  FOffset = static_cast<std::int32_t>(std::clamp<std::int64_t>(aOffset, 0, FSize));
}

void TzeqByteArray::Truncate() {
  FBytes.resize(static_cast<std::size_t>(FOffset));
  FSize = FOffset;
}

void TzeqByteArray::WriteBytes(const std::uint8_t* aData, std::size_t aCount) {
  if (aCount == 0) return;
  PrepareWrite(aCount);
  FBytes.insert(FBytes.end(), aData, aData + aCount);
  FSize += static_cast<std::int32_t>(aCount);
  FOffset = FSize;
}

void TzeqByteArray::InsertBytes(const std::uint8_t* aData, std::size_t aCount) {
  if (aCount > static_cast<std::size_t>(INT32_MAX - FSize)) RaiseTooLarge();
  FBytes.insert(FBytes.begin(), aData, aData + aCount);
  FSize += static_cast<std::int32_t>(aCount);
  FOffset = 0;
}

}  // namespace zeq
