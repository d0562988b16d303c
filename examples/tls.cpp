// tls: connects with TLS, verifies the broker's certificate against a CA file, and sends one
// message and takes it back.
//
//   example_tls ADDRESS
//
// AMQP1_HOST (localhost) must be a name the broker's certificate is made out to: the host name
// is checked as well as the chain. AMQP1_PORT (5671), AMQP1_CA_FILE: the CA (PEM) that signed
// the broker's certificate; empty: the system's trusted roots. AMQP1_USER and AMQP1_PASSWORD as
// in example_send.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string>

#include "zeqAMQP1_FrameText.h"      // MessageBodyText
#include "zeqWebSocket_Protocols.h"  // TzeqWebSocketClient and TzeqWSPClient_AMQP1

using namespace zeq;

namespace {

std::string Env(const char* aName, const std::string& aDefault) {
  const char* value = std::getenv(aName);
  return value && *value ? value : aDefault;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: example_tls ADDRESS\n";
    return 2;
  }
  const std::string address = argv[1];

  // State used by the handlers comes first, so that it outlives the components.
  std::mutex lock;
  std::condition_variable changed;
  bool opened = false;
  std::string failure, received;

  TzeqWebSocketClient client;
  TzeqWSPClient_AMQP1 amqp;
  client.SetNotifyEvents(neNoSync);
  client.Specifications().SetRFC6455(false);
  client.SetHost(Env("AMQP1_HOST", "localhost"));
  client.SetPort(std::stoi(Env("AMQP1_PORT", "5671")));

  // TLS: the chain is checked against RootCertFile (or the system's roots when it is empty) and
  // the host name against the certificate, which is also sent as SNI. VerifyCertificate is on
  // by default; it is set here to show where it is switched.
  client.SetTLS(true);
  client.TLSOptions().SetVerifyCertificate(true);
  client.TLSOptions().SetRootCertFile(Env("AMQP1_CA_FILE", ""));
  // A client certificate, when the broker asks for one:
  //   client.TLSOptions().SetCertFile("client.pem"); client.TLSOptions().SetKeyFile("client.key");

  amqp.SetClient(&client);
  TzeqAMQP1Authentication& auth = amqp.AMQPOptions().Authentication();
  if (const std::string user = Env("AMQP1_USER", ""); !user.empty()) {
    auth.SetAuthType(amqp1authSASLPlain);
    auth.SetUsername(user);
    auth.SetPassword(Env("AMQP1_PASSWORD", ""));
  } else {
    auth.SetAuthType(amqp1authSASLAnonymous);
  }

  amqp.OnAMQPConnect = [&](TzeqComponent_Base*, TzeqAMQP1FrameOpen*) {
    std::lock_guard<std::mutex> guard(lock);
    opened = true;
    changed.notify_all();
  };
  // A certificate that does not verify ends the connection here, with the reason.
  client.OnException = [&](TzeqWSConnection*, const std::exception& E) {
    std::lock_guard<std::mutex> guard(lock);
    if (failure.empty()) failure = E.what();
    changed.notify_all();
  };
  amqp.OnAMQPMessage = [&](TzeqComponent_Base*, TzeqAMQP1Session*, TzeqAMQP1ReceiverLink*,
                           TzeqAMQP1Message* aMessage, TzeqAMQP1MessageDeliveryState&) {
    std::lock_guard<std::mutex> guard(lock);
    received = MessageBodyText(*aMessage);
    changed.notify_all();
  };

  client.SetActive(true);  // TCP, the TLS handshake, then AMQP
  {
    std::unique_lock<std::mutex> guard(lock);
    changed.wait_for(guard, std::chrono::seconds(10), [&] { return opened || !failure.empty(); });
    if (!opened) {
      std::cerr << "example_tls: no connection: " << (failure.empty() ? "no answer" : failure) << "\n";
      client.SetActive(false);
      return 1;
    }
  }
  std::cout << "connected with TLS to " << client.Host() << ":" << client.Port()
            << ", certificate verified\n";

  int status = 0;
  try {
    TzeqAMQP1MethodOptions_SessionOpen sessionOptions;
    sessionOptions.SetAwait(true);
    if (!amqp.CreateSession("session", &sessionOptions)) throw std::runtime_error("the session was refused");
    TzeqAMQP1MethodOptions_CreateSenderLink senderOptions;
    senderOptions.SetAwait(true);
    senderOptions.SetSndSettleMode(amqp1ssmUnsettled);
    if (!amqp.CreateSenderLink("session", "sender", address, &senderOptions))
      throw std::runtime_error("the sender link was refused");
    TzeqAMQP1MethodOptions_CreateReceiverLink receiverOptions;
    receiverOptions.SetAwait(true);
    receiverOptions.SetReadMode(amqp1srmManual);
    if (!amqp.CreateReceiverLink("session", "receiver", address, &receiverOptions))
      throw std::runtime_error("the receiver link was refused");

    TzeqAMQP1MethodOptions_SendMessage sendOptions;
    sendOptions.SetAwait(true);
    sendOptions.SetMethod(amqp1amSendMessageAck);
    amqp.SendMessage("session", "sender", "over TLS", "message-1", &sendOptions);
    if (!amqp.GetMessage("session", "receiver", 10000))
      throw std::runtime_error("the message did not come back");
    // GetMessage returns once the message arrived; OnAMQPMessage may still be running.
    std::unique_lock<std::mutex> guard(lock);
    if (!changed.wait_for(guard, std::chrono::seconds(10), [&] { return !received.empty(); }))
      throw std::runtime_error("the message was not handed to OnAMQPMessage");
    std::cout << "sent and received: " << received << "\n";
  } catch (const std::exception& e) {
    std::cerr << "example_tls: " << e.what() << "\n";
    status = 1;
  }
  amqp.Close();
  client.SetActive(false);
  return status;
}
