// send: sends text messages to an address and waits until the broker has accepted each one.
//
//   example_send ADDRESS [TEXT ...]
//
// The broker is taken from the environment: AMQP1_HOST (localhost), AMQP1_PORT (5672),
// AMQP1_USER and AMQP1_PASSWORD (SASL PLAIN; without AMQP1_USER, SASL ANONYMOUS).
// Each TEXT becomes one message; without any, "Hello World!" is sent.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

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
    std::cerr << "usage: example_send ADDRESS [TEXT ...]\n";
    return 2;
  }
  const std::string address = argv[1];
  std::vector<std::string> texts(argv + 2, argv + argc);
  if (texts.empty()) texts.push_back("Hello World!");

  // State the handlers use comes first, so that it outlives the components.
  std::mutex lock;
  std::condition_variable changed;
  bool opened = false, ended = false;
  std::string failure;

  // Two components: the transport (one TCP connection) and the AMQP 1.0 protocol on top of it.
  TzeqWebSocketClient client;
  TzeqWSPClient_AMQP1 amqp;
  client.SetNotifyEvents(neNoSync);           // events run on the library's threads, no GUI loop
  client.Specifications().SetRFC6455(false);  // plain AMQP over TCP, no WebSocket framing
  client.SetHost(Env("AMQP1_HOST", "localhost"));
  client.SetPort(std::stoi(Env("AMQP1_PORT", "5672")));
  amqp.SetClient(&client);

  TzeqAMQP1Authentication& auth = amqp.AMQPOptions().Authentication();
  if (const std::string user = Env("AMQP1_USER", ""); !user.empty()) {
    auth.SetAuthType(amqp1authSASLPlain);
    auth.SetUsername(user);
    auth.SetPassword(Env("AMQP1_PASSWORD", ""));
  } else {
    auth.SetAuthType(amqp1authSASLAnonymous);
  }

  // The broker's open arrives on the transport's read thread: hand it to this thread.
  amqp.OnAMQPConnect = [&](TzeqComponent_Base*, TzeqAMQP1FrameOpen*) {
    std::lock_guard<std::mutex> guard(lock);
    opened = true;
    changed.notify_all();
  };
  amqp.OnAMQPDisconnect = [&](TzeqComponent_Base*, int) {
    std::lock_guard<std::mutex> guard(lock);
    ended = true;
    changed.notify_all();
  };
  client.OnException = [&](TzeqWSConnection*, const std::exception& E) {
    std::lock_guard<std::mutex> guard(lock);
    if (failure.empty()) failure = E.what();
    changed.notify_all();
  };

  client.SetActive(true);  // connects (TCP, then the AMQP and SASL headers, then the open)
  {
    std::unique_lock<std::mutex> guard(lock);
    changed.wait_for(guard, std::chrono::seconds(10), [&] { return opened || ended || !failure.empty(); });
    if (!opened) {
      std::cerr << "example_send: no connection: " << (failure.empty() ? "no answer" : failure) << "\n";
      client.SetActive(false);
      return 1;
    }
  }

  int status = 0;
  try {
    // Requests with Await set wait for the broker's answer (and throw when it refuses).
    TzeqAMQP1MethodOptions_SessionOpen sessionOptions;
    sessionOptions.SetAwait(true);
    if (!amqp.CreateSession("session", &sessionOptions)) throw std::runtime_error("the session was refused");

    TzeqAMQP1MethodOptions_CreateSenderLink linkOptions;
    linkOptions.SetAwait(true);
    linkOptions.SetSndSettleMode(amqp1ssmUnsettled);  // the broker settles each message with an outcome
    if (!amqp.CreateSenderLink("session", "sender", address, &linkOptions))
      throw std::runtime_error("the sender link to " + address + " was refused");

    for (std::size_t i = 0; i < texts.size(); ++i) {
      // Waiting for amqp1amSendMessageAck returns once the broker accepted the message and
      // throws when it rejected or released it.
      TzeqAMQP1MethodOptions_SendMessage sendOptions;
      sendOptions.SetAwait(true);
      sendOptions.SetMethod(amqp1amSendMessageAck);
      const std::string id = "message-" + std::to_string(i + 1);
      amqp.SendMessage("session", "sender", texts[i], id, &sendOptions);
      std::cout << "sent and accepted: " << id << " \"" << texts[i] << "\"\n";
    }
  } catch (const std::exception& e) {
    std::cerr << "example_send: " << e.what() << "\n";
    status = 1;
  }

  // Close waits for the broker's close (2 s by default); then the transport goes.
  amqp.Close();
  client.SetActive(false);
  return status;
}
