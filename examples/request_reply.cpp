// request_reply: a request carries the address its answer should go to (reply-to); the service
// answers there, with the request's message-id as the answer's correlation-id.
//
//   example_request_reply SERVICE-ADDRESS [TEXT]
//
// Both halves run in this one program, each on its own connection, one after the other:
//   1. the requester opens a receiver link on its own reply address, then sends TEXT ("ping")
//      to SERVICE-ADDRESS with reply-to = that reply address and message-id "request-1";
//   2. the service takes the request from SERVICE-ADDRESS and sends the text upper-cased to the
//      request's reply-to, with correlation-id = the request's message-id;
//   3. the requester takes the answer and checks that it belongs to its request.
// In a real system the service is a program of its own. The broker is taken from the
// environment as in example_send: AMQP1_HOST, AMQP1_PORT, AMQP1_USER, AMQP1_PASSWORD.
#include <unistd.h>

#include <cctype>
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

// What a received message said, copied out of the message handler (the message object lives
// only during the call).
struct TReceived {
  std::string Text, MessageId, ReplyTo, CorrelationId;
};

// One connection to the broker with one session, and the last message its receiver links got.
class TConnection {
 public:
  TConnection() {
    FClient.SetNotifyEvents(neNoSync);
    FClient.Specifications().SetRFC6455(false);
    FClient.SetHost(Env("AMQP1_HOST", "localhost"));
    FClient.SetPort(std::stoi(Env("AMQP1_PORT", "5672")));
    FAMQP.SetClient(&FClient);
    TzeqAMQP1Authentication& auth = FAMQP.AMQPOptions().Authentication();
    if (const std::string user = Env("AMQP1_USER", ""); !user.empty()) {
      auth.SetAuthType(amqp1authSASLPlain);
      auth.SetUsername(user);
      auth.SetPassword(Env("AMQP1_PASSWORD", ""));
    } else {
      auth.SetAuthType(amqp1authSASLAnonymous);
    }
    FAMQP.OnAMQPConnect = [this](TzeqComponent_Base*, TzeqAMQP1FrameOpen*) {
      std::lock_guard<std::mutex> guard(FLock);
      FOpened = true;
      FChanged.notify_all();
    };
    FAMQP.OnAMQPMessage = [this](TzeqComponent_Base*, TzeqAMQP1Session*, TzeqAMQP1ReceiverLink*,
                                 TzeqAMQP1Message* aMessage, TzeqAMQP1MessageDeliveryState&) {
      std::lock_guard<std::mutex> guard(FLock);
      FLast.Text = MessageBodyText(*aMessage);
      // The properties section is optional: read it only when the message carries one.
      FLast.MessageId = aMessage->HasProperties() ? aMessage->Properties().MessageId() : "";
      FLast.ReplyTo = aMessage->HasProperties() ? aMessage->Properties().ReplyTo() : "";
      FLast.CorrelationId = aMessage->HasProperties() ? aMessage->Properties().CorrelationId() : "";
      ++FReceived;
      FChanged.notify_all();
    };
  }
  ~TConnection() {
    FAMQP.Close();
    FClient.SetActive(false);
  }

  // Connects and opens the session "session".
  void Open() {
    FClient.SetActive(true);
    {
      std::unique_lock<std::mutex> guard(FLock);
      if (!FChanged.wait_for(guard, std::chrono::seconds(10), [&] { return FOpened; }))
        throw std::runtime_error("no connection to the broker");
    }
    TzeqAMQP1MethodOptions_SessionOpen options;
    options.SetAwait(true);
    if (!FAMQP.CreateSession("session", &options)) throw std::runtime_error("the session was refused");
  }

  // A sender link named aName to aAddress; the broker answers every message with an outcome.
  void AddSender(const std::string& aName, const std::string& aAddress) {
    TzeqAMQP1MethodOptions_CreateSenderLink options;
    options.SetAwait(true);
    options.SetSndSettleMode(amqp1ssmUnsettled);
    if (!FAMQP.CreateSenderLink("session", aName, aAddress, &options))
      throw std::runtime_error("the sender link to " + aAddress + " was refused");
  }

  // A receiver link named aName from aAddress that asks for one message per Receive.
  void AddReceiver(const std::string& aName, const std::string& aAddress) {
    TzeqAMQP1MethodOptions_CreateReceiverLink options;
    options.SetAwait(true);
    options.SetReadMode(amqp1srmManual);
    if (!FAMQP.CreateReceiverLink("session", aName, aAddress, &options))
      throw std::runtime_error("the receiver link from " + aAddress + " was refused");
  }

  // Sends aMessage on the sender link aLink and waits until the broker accepted it.
  void Send(const std::string& aLink, TzeqAMQP1Message& aMessage) {
    TzeqAMQP1MethodOptions_SendMessage options;
    options.SetAwait(true);
    options.SetMethod(amqp1amSendMessageAck);
    FAMQP.SendMessage("session", aLink, &aMessage, &options);
  }

  // One message from the receiver link aLink (accepted), within 10 s. GetMessage returns once
  // OnAMQPMessage (on the session's reader thread) has handled the message.
  TReceived Receive(const std::string& aLink) {
    if (!FAMQP.GetMessage("session", aLink, 10000))
      throw std::runtime_error("no message on " + aLink + " in 10 s");
    std::lock_guard<std::mutex> guard(FLock);
    return FLast;
  }

 private:
  // Members go in reverse order: the protocol component (whose handlers use the state above
  // it) first, then the transport it is bound to.
  std::mutex FLock;
  std::condition_variable FChanged;
  bool FOpened = false;
  int FReceived = 0;  // messages OnAMQPMessage has seen
  TReceived FLast;
  TzeqWebSocketClient FClient;
  TzeqWSPClient_AMQP1 FAMQP;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: example_request_reply SERVICE-ADDRESS [TEXT]\n";
    return 2;
  }
  const std::string service = argv[1];
  const std::string text = argc > 2 ? argv[2] : "ping";
  // A reply address of this requester alone.
  const std::string replyAddress = service + "-replies-" + std::to_string(getpid());

  try {
    // 1. The requester: its reply link first, so that the answer has somewhere to go.
    TConnection requester;
    requester.Open();
    requester.AddReceiver("replies", replyAddress);
    requester.AddSender("requests", service);
    TzeqAMQP1Message request(text);                  // a text body (amqp-value)
    request.SetMessageId("request-1");               // the local name the send's outcome is reported under
    request.Properties().SetMessageId("request-1");  // the message-id the service sees
    request.Properties().SetReplyTo(replyAddress);
    requester.Send("requests", request);
    std::cout << "requester: sent \"" << text << "\" with reply-to " << replyAddress << "\n";

    // 2. The service: takes the request and answers to its reply-to.
    {
      TConnection server;
      server.Open();
      server.AddReceiver("requests", service);
      const TReceived got = server.Receive("requests");
      if (got.ReplyTo.empty()) throw std::runtime_error("the request carries no reply-to");
      std::string answer = got.Text;
      for (char& c : answer) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      server.AddSender("replies", got.ReplyTo);
      TzeqAMQP1Message reply(answer);
      reply.SetMessageId("reply-1");
      reply.Properties().SetCorrelationId(got.MessageId);
      server.Send("replies", reply);
      std::cout << "service: answered \"" << got.Text << "\" (" << got.MessageId << ") with \"" << answer
                << "\"\n";
    }

    // 3. The requester takes the answer that belongs to its request.
    const TReceived reply = requester.Receive("replies");
    if (reply.CorrelationId != "request-1")
      throw std::runtime_error("an answer to another request: correlation-id " + reply.CorrelationId);
    std::cout << "requester: got \"" << reply.Text << "\" for request-1\n";
  } catch (const std::exception& e) {
    std::cerr << "example_request_reply: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
