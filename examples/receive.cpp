// receive: takes messages from an address, prints their text and settles each one by hand.
//
//   example_receive ADDRESS [COUNT [SECONDS]]
//
// Prints the body of COUNT messages (1) on standard output, accepting each once it is printed;
// exits with status 1 when one does not come within SECONDS (10). The broker is taken from the
// environment as in example_send: AMQP1_HOST, AMQP1_PORT, AMQP1_USER, AMQP1_PASSWORD.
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

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: example_receive ADDRESS [COUNT [SECONDS]]\n";
    return 2;
  }
  const int count = argc > 2 ? std::stoi(argv[2]) : 1;
  const std::chrono::seconds wait(argc > 3 ? std::stoi(argv[3]) : 10);
  try {
    amqp::connection_options options;
    options.user = env("AMQP1_USER", "");
    options.password = env("AMQP1_PASSWORD", "");
    amqp::connection connection("amqp://" + env("AMQP1_HOST", "localhost") + ":" + env("AMQP1_PORT", "5672"),
                                options);
    amqp::receiver receiver = connection.open_receiver(argv[1]);
    for (int i = 0; i < count; ++i) {
      std::optional<amqp::delivery> d = receiver.receive(wait);
      if (!d) {
        std::cerr << "example_receive: " << i << " of " << count << " messages received\n";
        return 1;
      }
      std::cout << d->message().body() << std::endl;
      // Settled once printed (any thread may do it, at any time); a message never settled
      // goes back to the broker when the connection ends.
      d->accept();
    }
    return 0;
  } catch (const amqp::error& e) {
    std::cerr << "example_receive: " << e.what() << "\n";
    return 1;
  }
}
