// Fuzz target: the AMQP 1.0 type codec on arbitrary bytes. Values are read
// one after the other as the list readers of the composites read fields: a
// format code, then the value rendered as text (maps, lists, arrays and
// described values recursively). A map that decodes is written back with
// WriteMap. Decoding errors are zeq::Exception; anything else (a crash, a
// sanitizer report, another exception) is a finding.
#include <cstddef>
#include <cstdint>

#include "zeqAMQP1_Classes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize) {
  zeq::TzeqAMQP1ByteArray bytes(aData, aSize);
  while (bytes.HasData()) {
    try {
      const std::uint8_t code = zeq::ReadFormatCode(bytes);
      const std::string text = bytes.ReadObject(code);
      if ((code == 0xc1 || code == 0xd1) && !text.empty()) {
        zeq::TzeqAMQP1ByteArray out;
        out.WriteMap(text, true, false);
        zeq::TzeqAMQP1ByteArray back(out.Bytes());
        (void)back.ReadObject(zeq::ReadFormatCode(back));
      }
    } catch (const zeq::Exception&) {
      return 0;  // the reader stops at the first error, as the composites do
    }
  }
  return 0;
}
