// The published protocol components of the pack.
#pragma once

#include "zeqWebSocket_Protocol_AMQP1_Client.h"

namespace zeq {

// The AMQP 1.0 protocol component an application places next to a
// TzeqWebSocketClient (bound through SetClient).
class TzeqWSPClient_AMQP1 : public TzeqWSProtocol_AMQP1_Client {
 public:
  explicit TzeqWSPClient_AMQP1(TzeqComponent_Base* aOwner = nullptr) : TzeqWSProtocol_AMQP1_Client(aOwner) {}
  ~TzeqWSPClient_AMQP1() override { Shutdown(); }
};

}  // namespace zeq
