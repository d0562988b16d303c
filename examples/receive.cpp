// receive: takes messages from an address one at a time and prints their text.
//
//   example_receive ADDRESS [COUNT [SECONDS]]
//
// Asks the broker for COUNT messages (1), one after the other, and prints each body on standard
// output; every message printed is accepted. Exits with status 1 when one does not come within
// SECONDS (10). The broker is taken from the environment as in example_send: AMQP1_HOST,
// AMQP1_PORT, AMQP1_USER, AMQP1_PASSWORD.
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
    std::cerr << "usage: example_receive ADDRESS [COUNT [SECONDS]]\n";
    return 2;
  }
  const std::string address = argv[1];
  const int count = argc > 2 ? std::stoi(argv[2]) : 1;
  const int seconds = argc > 3 ? std::stoi(argv[3]) : 10;

  // State the handlers use comes first, so that it outlives the components.
  std::mutex lock;
  std::condition_variable changed;
  bool opened = false;
  int received = 0;

  TzeqWebSocketClient client;
  TzeqWSPClient_AMQP1 amqp;
  client.SetNotifyEvents(neNoSync);
  client.Specifications().SetRFC6455(false);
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

  amqp.OnAMQPConnect = [&](TzeqComponent_Base*, TzeqAMQP1FrameOpen*) {
    std::lock_guard<std::mutex> guard(lock);
    opened = true;
    changed.notify_all();
  };
  // Every received message passes here, on the session's reader thread. The outcome the
  // handler leaves in aState (accepted unless changed) settles the message; the message
  // object lives only during the call.
  amqp.OnAMQPMessage = [&](TzeqComponent_Base*, TzeqAMQP1Session*, TzeqAMQP1ReceiverLink*,
                           TzeqAMQP1Message* aMessage, TzeqAMQP1MessageDeliveryState& aState) {
    std::lock_guard<std::mutex> guard(lock);
    std::cout << MessageBodyText(*aMessage) << std::endl;
    aState.SetState(amqp1mdtsAccepted);
    ++received;
    changed.notify_all();
  };

  client.SetActive(true);
  {
    std::unique_lock<std::mutex> guard(lock);
    if (!changed.wait_for(guard, std::chrono::seconds(10), [&] { return opened; })) {
      std::cerr << "example_receive: no connection to the broker\n";
      client.SetActive(false);
      return 1;
    }
  }

  int status = 0;
  try {
    TzeqAMQP1MethodOptions_SessionOpen sessionOptions;
    sessionOptions.SetAwait(true);
    if (!amqp.CreateSession("session", &sessionOptions)) throw std::runtime_error("the session was refused");

    // A Manual link asks for a message only when GetMessage is called; an Auto link (the
    // default) keeps credit granted and hands every message to OnAMQPMessage as it comes.
    TzeqAMQP1MethodOptions_CreateReceiverLink linkOptions;
    linkOptions.SetAwait(true);
    linkOptions.SetReadMode(amqp1srmManual);
    if (!amqp.CreateReceiverLink("session", "receiver", address, &linkOptions))
      throw std::runtime_error("the receiver link from " + address + " was refused");

    for (int i = 0; i < count; ++i) {
      // Asks for one message and returns once OnAMQPMessage has handled it and its outcome is
      // settled; false when none came in time.
      const bool arrived = amqp.GetMessage("session", "receiver", seconds * 1000);
      std::lock_guard<std::mutex> guard(lock);
      if (!arrived) {
        std::cerr << "example_receive: " << received << " of " << count << " messages received\n";
        status = 1;
        break;
      }
    }
  } catch (const std::exception& e) {
    std::cerr << "example_receive: " << e.what() << "\n";
    status = 1;
  }

  // The close settles every message handed to OnAMQPMessage before it is written.
  amqp.Close();
  client.SetActive(false);
  return status;
}
