// Codec speed: this client's frame codec against Qpid Proton's C codec, in
// one program, on the same frames.
//
//   transfer     a transfer frame whose payload is a message with a
//                100-byte text body (amqp-value string)
//   open         the open this client writes (container-id, hostname,
//                max-frame-size, channel-max, idle-time-out)
//   disposition  a settled, accepted receiver disposition of a range
//
// Encode builds the frame from its values and produces the frame's bytes;
// decode turns the bytes back into values the application can use (the
// message text as a std::string). Both sides keep their objects and output
// buffer from one operation to the next (Proton: pn_message_t, pn_data_t;
// this client: message, performative, frame, byte array), which is each
// one's fastest use; the "_PerOp" runs of this client build every object
// per operation, as its engine does today. Each benchmark reports
// "allocs/op": heap allocations per operation.
#include <benchmark/benchmark.h>
#include <proton/codec.h>
#include <proton/message.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "alloc_count.h"
#include "zeqAMQP1_Frames.h"
#include "zeqAMQP1_Message.h"

using namespace zeq;

namespace {

// The decoders on both sides compare the length of the text they get with this one's, so a change
// here reaches the encoders and the checks together.
const std::string kText(100, 'x');
const TBytes kTag{0, 0, 0, 7};
const std::string kContainerId = "Tarnwick-{6F9619FF-8B86-D011-B42D-00C04FC964FF}";
const std::string kHostname = "localhost";
// A range of 64 deliveries (163 - 100 + 1) in one disposition; the decoders check that the last
// one comes back as 163.
constexpr std::uint32_t kFirst = 100, kLast = 163;

// Runs aOperation once per iteration and reports allocations per operation.
template <class F>
void Measure(benchmark::State& aState, F&& aOperation) {
  // The count is taken just before the loop, so what a benchmark sets up before calling Measure is
  // left out. Growth of a kept buffer in the first iterations is counted, but spread over the
  // whole run.
  const std::uint64_t before = zeqbench::Allocations();
  for (auto _ : aState) aOperation();
  const double allocations = static_cast<double>(zeqbench::Allocations() - before);
  // kAvgIterations divides the total by the iterations run: 3000 allocations over 1000 iterations
  // are reported as 3.
  aState.counters["allocs/op"] = benchmark::Counter(allocations, benchmark::Counter::kAvgIterations);
}

// ---------------------------------------------------------------------------
// This client

TBytes ZeqTransferBytes() {
  // The message is encoded on its own first, and its bytes become the payload of the transfer. The
  // transfer is declared before the frame, so it is still alive when the frame that holds its
  // address is destroyed.
  TzeqAMQP1Message message(kText);
  TzeqAMQP1FrameTransfer transfer;
  transfer.SetHandle(0);
  transfer.SetDeliveryId(42);
  transfer.SetDeliveryTag(kTag);
  transfer.SetMessageFormat(0);
  transfer.SetSettled(false);
  transfer.SetPayload(message.Write());
  TzeqAMQP1Frame frame;
  frame.Header().SetChannel(1);
  frame.Body().SetCommand(&transfer);
  return frame.Write();
}

TBytes ZeqOpenBytes() {
  TzeqAMQP1FrameOpen open;
  open.SetContainerId(kContainerId);
  open.SetHostname(kHostname);
  open.SetChannelMax(255);
  open.SetMaxFrameSize(2147483647u);
  open.SetIdleTimeout(60000);
  TzeqAMQP1Frame frame;
  frame.Body().SetCommand(&open);
  return frame.Write();
}

TBytes ZeqDispositionBytes() {
  TzeqAMQP1FrameDisposition disposition;
  // A role of true marks the sender of the disposition as the receiver of the deliveries.
  disposition.SetRole(true);
  disposition.SetFirst(kFirst);
  disposition.SetLast(kLast);
  disposition.SetSettled(true);
  // The state is handed over as a unique_ptr, so a new one is built for each frame; the kept run
  // lends one object instead.
  disposition.SetState(std::make_unique<TzeqAMQP1FrameAccepted>());
  TzeqAMQP1Frame frame;
  frame.Header().SetChannel(1);
  frame.Body().SetCommand(&disposition);
  return frame.Write();
}

void Zeq_Encode_Transfer_PerOp(benchmark::State& aState) {
  // The encoded bytes go through DoNotOptimize, since nothing else uses them and the compiler
  // could otherwise drop the work being measured.
  Measure(aState, [] { benchmark::DoNotOptimize(ZeqTransferBytes()); });
}
void Zeq_Encode_Open_PerOp(benchmark::State& aState) {
  Measure(aState, [] { benchmark::DoNotOptimize(ZeqOpenBytes()); });
}
void Zeq_Encode_Disposition_PerOp(benchmark::State& aState) {
  Measure(aState, [] { benchmark::DoNotOptimize(ZeqDispositionBytes()); });
}

// Decodes one frame from the input as the engine does (a cursor over the
// bytes received) and hands back the performative.
template <class T>
T* ZeqReadFrame(TzeqByteArray& aInput, TzeqAMQP1Frame& aFrame) {
  // Every iteration decodes the same bytes, so the cursor must go back to the start before each
  // read.
  aInput.Seek(0);
  aFrame.Read(aInput, aInput.Size());
  // The descriptor code names the class (no custom class is registered here).
  static const std::uint8_t code = T().DescriptorCode();
  TzeqAMQP1RestrictedDescribed* command = aFrame.Body().Command();
  // The cast below is unchecked; this test is what makes it valid. A frame without a performative,
  // or with one of another class, ends in an exception. The expected code is a static of each
  // instantiation, so the T it is read from is built on the first call only.
  if (!command || command->DescriptorCode() != code) throw std::runtime_error("unexpected performative");
  return static_cast<T*>(command);
}

void Zeq_Decode_Transfer_PerOp(benchmark::State& aState) {
  // The input is encoded once, outside the measured part, so that only decoding is timed and
  // counted.
  TzeqByteArray input(ZeqTransferBytes());
  Measure(aState, [&] {
    TzeqAMQP1Frame frame;
    auto* transfer = ZeqReadFrame<TzeqAMQP1FrameTransfer>(input, frame);
    benchmark::DoNotOptimize(transfer->DeliveryId());
    TzeqAMQP1Message message;
    // What is left of the frame after its performative is the payload, which holds the encoded
    // message. The frame must therefore be read before the message.
    message.Read(frame.RemainingSpan());
    // The text gets a string of its own here; the kept run only binds a reference to it.
    std::string text = message.ApplicationData().AMQPValue().Value();
    if (text.size() != kText.size()) throw std::runtime_error("bad text");
    benchmark::DoNotOptimize(text);
  });
}

void Zeq_Decode_Open_PerOp(benchmark::State& aState) {
  TzeqByteArray input(ZeqOpenBytes());
  Measure(aState, [&] {
    TzeqAMQP1Frame frame;
    auto* open = ZeqReadFrame<TzeqAMQP1FrameOpen>(input, frame);
    // Doubles as a check of the input: 60000 is the value ZeqOpenBytes put in.
    if (open->IdleTimeout() != 60000) throw std::runtime_error("bad open");
    benchmark::DoNotOptimize(open->ContainerId());
  });
}

void Zeq_Decode_Disposition_PerOp(benchmark::State& aState) {
  TzeqByteArray input(ZeqDispositionBytes());
  Measure(aState, [&] {
    TzeqAMQP1Frame frame;
    auto* disposition = ZeqReadFrame<TzeqAMQP1FrameDisposition>(input, frame);
    if (disposition->Last() != kLast || !disposition->State()) throw std::runtime_error("bad disposition");
  });
}

// The same with the objects and the output kept between operations, as
// Proton's side keeps its pn_message_t, pn_data_t and buffer.
struct TZeqTransferWriter {
  // Transfer is declared before Frame and so is destroyed after it, which matters because the
  // frame refers to it.
  TzeqAMQP1Message Message{kText};
  TzeqAMQP1FrameTransfer Transfer;
  TzeqAMQP1Frame Frame;
  TzeqAMQP1ByteArray Payload, Out;

  // The frame is tied to this object's own Transfer once; Write then only refills the fields. The
  // writer has to stay where it was built, as the frame knows the transfer by its address.
  TZeqTransferWriter() { Frame.Body().SetCommand(&Transfer); }
  std::int32_t Write() {
    // Every value is set again on each call, although none changes, so that filling the objects
    // stays part of the measured operation as it is in the runs that build them anew.
    Message.ApplicationData().AMQPValue().SetValue(kText);
    // Emptied before each write so that it holds this message alone; the array object itself is
    // reused. Out gets the same treatment below. The order matters: the payload has to be complete
    // before the transfer takes it, and the transfer before the frame is written.
    Payload.SetSize(0);
    Message.WriteTo(Payload);
    Transfer.SetHandle(0);
    Transfer.SetDeliveryId(42);
    Transfer.SetDeliveryTag(kTag);
    Transfer.SetSettled(false);
    Transfer.SetPayload(Payload.Bytes());
    Frame.Header().SetChannel(1);
    Out.SetSize(0);
    Frame.WriteTo(Out);
    return Out.Size();
  }
};

void Zeq_Encode_Transfer(benchmark::State& aState) {
  TZeqTransferWriter writer;
  Measure(aState, [&] { benchmark::DoNotOptimize(writer.Write()); });
}

void Zeq_Decode_Transfer(benchmark::State& aState) {
  TzeqByteArray input(ZeqTransferBytes());
  TzeqAMQP1Frame frame;
  TzeqAMQP1Message message;
  Measure(aState, [&] {
    auto* transfer = ZeqReadFrame<TzeqAMQP1FrameTransfer>(input, frame);
    benchmark::DoNotOptimize(transfer->DeliveryId());
    message.Read(frame.RemainingSpan());
    const std::string& text = message.ApplicationData().AMQPValue().Value();
    if (text.size() != kText.size()) throw std::runtime_error("bad text");
    benchmark::DoNotOptimize(text);
  });
}

// Encodes aCommand (kept, refilled by aFill) into a kept output.
template <class T, class F>
void ZeqEncodeKept(benchmark::State& aState, std::uint16_t aChannel, F&& aFill) {
  // Declared before the frame, which keeps its address, and outside Measure, so neither object's
  // construction is counted.
  T command;
  TzeqAMQP1Frame frame;
  frame.Body().SetCommand(&command);
  TzeqAMQP1ByteArray out;
  Measure(aState, [&] {
    // The fill runs inside the measured operation: encoding here includes setting the values, not
    // just writing bytes.
    aFill(command);
    frame.Header().SetChannel(aChannel);
    out.SetSize(0);
    frame.WriteTo(out);
    benchmark::DoNotOptimize(out.Size());
  });
}

void Zeq_Encode_Open(benchmark::State& aState) {
  ZeqEncodeKept<TzeqAMQP1FrameOpen>(aState, 0, [](TzeqAMQP1FrameOpen& aOpen) {
    aOpen.SetContainerId(kContainerId);
    aOpen.SetHostname(kHostname);
    aOpen.SetChannelMax(255);
    aOpen.SetMaxFrameSize(2147483647u);
    aOpen.SetIdleTimeout(60000);
  });
}

void Zeq_Encode_Disposition(benchmark::State& aState) {
  // One state serves all iterations. It lives in this function, so it outlives the disposition
  // that ZeqEncodeKept builds and that only points to it.
  TzeqAMQP1FrameAccepted accepted;
  ZeqEncodeKept<TzeqAMQP1FrameDisposition>(aState, 1, [&](TzeqAMQP1FrameDisposition& aDisposition) {
    aDisposition.SetFreeState(false);  // the state is lent
    aDisposition.SetRole(true);
    aDisposition.SetFirst(kFirst);
    aDisposition.SetLast(kLast);
    aDisposition.SetSettled(true);
    aDisposition.SetState(&accepted);
  });
}

void Zeq_Decode_Open(benchmark::State& aState) {
  TzeqByteArray input(ZeqOpenBytes());
  TzeqAMQP1Frame frame;
  Measure(aState, [&] {
    // The pointer is fetched again after each read rather than kept, because it belongs to what
    // the frame has just decoded.
    auto* open = ZeqReadFrame<TzeqAMQP1FrameOpen>(input, frame);
    if (open->IdleTimeout() != 60000) throw std::runtime_error("bad open");
    benchmark::DoNotOptimize(open->ContainerId());
  });
}

void Zeq_Decode_Disposition(benchmark::State& aState) {
  TzeqByteArray input(ZeqDispositionBytes());
  TzeqAMQP1Frame frame;
  Measure(aState, [&] {
    auto* disposition = ZeqReadFrame<TzeqAMQP1FrameDisposition>(input, frame);
    // Checks the end of the range and that a state was decoded at all.
    if (disposition->Last() != kLast || !disposition->State()) throw std::runtime_error("bad disposition");
  });
}

// ---------------------------------------------------------------------------
// Qpid Proton's C codec

constexpr std::uint64_t kOpenCode = 0x10, kTransferCode = 0x14, kDispositionCode = 0x15, kAcceptedCode = 0x24;

// A frame written with pn_data_t: the 8-byte header, the performative and
// an optional payload, into a buffer kept between operations.
class TProtonFrameWriter {
 public:
  // The 16 is only the initial capacity of the pn_data_t. The 4096-byte buffer is never resized,
  // so the pointer from Data() stays the same for the writer's whole life.
  TProtonFrameWriter() : FData(pn_data(16)), FBuffer(4096) {}
  ~TProtonFrameWriter() { pn_data_free(FData); }
  // The destructor frees FData, so a copy would free it a second time.
  TProtonFrameWriter(const TProtonFrameWriter&) = delete;
  TProtonFrameWriter& operator=(const TProtonFrameWriter&) = delete;

  // Clears the previous frame's values and opens two levels: the described value, then, after its
  // descriptor, the list. The caller gets the cursor inside the list and puts the fields in their
  // order on the wire; End closes both levels.
  pn_data_t* Begin(std::uint64_t aCode) {
    pn_data_clear(FData);
    pn_data_put_described(FData);
    pn_data_enter(FData);
    pn_data_put_ulong(FData, aCode);
    pn_data_put_list(FData);
    pn_data_enter(FData);
    return FData;
  }
  // Ends the list and the described value and encodes the frame; returns its size.
  std::size_t End(std::uint16_t aChannel, const char* aPayload = nullptr, std::size_t aPayloadSize = 0) {
    pn_data_exit(FData);
    pn_data_exit(FData);
    // Encoded 8 bytes into the buffer: the header comes first but holds the total size, which is
    // known only once the body and payload are in place. A negative result, as when the body does
    // not fit, becomes an exception.
    const ssize_t body = pn_data_encode(FData, FBuffer.data() + 8, FBuffer.size() - 8);
    if (body < 0) throw std::runtime_error("pn_data_encode failed");
    std::size_t size = 8 + static_cast<std::size_t>(body);
    if (aPayloadSize) {
      std::memcpy(FBuffer.data() + size, aPayload, aPayloadSize);
      size += aPayloadSize;
    }
    const auto u32 = static_cast<std::uint32_t>(size);
    // The size is in network byte order and includes the header itself: 300 bytes give 0, 0, 1,
    // 44. The 2 is the data offset in 4-byte words, so the body starts at byte 8; the 0 after it
    // is the frame type for AMQP. Channel 1 gives 0, 1.
    const unsigned char header[8] = {static_cast<unsigned char>(u32 >> 24),
                                     static_cast<unsigned char>(u32 >> 16),
                                     static_cast<unsigned char>(u32 >> 8),
                                     static_cast<unsigned char>(u32),
                                     2,
                                     0,
                                     static_cast<unsigned char>(aChannel >> 8),
                                     static_cast<unsigned char>(aChannel)};
    std::memcpy(FBuffer.data(), header, 8);
    return size;
  }
  const char* Data() const { return FBuffer.data(); }

 private:
  pn_data_t* FData;
  std::vector<char> FBuffer;
};

// A message with a text body, encoded with a pn_message_t kept between operations.
class TProtonMessage {
 public:
  TProtonMessage() : FMessage(pn_message()), FBuffer(1024) {}
  ~TProtonMessage() { pn_message_free(FMessage); }
  TProtonMessage(const TProtonMessage&) = delete;
  TProtonMessage& operator=(const TProtonMessage&) = delete;

  std::size_t Encode(const std::string& aText) {
    pn_message_clear(FMessage);
    pn_data_put_string(pn_message_body(FMessage), pn_bytes(aText.size(), aText.data()));
    // Goes in as the room in the buffer and comes back as the number of bytes written. A message
    // that does not fit is reported as an error, not cut short.
    std::size_t size = FBuffer.size();
    if (pn_message_encode(FMessage, FBuffer.data(), &size) != 0)
      throw std::runtime_error("pn_message_encode failed");
    return size;
  }
  std::string Decode(const char* aBytes, std::size_t aSize) {
    pn_message_clear(FMessage);
    if (pn_message_decode(FMessage, aBytes, aSize) != 0) throw std::runtime_error("pn_message_decode failed");
    pn_data_t* body = pn_message_body(FMessage);
    // After a rewind the cursor stands before the first value, so pn_data_next is needed to reach
    // the body before its type can be asked.
    pn_data_rewind(body);
    if (!pn_data_next(body) || pn_data_type(body) != PN_STRING) throw std::runtime_error("no text body");
    const pn_bytes_t text = pn_data_get_string(body);
    // The bytes are only a view of memory held by the message, which the next clear gives up;
    // hence the copy.
    return std::string(text.start, text.size);
  }
  const char* Data() const { return FBuffer.data(); }

 private:
  pn_message_t* FMessage;
  std::vector<char> FBuffer;
};

struct TProtonTransferWriter {
  TProtonFrameWriter Frame;
  TProtonMessage Message;

  std::size_t Write() {
    // The message comes first, because End copies its bytes behind the performative and needs
    // their count.
    const std::size_t payload = Message.Encode(kText);
    pn_data_t* d = Frame.Begin(kTransferCode);
    // The fields are told apart by position alone: handle (0), delivery-id (1), delivery-tag (2),
    // message-format (3), settled (4). Proton_Decode_Transfer picks out 1 and 2 by these indexes.
    pn_data_put_uint(d, 0);
    pn_data_put_uint(d, 42);
    pn_data_put_binary(d, pn_bytes(kTag.size(), reinterpret_cast<const char*>(kTag.data())));
    pn_data_put_uint(d, 0);
    pn_data_put_bool(d, false);
    return Frame.End(1, Message.Data(), payload);
  }
};

std::size_t ProtonWriteOpen(TProtonFrameWriter& aWriter) {
  pn_data_t* d = aWriter.Begin(kOpenCode);
  pn_data_put_string(d, pn_bytes(kContainerId.size(), kContainerId.data()));
  pn_data_put_string(d, pn_bytes(kHostname.size(), kHostname.data()));
  // On the wire max-frame-size comes before channel-max. The idle time-out lands at index 4, where
  // Proton_Decode_Open looks for it.
  pn_data_put_uint(d, 2147483647u);
  pn_data_put_ushort(d, 255);
  pn_data_put_uint(d, 60000);
  return aWriter.End(0);
}

std::size_t ProtonWriteDisposition(TProtonFrameWriter& aWriter) {
  pn_data_t* d = aWriter.Begin(kDispositionCode);
  pn_data_put_bool(d, true);
  pn_data_put_uint(d, kFirst);
  pn_data_put_uint(d, kLast);
  pn_data_put_bool(d, true);
  // The state, at index 4, is a described value nested in the list: the accepted code, then an
  // empty list. That list is never entered, so the single exit below leaves the described value
  // and puts the cursor back among the disposition's fields, as End expects.
  pn_data_put_described(d);
  pn_data_enter(d);
  pn_data_put_ulong(d, kAcceptedCode);
  pn_data_put_list(d);
  pn_data_exit(d);
  return aWriter.End(1);
}

void Proton_Encode_Transfer(benchmark::State& aState) {
  TProtonTransferWriter writer;
  Measure(aState, [&] { benchmark::DoNotOptimize(writer.Write()); });
}
void Proton_Encode_Open(benchmark::State& aState) {
  TProtonFrameWriter writer;
  Measure(aState, [&] { benchmark::DoNotOptimize(ProtonWriteOpen(writer)); });
}
void Proton_Encode_Disposition(benchmark::State& aState) {
  TProtonFrameWriter writer;
  Measure(aState, [&] { benchmark::DoNotOptimize(ProtonWriteDisposition(writer)); });
}

// Reads a frame's performative with a pn_data_t kept between operations:
// the fields of its list are visited one by one (aField gets the index).
class TProtonFrameReader {
 public:
  TProtonFrameReader() : FData(pn_data(16)) {}
  ~TProtonFrameReader() { pn_data_free(FData); }
  TProtonFrameReader(const TProtonFrameReader&) = delete;
  TProtonFrameReader& operator=(const TProtonFrameReader&) = delete;

  // Returns the bytes after the performative (the payload's offset).
  template <class F>
  std::size_t Read(const std::vector<char>& aFrame, std::uint64_t aCode, F&& aField) {
    // Byte 4 of the header counts 4-byte words: 2 gives an offset of 8. The cast keeps a value
    // above 127 from turning negative where char is signed.
    const std::size_t doff = 4 * static_cast<unsigned char>(aFrame[4]);
    pn_data_clear(FData);
    // Decodes a single value and returns the bytes it took, so a payload behind the performative
    // is left untouched.
    const ssize_t used = pn_data_decode(FData, aFrame.data() + doff, aFrame.size() - doff);
    if (used < 0) throw std::runtime_error("pn_data_decode failed");
    pn_data_rewind(FData);
    if (!pn_data_next(FData) || !pn_data_is_described(FData)) throw std::runtime_error("not described");
    // Inside the described value the first step reaches the descriptor and the second the list;
    // entering that list brings the fields within reach.
    pn_data_enter(FData);
    pn_data_next(FData);
    if (pn_data_get_ulong(FData) != aCode) throw std::runtime_error("unexpected performative");
    pn_data_next(FData);
    pn_data_enter(FData);
    // The loop ends after the last field present, so fields omitted at the end are simply not
    // visited. aField must leave the cursor on the level where it found it: one that enters a
    // nested value has to exit it again.
    for (int i = 0; pn_data_next(FData); ++i) aField(FData, i);
    // With an offset of 8 and 30 bytes used, the payload would start at byte 38; without a payload
    // this is the size of the frame.
    return doff + static_cast<std::size_t>(used);
  }

 private:
  pn_data_t* FData;
};

std::vector<char> Copy(const char* aData, std::size_t aSize) {
  return std::vector<char>(aData, aData + aSize);
}

void Proton_Decode_Transfer(benchmark::State& aState) {
  TProtonTransferWriter writer;
  const std::size_t size = writer.Write();
  const std::vector<char> input = Copy(writer.Frame.Data(), size);
  TProtonFrameReader reader;
  TProtonMessage message;
  Measure(aState, [&] {
    std::uint32_t deliveryId = 0;
    // A view into the reader's data, not a copy; it is used before the next read replaces that
    // data.
    pn_bytes_t tag{0, nullptr};
    const std::size_t payload = reader.Read(input, kTransferCode, [&](pn_data_t* d, int i) {
      if (i == 1) deliveryId = pn_data_get_uint(d);
      if (i == 2) tag = pn_data_get_binary(d);
    });
    benchmark::DoNotOptimize(deliveryId);
    benchmark::DoNotOptimize(tag);
    // Everything from the payload's offset to the end of the frame is the message.
    std::string text = message.Decode(input.data() + payload, input.size() - payload);
    if (text.size() != kText.size()) throw std::runtime_error("bad text");
    benchmark::DoNotOptimize(text);
  });
}

void Proton_Decode_Open(benchmark::State& aState) {
  TProtonFrameWriter writer;
  // The two arguments may be evaluated in either order. That does no harm: Data() gives the same
  // pointer before and after the write, and Copy reads the bytes only once both are done.
  const std::vector<char> input = Copy(writer.Data(), ProtonWriteOpen(writer));
  TProtonFrameReader reader;
  Measure(aState, [&] {
    // A new string for each operation, so any allocation for the container-id is counted.
    std::string containerId;
    std::uint32_t idle = 0;
    reader.Read(input, kOpenCode, [&](pn_data_t* d, int i) {
      if (i == 0) {
        const pn_bytes_t s = pn_data_get_string(d);
        containerId.assign(s.start, s.size);
      }
      if (i == 4) idle = pn_data_get_uint(d);
    });
    if (idle != 60000) throw std::runtime_error("bad open");
    benchmark::DoNotOptimize(containerId);
  });
}

void Proton_Decode_Disposition(benchmark::State& aState) {
  TProtonFrameWriter writer;
  const std::vector<char> input = Copy(writer.Data(), ProtonWriteDisposition(writer));
  TProtonFrameReader reader;
  Measure(aState, [&] {
    std::uint32_t last = 0;
    bool accepted = false;
    reader.Read(input, kDispositionCode, [&](pn_data_t* d, int i) {
      if (i == 2) last = pn_data_get_uint(d);
      if (i == 4 && pn_data_is_described(d)) {
        // Steps into the state to read its descriptor. Without the exit at the end, the reader's
        // loop would go on inside the state instead of with the disposition's fields.
        pn_data_enter(d);
        pn_data_next(d);
        accepted = pn_data_get_ulong(d) == kAcceptedCode;
        pn_data_exit(d);
      }
    });
    if (last != kLast || !accepted) throw std::runtime_error("bad disposition");
  });
}

}  // namespace

// Registered in groups of three for each frame and direction, so the kept, per-operation and
// Proton results stand next to each other in the output.
BENCHMARK(Zeq_Encode_Transfer);
BENCHMARK(Zeq_Encode_Transfer_PerOp);
BENCHMARK(Proton_Encode_Transfer);
BENCHMARK(Zeq_Decode_Transfer);
BENCHMARK(Zeq_Decode_Transfer_PerOp);
BENCHMARK(Proton_Decode_Transfer);
BENCHMARK(Zeq_Encode_Open);
BENCHMARK(Zeq_Encode_Open_PerOp);
BENCHMARK(Proton_Encode_Open);
BENCHMARK(Zeq_Decode_Open);
BENCHMARK(Zeq_Decode_Open_PerOp);
BENCHMARK(Proton_Decode_Open);
BENCHMARK(Zeq_Encode_Disposition);
BENCHMARK(Zeq_Encode_Disposition_PerOp);
BENCHMARK(Proton_Encode_Disposition);
BENCHMARK(Zeq_Decode_Disposition);
BENCHMARK(Zeq_Decode_Disposition_PerOp);
BENCHMARK(Proton_Decode_Disposition);

// Supplies main, which reads the benchmark flags and runs what was registered above.
BENCHMARK_MAIN();
