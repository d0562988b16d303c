// send: sends text messages to an address and reports what the broker did with each one.
//
//   example_send ADDRESS [TEXT ...]
//
// The broker is taken from the environment: AMQP1_HOST (localhost), AMQP1_PORT (5672),
// AMQP1_USER and AMQP1_PASSWORD (SASL PLAIN; without AMQP1_USER, SASL ANONYMOUS).
// Each TEXT becomes one message; without any, "Hello World!" is sent.
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <zeq/amqp.h>

namespace amqp = zeq::amqp;

static std::string env(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: example_send ADDRESS [TEXT ...]\n";
    return 2;
  }
  std::vector<std::string> texts(argv + 2, argv + argc);
  if (texts.empty()) texts.push_back("Hello World!");
  try {
    amqp::connection_options options;
    options.user = env("AMQP1_USER", "");
    options.password = env("AMQP1_PASSWORD", "");
    amqp::connection connection("amqp://" + env("AMQP1_HOST", "localhost") + ":" + env("AMQP1_PORT", "5672"),
                                options);
    amqp::sender sender = connection.open_sender(argv[1]);

    // send() returns at once with a tracker; the broker's outcomes follow.
    std::vector<amqp::tracker> trackers;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      amqp::message m(texts[i]);
      m.id("message-" + std::to_string(i + 1));
      trackers.push_back(sender.send(m));
    }
    int status = 0;
    for (std::size_t i = 0; i < trackers.size(); ++i) {
      const amqp::outcome o = trackers[i].get();  // waits; throws when the message got no outcome
      if (o.is_accepted()) {
        std::cout << "sent and accepted: message-" << i + 1 << " \"" << texts[i] << "\"\n";
      } else {
        std::cerr << "example_send: message-" << i + 1 << " was not accepted: " << o.condition << " "
                  << o.description << "\n";
        status = 1;
      }
    }
    return status;  // the connection closes when it goes
  } catch (const amqp::error& e) {
    std::cerr << "example_send: " << e.what() << "\n";
    return 1;
  }
}
