// Fuzz target: a connected client engine (TzeqAMQP1_Client) fed arbitrary
// bytes as if the peer had sent them. The first input byte sets the test-up:
// bits 0-5 the size of the chunks handed to Read (1 to 64 bytes, so frames
// and protocol headers arrive split and several to a chunk), bits 6-7 the
// authentication type (PLAIN, none, ANONYMOUS, EXTERNAL). The rest is the
// peer's byte stream.
//
// The engine must never crash or hang, Read must never raise: every failure
// is reported through OnAMQPException, after which the transport would drop
// the connection, so no further bytes are fed. A connection that reached the
// opened state is closed by the client before it is disconnected.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "zeqAMQP1_Client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize) {
  if (aSize == 0) return 0;
  const std::size_t chunk = (aData[0] & 0x3f) + 1u;
  static constexpr zeq::TzeqAMQP1AuthenticationType kAuth[] = {
      zeq::amqp1authSASLPlain, zeq::amqp1authNone, zeq::amqp1authSASLAnonymous, zeq::amqp1authSASLExternal};

  zeq::TzeqAMQP1_Client client;
  client.AMQPOptions().Authentication().SetAuthType(kAuth[aData[0] >> 6]);
  client.AMQPOptions().Authentication().SetPassword("secret");
  client.AMQPOptions().SetIdleTimeout(0);  // no supervision timer: the input alone drives the engine
  client.AMQPOptions().SetMaxFrameSize(65536);
  bool failed = false;
  std::size_t written = 0;
  client.OnAMQPWriteBytes = [&written](zeq::TzeqAMQP1*, const zeq::TBytes& aBytes) {
    written += aBytes.size();
  };
  client.OnAMQPException = [&failed](zeq::TzeqAMQP1*, const zeq::Exception&) { failed = true; };
  client.Connect();

  for (std::size_t pos = 1; pos < aSize && !failed; pos += chunk) {
    const std::size_t n = std::min(chunk, aSize - pos);
    client.Read(zeq::TBytes(aData + pos, aData + pos + n));
  }
  if (!failed && client.ConnectionState() == zeq::amqp1csOpened) {
    try {
      client.Close();
    } catch (const zeq::Exception&) {
    }
  }
  client.Disconnect();
  return 0;
}
