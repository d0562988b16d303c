// The frame layer: frame header, body and frame.
#include "zeqAMQP1_Classes.h"

namespace zeq {

// ---------------------------------------------------------------------------
// TzeqAMQP1Header

void TzeqAMQP1Header::Read(TzeqAMQP1ByteArray& aBytes) {
  aBytes.ValidateRead(8);
  FSize = aBytes.ReadUInt32();
  FDoff = aBytes.ReadUInt8();
  FFrameType = static_cast<TzeqAMQP1FrameType>(aBytes.ReadUInt8());
  FChannel = aBytes.ReadUShort();
}

void TzeqAMQP1Header::WriteTo(TzeqAMQP1ByteArray& aOut) const {
  const std::uint8_t b[8] = {static_cast<std::uint8_t>(FSize >> 24),   static_cast<std::uint8_t>(FSize >> 16),
                             static_cast<std::uint8_t>(FSize >> 8),    static_cast<std::uint8_t>(FSize),
                             static_cast<std::uint8_t>(FDoff),         static_cast<std::uint8_t>(FFrameType),
                             static_cast<std::uint8_t>(FChannel >> 8), static_cast<std::uint8_t>(FChannel)};
  aOut.WriteBytes(b, 8);
}

TBytes TzeqAMQP1Header::Write() const {
  TzeqAMQP1ByteArray out;
  WriteTo(out);
  return out.ExtractBytes();
}

// ---------------------------------------------------------------------------
// TzeqAMQP1FrameBody

void TzeqAMQP1FrameBody::SetCommand(TzeqAMQP1RestrictedDescribed* aCommand) {
  FOwnedCommand.reset();
  FFreeCommandOnDestroy = false;
  FCommand = aCommand;
}

void TzeqAMQP1FrameBody::SetCommandAndFreeOnDestroy(std::unique_ptr<TzeqAMQP1RestrictedDescribed> aCommand) {
  FOwnedCommand = std::move(aCommand);
  FCommand = FOwnedCommand.get();
  FFreeCommandOnDestroy = FCommand != nullptr;
}

std::unique_ptr<TzeqAMQP1RestrictedDescribed> TzeqAMQP1FrameBody::ExtractCommand() {
  if (!FFreeCommandOnDestroy) return nullptr;
  FFreeCommandOnDestroy = false;
  FCommand = nullptr;
  return std::move(FOwnedCommand);
}

void TzeqAMQP1FrameBody::Read(TzeqAMQP1ByteArray& aBytes, std::int64_t aSize) {
  SetCommand(nullptr);
  if (aSize <= 0) return;
  aBytes.ValidateRead(aSize);
  const std::uint8_t code = aBytes.ReadByte();
  if (!IsAMQP1FormatCode(code))
    throw Exception(Format("Invalid Data Type: %d.", static_cast<std::int64_t>(code)));
  if (code == 0x00) SetCommandAndFreeOnDestroy(aBytes.ReadDescribedList());
}

void TzeqAMQP1FrameBody::WriteTo(TzeqAMQP1ByteArray& aOut) {
  if (FCommand) FCommand->WriteTo(aOut);
}

TBytes TzeqAMQP1FrameBody::Write() {
  return FCommand ? FCommand->Write() : TBytes();
}

// ---------------------------------------------------------------------------
// TzeqAMQP1Frame

std::uint32_t TzeqAMQP1Frame::Read(TzeqByteArray& aBytes, std::int64_t aSize) {
  aBytes.ValidateRead(aSize);
  // Emptied but not freed: a frame object read again reuses its buffer.
  FBytesRead.SetSize(0);
  FBytesRead.WriteBytes(aBytes.RemainingSpan().first(static_cast<std::size_t>(aSize)));
  aBytes.Skip(aSize);
  return DoReadFrame();
}

std::uint32_t TzeqAMQP1Frame::Read(TBytes aFrameBytes) {
  FBytesRead = TzeqAMQP1ByteArray(std::move(aFrameBytes));
  return DoReadFrame();
}

std::uint32_t TzeqAMQP1Frame::DoReadFrame() {
  FBytesRead.Seek(0);
  FBytesRead.ResetFreeValues();
  FHeader.Read(FBytesRead);
  if (FHeader.FrameType() != amqp1ftAMQP && FHeader.FrameType() != amqp1ftSASL)
    throw TzeqAMQP1Exception(
        Format("Invalid Frame Type: %d.",
               static_cast<std::int64_t>(static_cast<std::uint8_t>(FHeader.FrameType()))));
  // A frame must hold its own header and may not claim bytes it does not have.
  const std::int64_t bodyStart = 4 * static_cast<std::int64_t>(FHeader.Doff());
  if (FHeader.Doff() < 2)
    throw TzeqAMQP1Exception(Format("Invalid Data Offset: %d.", static_cast<std::int64_t>(FHeader.Doff())));
  if (FHeader.Size() < bodyStart || FHeader.Size() > static_cast<std::uint32_t>(FBytesRead.Size()))
    throw TzeqAMQP1Exception(Format("Invalid Frame Size: %d.", static_cast<std::int64_t>(FHeader.Size())));
  FBytesRead.SetSize(static_cast<std::int32_t>(FHeader.Size()));
  FExtendedHeader.Read(FBytesRead, bodyStart - 8);
  FBody.Read(FBytesRead, FHeader.Size() - bodyStart);
  return FHeader.Size();
}

void TzeqAMQP1Frame::WriteTo(TzeqAMQP1ByteArray& aOut) {
  const std::int32_t start = aOut.Size();
  FHeader.SetSize(0);
  FHeader.WriteTo(aOut);
  FBody.WriteTo(aOut);
  const auto size = static_cast<std::uint32_t>(aOut.Size() - start);
  std::uint8_t* p = aOut.Data() + start;
  p[0] = static_cast<std::uint8_t>(size >> 24);
  p[1] = static_cast<std::uint8_t>(size >> 16);
  p[2] = static_cast<std::uint8_t>(size >> 8);
  p[3] = static_cast<std::uint8_t>(size);
  FHeader.SetSize(size);
}

TBytes TzeqAMQP1Frame::Write() {
  TzeqAMQP1ByteArray out;
  out.Reserve(256);
  WriteTo(out);
  return out.ExtractBytes();
}

TBytes TzeqAMQP1Frame::GetRemainingBytes() const {
  const auto rest = FBytesRead.RemainingSpan();
  return TBytes(rest.begin(), rest.end());
}

}  // namespace zeq
