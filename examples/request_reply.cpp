// request_reply: a request carries the address its answer should go to (reply-to); the service
// answers there, with the request's message-id as the answer's correlation-id.
//
//   example_request_reply SERVICE-ADDRESS [TEXT]
//
// Both halves run in this program, each on its own connection: the requester sends TEXT
// ("ping"), the service answers it upper-cased, the requester takes the answer.
// In a real system the service is a program of its own. The broker is taken from the
// environment as in example_send: AMQP1_HOST, AMQP1_PORT, AMQP1_USER, AMQP1_PASSWORD.
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

#include <zeq/amqp.h>

namespace amqp = zeq::amqp;

static std::string env(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}

static amqp::connection connect() {
  amqp::connection_options options;
  options.user = env("AMQP1_USER", "");
  options.password = env("AMQP1_PASSWORD", "");
  return amqp::connection("amqp://" + env("AMQP1_HOST", "localhost") + ":" + env("AMQP1_PORT", "5672"),
                          options);
}

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: example_request_reply SERVICE-ADDRESS [TEXT]\n";
    return 2;
  }
  const std::string service = argv[1], text = argc > 2 ? argv[2] : "ping";
  const std::string replies = service + "-replies-" + std::to_string(getpid());  // this requester's own
  try {
    // The requester: its reply link first, so that the answer has somewhere to go.
    amqp::connection client = connect();
    amqp::receiver replyReceiver = client.open_receiver(replies);
    amqp::message request(text);
    request.id("request-1");
    request.reply_to(replies);
    client.open_sender(service).send(request).get();

    // The service: takes the request and answers to its reply-to.
    {
      amqp::connection server = connect();
      std::optional<amqp::delivery> got = server.open_receiver(service).receive(std::chrono::seconds(10));
      if (!got || got->message().reply_to().empty()) {
        std::cerr << "example_request_reply: no request with a reply-to\n";
        return 1;
      }
      std::string answer = got->message().body();
      for (char& c : answer) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      amqp::message reply(answer);
      reply.correlation_id(got->message().id());
      server.open_sender(got->message().reply_to()).send(reply).get();
      got->accept();
      std::cout << "service: answered \"" << got->message().body() << "\" (" << got->message().id()
                << ") with \"" << answer << "\"\n";
    }

    // The requester takes the answer that belongs to its request.
    std::optional<amqp::delivery> reply = replyReceiver.receive(std::chrono::seconds(10));
    if (!reply || reply->message().correlation_id() != "request-1") {
      std::cerr << "example_request_reply: no answer to request-1\n";
      return 1;
    }
    reply->accept();
    std::cout << "requester: got \"" << reply->message().body() << "\" for request-1\n";
    return 0;
  } catch (const amqp::error& e) {
    std::cerr << "example_request_reply: " << e.what() << "\n";
    return 1;
  }
}
