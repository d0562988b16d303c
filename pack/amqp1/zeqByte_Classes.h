// A growable byte buffer with one cursor that serves reading and writing.
//
// A buffer is either filled by writes (the cursor stays at the end) or read
// from the start. Every read checks the bytes that remain before it touches
// or allocates anything and raises zeq::Exception "The Buffer is too small!!!."
// otherwise, so hostile lengths never reach memory past the content.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "zeqClasses.h"

namespace zeq {

class TzeqByteArray {
 public:
  TzeqByteArray() = default;
  // Wraps the given bytes: size = their length, cursor 0.
  explicit TzeqByteArray(TBytes aBytes);
  TzeqByteArray(const std::uint8_t* aData, std::size_t aCount);
  virtual ~TzeqByteArray() = default;
  TzeqByteArray(const TzeqByteArray&) = default;
  TzeqByteArray& operator=(const TzeqByteArray&) = default;
  TzeqByteArray(TzeqByteArray&&) noexcept = default;
  TzeqByteArray& operator=(TzeqByteArray&&) noexcept = default;

  // Drops the storage; size and cursor 0.
  void Clear();
  // Keeps the storage's capacity for at least aCapacity bytes (no content change).
  void Reserve(std::size_t aCapacity) { FBytes.reserve(aCapacity); }

  std::int32_t Offset() const { return FOffset; }
  void SetOffset(std::int32_t aValue) { Seek(aValue); }
  std::int32_t Size() const { return FSize; }
  // Resizes the storage to aValue bytes (new bytes are zero); the cursor is
  // kept inside the content.
  void SetSize(std::int32_t aValue);
  const TBytes& Bytes() const { return FBytes; }
  // Hands the storage over to the caller; the buffer is empty afterwards.
  TBytes ExtractBytes();
  std::int32_t Remaining() const { return FSize - FOffset; }

  // Raw access to the content (FSize bytes).
  const std::uint8_t* Data() const { return FBytes.data(); }
  std::uint8_t* Data() { return FBytes.data(); }
  // The unread bytes, without copying them.
  std::span<const std::uint8_t> RemainingSpan() const {
    return {FBytes.data() + FOffset, static_cast<std::size_t>(FSize - FOffset)};
  }

  // With aSize -1: true while the cursor is before the end; otherwise true
  // when at least aSize bytes remain.
  bool HasData(std::int64_t aSize = -1) const {
    return aSize < 0 ? FOffset < FSize : static_cast<std::int64_t>(FSize) - FOffset >= aSize;
  }
  // Raises zeq::Exception "The Buffer is too small!!!." unless aSize bytes remain.
  void ValidateRead(std::int64_t aSize) const {
    if (aSize < 0 || !HasData(aSize)) RaiseTooSmall();
  }

  std::uint8_t PeekByte() const {
    ValidateRead(1);
    return FBytes[static_cast<std::size_t>(FOffset)];
  }
  std::uint8_t ReadByte() {
    ValidateRead(1);
    return FBytes[static_cast<std::size_t>(FOffset++)];
  }
  // aLength bytes from the cursor (checked first); empty for aLength <= 0.
  TBytes ReadBytes(std::int64_t aLength);
  TBytes ReadRemainingBytes() { return ReadBytes(Remaining()); }
  // The bytes that remain, taken with the storage (the bytes before them
  // are moved out of the way, nothing is allocated); the buffer is empty
  // afterwards.
  TBytes TakeRemaining();
  // Moves the cursor past aLength bytes (checked first).
  void Skip(std::int64_t aLength) {
    ValidateRead(aLength);
    FOffset += static_cast<std::int32_t>(aLength);
  }
  // Cursor = the smaller of aOffset and the size (never below 0).
  void Seek(std::int64_t aOffset);

  void WriteByte(std::uint8_t aValue) {
    PrepareWrite(1);
    FBytes.push_back(aValue);
    ++FOffset;
    ++FSize;
  }
  void WriteBytes(const TBytes& aValue) { WriteBytes(aValue.data(), aValue.size()); }
  void WriteBytes(const std::uint8_t* aData, std::size_t aCount);
  void WriteBytes(std::span<const std::uint8_t> aValue) { WriteBytes(aValue.data(), aValue.size()); }
  // Puts the bytes in front of the content; cursor 0.
  void InsertBytes(const TBytes& aValue) { InsertBytes(aValue.data(), aValue.size()); }
  void InsertBytes(const std::uint8_t* aData, std::size_t aCount);

 protected:
  // Big-endian fixed-width read of N bytes at the cursor (checked first).
  template <class T, int N = sizeof(T)>
  T ReadBigEndian() {
    ValidateRead(N);
    const std::uint8_t* p = FBytes.data() + FOffset;
    std::uint64_t v = 0;
    for (int i = 0; i < N; ++i) v = (v << 8) | p[i];
    FOffset += N;
    return static_cast<T>(v);
  }
  template <int N>
  void WriteBigEndian(std::uint64_t aValue) {
    std::uint8_t b[N];
    for (int i = N - 1; i >= 0; --i) {
      b[i] = static_cast<std::uint8_t>(aValue & 0xff);
      aValue >>= 8;
    }
    WriteBytes(b, N);
  }
  [[noreturn]] static void RaiseTooSmall();

  std::int32_t FSize = 0;
  TBytes FBytes;
  std::int32_t FOffset = 0;

 private:
  // A write drops anything beyond the cursor and checks the size limit.
  void PrepareWrite(std::size_t aCount) {
    if (FOffset != FSize) Truncate();
    if (aCount > static_cast<std::size_t>(INT32_MAX - FSize)) RaiseTooLarge();
  }
  void Truncate();
  [[noreturn]] static void RaiseTooLarge();
};

}  // namespace zeq
