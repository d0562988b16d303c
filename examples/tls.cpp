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
    std::cerr << "usage: example_tls ADDRESS\n";
    return 2;
  }
  amqp::connection_options options;
  options.user = env("AMQP1_USER", "");
  options.password = env("AMQP1_PASSWORD", "");
  options.ca_file = env("AMQP1_CA_FILE", "");  // verify is on by default; a client certificate
                                               // would go in options.cert_file and key_file
  const std::string url = "amqps://" + env("AMQP1_HOST", "localhost") + ":" + env("AMQP1_PORT", "5671");
  std::optional<amqp::connection> connection;
  try {
    connection.emplace(url, options);  // a certificate that does not verify throws here
  } catch (const amqp::error& e) {
    std::cerr << "example_tls: no connection: " << e.what() << "\n";
    return 1;
  }
  std::cout << "connected with TLS to " << connection->host_port() << ", certificate verified\n";
  try {
    connection->open_sender(argv[1]).send(amqp::message("over TLS")).get();
    if (std::optional<amqp::delivery> d =
            connection->open_receiver(argv[1]).receive(std::chrono::seconds(10))) {
      d->accept();
      std::cout << "sent and received: " << d->message().body() << "\n";
      return 0;
    }
    std::cerr << "example_tls: the message did not come back\n";
  } catch (const amqp::error& e) {
    std::cerr << "example_tls: " << e.what() << "\n";
  }
  return 1;
}
