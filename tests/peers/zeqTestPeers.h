// Where the real test peers of tests/peers listen. Include it as "../peers/zeqTestPeers.h".
#pragma once

#include <fstream>
#include <string>

namespace zeq::testpeers {

// The folder in which the fixture of that peer keeps its state.
inline std::string PeerDir(const std::string& aPeer) {
  return std::string(ZEQ_BINARY_DIR) + "/peers/" + aPeer;
}

// The port the peer ("rabbitmq", "proton_broker" or "rhea_broker") listens on, or 0 when it is not running.
inline int PeerPort(const std::string& aPeer) {
  std::ifstream in(PeerDir(aPeer) + "/port");
  int port = 0;
  in >> port;
  return in ? port : 0;
}

// What to print when a peer is missing: the suite was started without its fixture.
inline std::string PeerMissing(const std::string& aPeer) {
  return "the test peer \"" + aPeer +
         "\" is not running: run the suite through ctest, or start it with "
         "scripts/peers/" +
         aPeer + ".sh start " + PeerDir(aPeer);
}

}  // namespace zeq::testpeers
