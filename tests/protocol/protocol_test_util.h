// A transport and an AMQP 1.0 protocol component bound together, with what
// their events report, for tests against real peers.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../peers/zeqTestPeers.h"
#include "zeqAMQP1_FrameText.h"
#include "zeqAMQP1_MessageJSON.h"
#include "zeqWebSocket_Protocols.h"

namespace zeq::protocoltest {

using namespace std::chrono_literals;

// Connects an AMQP component to a broker and records what it reports, so that a test can act and
// then wait for the outcome. TLink binds the component's callbacks to a TEvents, whose one mutex
// and condition variable join the callbacks, which store through Note, to the test, which waits in
// WaitFor. A test normally builds a TLink on a broker's port, calls Connect, then
// OpenSessionAndLinks, and reads the records under the lock. TPrivateBroker supplies a port of its
// own and can be killed midway to provoke a disconnect.
struct TEvents {
  std::mutex Lock;
  std::condition_variable Changed;
  int Connects = 0;
  int Disconnects = 0;
  int Closes = 0;
  std::vector<std::string> Exceptions;
  std::vector<std::string> SASL;
  std::vector<std::string> SessionsOpened, SessionsClosed, LinksOpened, LinksClosed;
  // Counts by message id, so a message reported as sent twice shows up as 2.
  std::map<std::string, int> Sent;
  std::map<std::string, std::vector<TzeqAMQP1FrameDeliveryStates>> Acks;
  std::map<std::string, std::vector<std::string>> Received;                 // by link name
  std::map<std::string, std::vector<nlohmann::ordered_json>> ReceivedJSON;  // whole messages, by link name
  std::string OpenHostname, SaslHostname;
  std::vector<std::string> FramesOut, FramesIn;
  // Set this before connecting: the frame handler reads it before taking the lock.
  bool Trace = false;

  // Notified under the lock: a test may end (and free this) as soon as it
  // sees the change.
  void Note(const std::function<void()>& aChange) {
    // The mutex is not recursive, so aChange must not call Note or WaitFor. Tests can also use
    // Note just to read several fields consistently, as Connect does.
    std::lock_guard<std::mutex> lock(Lock);
    aChange();
    Changed.notify_all();
  }
  bool WaitFor(const std::function<bool()>& aDone, std::chrono::milliseconds aTimeout = 15s) {
    std::unique_lock<std::mutex> lock(Lock);
    // aDone runs with the lock held and may read the fields directly. It is tested before any
    // waiting, so a change that has already happened counts; on a timeout its last result is
    // returned.
    return Changed.wait_for(lock, aTimeout, aDone);
  }
  std::size_t AckCount() {
    // Takes no lock, so call it from inside Note or a WaitFor condition. It counts states, not
    // messages: an id acknowledged twice adds 2.
    std::size_t n = 0;
    for (auto& [id, v] : Acks) n += v.size();
    return n;
  }
};

struct TBroker {
  std::string Name;  // "rabbitmq" or "proton_broker"
  TzeqAMQP1AuthenticationType Auth;
};

inline std::string PrintBroker(const testing::TestParamInfo<TBroker>& aInfo) {
  // googletest accepts only letters, digits and underscores in a parameter name, which
  // "proton_broker" satisfies and a name with a hyphen would not.
  return aInfo.param.Name;
}

// The client, the component and the events, on plain TCP to 127.0.0.1:aPort.
class TLink {
 public:
  TLink(int aPort, TzeqAMQP1AuthenticationType aAuth, const std::string& aUser = "guest",
        const std::string& aPassword = "guest") {
    FClient.SetNotifyEvents(neNoSync);
    // RFC 6455 is the WebSocket protocol; with it off, AMQP frames travel directly over TCP.
    FClient.Specifications().SetRFC6455(false);
    FClient.SetHost("127.0.0.1");
    FClient.SetPort(aPort);
    FClient.SetConnectTimeout(5000);
    FAMQP.SetClient(&FClient);
    TzeqAMQP1Authentication& auth = FAMQP.AMQPOptions().Authentication();
    auth.SetAuthType(aAuth);
    auth.SetUsername(aAuth == amqp1authSASLAnonymous ? "anonymous" : aUser);
    auth.SetPassword(aPassword);
    // The handlers are in place before anything connects, so no early event is missed. The
    // constructor itself opens no connection.
    Bind();
  }
  ~TLink() {
    // The connection ends while client, component and events all still exist. The component is
    // then untied from the client before the members are destroyed in reverse order, FEvents last.
    FClient.SetActive(false);
    FAMQP.SetClient(nullptr);
  }

  TzeqWebSocketClient& Client() { return FClient; }
  TzeqWSPClient_AMQP1& AMQP() { return FAMQP; }
  TEvents& Events() { return FEvents; }

  // Opens session aSession with a sender link "out" to aAddress and a
  // receiver link "in" from it, each waited for; false when one fails.
  bool OpenSessionAndLinks(const std::string& aSession, const std::string& aAddress) {
    TzeqAMQP1MethodOptions_SessionOpen so;
    so.SetAwait(true);
    TzeqAMQP1MethodOptions_CreateSenderLink sl;
    sl.SetAwait(true);
    TzeqAMQP1MethodOptions_CreateReceiverLink rl;
    rl.SetAwait(true);
    // The chain stops at the first null, so no link is tried without its session. The fixed link
    // names are also the keys of the records: messages from this receiver appear in
    // Received["in"].
    return FAMQP.CreateSession(aSession, &so) != nullptr &&
           FAMQP.CreateSenderLink(aSession, "out", aAddress, &sl) != nullptr &&
           FAMQP.CreateReceiverLink(aSession, "in", aAddress, &rl) != nullptr;
  }

  // aTap sees every frame before it is written, then the recorder does.
  void TapFramesOut(std::function<void(TzeqAMQP1Frame*)> aTap) {
    // The current handler is copied and wrapped, so taps stack up and the latest runs first. Call
    // this before Connect to see the opening frames too.
    auto recorded = FAMQP.OnAMQPBeforeWriteFrame;
    FAMQP.OnAMQPBeforeWriteFrame = [tap = std::move(aTap), recorded](TzeqComponent_Base* aSender,
                                                                     TzeqAMQP1Frame* aFrame, bool& aHandled) {
      tap(aFrame);
      // Calling an empty std::function throws, so a missing earlier handler is skipped.
      if (recorded) recorded(aSender, aFrame, aHandled);
    };
  }

  // Connects and waits for this connection's open (or its end).
  bool Connect() {
    int connects = 0, disconnects = 0;
    // The counters are never reset, so a later Connect must compare with the values before it: if
    // Connects is already 1, only 2 means that this attempt succeeded.
    FEvents.Note([&] {
      connects = FEvents.Connects;
      disconnects = FEvents.Disconnects;
    });
    FClient.SetActive(true);
    // A disconnect ends the wait too, so a refused login fails at once instead of using up the
    // timeout; the check after the wait turns that case into false.
    return FEvents.WaitFor([&] {
      return FEvents.Connects > connects || FEvents.Disconnects > disconnects;
    }) && FEvents.Connects > connects;
  }

 private:
  void Bind() {
    // Every handler holds a reference to FEvents, so it must stay valid for as long as the
    // component can raise events.
    TEvents& e = FEvents;
    FAMQP.OnAMQPConnect = [&e](TzeqComponent_Base*, TzeqAMQP1FrameOpen*) { e.Note([&] { ++e.Connects; }); };
    FAMQP.OnAMQPDisconnect = [&e](TzeqComponent_Base*, int) { e.Note([&] { ++e.Disconnects; }); };
    FAMQP.OnAMQPClose = [&e](TzeqComponent_Base*, TzeqAMQP1FrameError*) { e.Note([&] { ++e.Closes; }); };
    FAMQP.OnAMQPException = [&e](TzeqComponent_Base*, const Exception& E) {
      e.Note([&] { e.Exceptions.push_back(E.Message()); });
    };
    FAMQP.OnAMQPSASLAuthentication = [&e](TzeqComponent_Base*, TzeqAMQP1SaslCode, const std::string& aText,
                                          bool&) { e.Note([&] { e.SASL.push_back(aText); }); };
    FAMQP.OnAMQPSessionOpen = [&e](TzeqComponent_Base*, TzeqAMQP1Session* aSession, TzeqAMQP1FrameBegin*) {
      e.Note([&] { e.SessionsOpened.push_back(aSession->ID()); });
    };
    FAMQP.OnAMQPSessionClose = [&e](TzeqComponent_Base*, TzeqAMQP1Session* aSession, TzeqAMQP1FrameEnd*) {
      e.Note([&] { e.SessionsClosed.push_back(aSession->ID()); });
    };
    FAMQP.OnAMQPLinkOpen = [&e](TzeqComponent_Base*, TzeqAMQP1Session*, TzeqAMQP1Link* aLink,
                                TzeqAMQP1FrameAttach*) {
      e.Note([&] { e.LinksOpened.push_back(aLink->Name()); });
    };
    FAMQP.OnAMQPLinkClose = [&e](TzeqComponent_Base*, TzeqAMQP1Session*, TzeqAMQP1Link* aLink,
                                 TzeqAMQP1FrameDetach*) {
      e.Note([&] { e.LinksClosed.push_back(aLink->Name()); });
    };
    FAMQP.OnAMQPMessageSent = [&e](TzeqComponent_Base*, TzeqAMQP1Session*, TzeqAMQP1SenderLink*,
                                   const std::string& aId) { e.Note([&] { ++e.Sent[aId]; }); };
    FAMQP.OnAMQPMessageSentAck = [&e](TzeqComponent_Base*, TzeqAMQP1Session*, TzeqAMQP1SenderLink*,
                                      const std::string& aId, TzeqAMQP1FrameDeliveryStates aState,
                                      TzeqAMQP1FrameDisposition*) {
      e.Note([&] { e.Acks[aId].push_back(aState); });
    };
    FAMQP.OnAMQPMessage = [&e](TzeqComponent_Base*, TzeqAMQP1Session*, TzeqAMQP1ReceiverLink* aLink,
                               TzeqAMQP1Message* aMessage, TzeqAMQP1MessageDeliveryState&) {
      // Both renderings are made before the lock is taken, which keeps it short. They are stored
      // in one Note, so the same index in Received and ReceivedJSON means the same message.
      std::string text = MessageBodyText(*aMessage);
      nlohmann::ordered_json json = MessageToJSON(*aMessage);
      e.Note([&] {
        e.Received[aLink->Name()].push_back(std::move(text));
        e.ReceivedJSON[aLink->Name()].push_back(std::move(json));
      });
    };
    FAMQP.OnAMQPBeforeWriteFrame = [&e](TzeqComponent_Base*, TzeqAMQP1Frame* aFrame, bool&) {
      TzeqAMQP1RestrictedDescribed* command = aFrame->Body().Command();
      std::string open, sasl;
      // The casts give null for other kinds of frame, leaving both strings empty.
      if (auto* o = dynamic_cast<TzeqAMQP1FrameOpen*>(command)) open = o->Hostname();
      if (auto* s = dynamic_cast<TzeqAMQP1FrameSaslInit*>(command)) sasl = s->Hostname();
      std::string text = e.Trace ? FrameToText(aFrame) : std::string();
      e.Note([&] {
        // Only a non-empty name is stored; otherwise each later frame would wipe out the host name
        // recorded from the open.
        if (!open.empty()) e.OpenHostname = open;
        if (!sasl.empty()) e.SaslHostname = sasl;
        if (e.Trace) e.FramesOut.push_back(text);
      });
    };
  }

  TEvents FEvents;  // first: it outlives the handlers of the two below
  TzeqWebSocketClient FClient;
  TzeqWSPClient_AMQP1 FAMQP;
};

// A Qpid Proton test broker of this test's own, in a process that the test
// may kill (a broker that goes away). aName names its folder under the build.
class TPrivateBroker {
 public:
  TPrivateBroker(const std::string& aName, const std::string& aArgs = "") {
    const std::string dir = std::string(ZEQ_BINARY_DIR) + "/" + aName;
    const std::string portFile = dir + "/port";
    // A port file left by an earlier run would be read at once below and give the port of a broker
    // that is gone.
    std::remove(portFile.c_str());
    // exec replaces the shell with Python, so FPid is the broker itself and Kill reaches it. Paths
    // and aArgs enter the command unquoted, so a space in aName would split it.
    const std::string cmd = "mkdir -p " + dir + "; exec /usr/bin/python3 " + ZEQ_SOURCE_DIR +
                            "/scripts/peers/proton_broker.py --port 0 --port-file " + portFile + " " + aArgs +
                            " >" + dir + "/log 2>&1";
    FPid = fork();
    if (FPid == 0) {
      execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
      // Reached only if execl fails. _exit ends the child without running the test program's exit
      // handlers a second time.
      _exit(127);
    }
    // Up to 100 tries, 100 ms apart, give the broker about 10 seconds to write its port. A missing
    // or still empty file leaves FPort at 0, and it stays 0 if the broker never starts, so tests
    // should check Port().
    for (int i = 0; i < 100 && FPort == 0; ++i) {
      std::ifstream in(portFile);
      in >> FPort;
      if (FPort == 0) std::this_thread::sleep_for(100ms);
    }
  }
  ~TPrivateBroker() { Kill(SIGTERM); }
  // A copy would own the same process and signal it a second time.
  TPrivateBroker(const TPrivateBroker&) = delete;
  TPrivateBroker& operator=(const TPrivateBroker&) = delete;

  int Port() const { return FPort; }
  void Kill(int aSignal) {
    // Covers a failed fork and a repeated Kill. The check matters because kill() with -1 signals
    // every process the user may signal, and with 0 the whole process group.
    if (FPid <= 0) return;
    kill(FPid, aSignal);
    // Waiting reaps the child, so the broker has really ended when Kill returns.
    waitpid(FPid, nullptr, 0);
    // The system may reuse the process id, so it is forgotten here and the destructor's Kill then
    // does nothing.
    FPid = -1;
  }

 private:
  pid_t FPid = -1;
  int FPort = 0;
};

}  // namespace zeq::protocoltest
