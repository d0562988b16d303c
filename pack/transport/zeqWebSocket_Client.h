// The client transport component: one outgoing TCP connection (with TLS and
// a proxy tunnel when asked), the thread that reads from it, the protocol
// components bound to it, and its heartbeat, heartbeat time-out and
// watchdog timers. With Specifications().RFC6455 False the bytes of the
// socket pass through unchanged in both directions (raw TCP); with it True
// (the default) the connection speaks RFC 6455 above TLS and the proxy: the
// opening handshake offers the AMQP subprotocols, and the byte stream
// travels in binary messages (zeqWebSocket_RFC6455.h).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zeqClasses.h"
#include "zeqMainThread.h"
#include "zeqSysUtils.h"
#include "zeqTCP_Client.h"
#include "zeqTimer.h"
#include "zeqWebSocket_RFC6455.h"

namespace zeq {

class TzeqComponent_Base;
class TzeqWSConnection;
class TzeqWSConnectionClient;
class TzeqWSProtocol;
class TzeqWSProtocol_Client;
class TzeqWSClient;

// ---------------------------------------------------------------------------
// Enumerations

enum TwsTransport : std::uint8_t {
  trpUndefined,
  trpRFC6455,
  trpHixie76,
  trpFlash,
  trpSSE,
  trpHTTP,
  trpTCP,
  trpRFC8441,
  trpHTTP2,
  trpUDP,
  trpQUIC
};
enum TwsSSLHandler : std::uint8_t { sslClient, sslServer, sslSession, sslProxy, sslLoadBalancer };
enum TwsTLSVersions : std::uint8_t { tlsUndefined, tls1_0, tls1_1, tls1_2, tls1_3 };
enum TwsTLSIOHandler : std::uint8_t { iohOpenSSL, iohSChannel };
enum TwsOpenSSLAPI : std::uint8_t { oslAPI_1_0, oslAPI_1_1, oslAPI_3_0 };
enum TwsOpenSSLLibraryPath : std::uint8_t { oslpNone, oslpDefaultFolder, oslpCustomPath };
enum TwsOpenSSLSymLinks : std::uint8_t {
  oslsSymLinksDefault,
  oslsSymLinksLoadFirst,
  oslsSymLinksLoad,
  oslsSymLinksDontLoad
};
enum TwsSChannelCertStoreName : std::uint8_t { scsnMY, scsnRoot, scsnTrust, scsnCA };
enum TwsSChannelCertStorePath : std::uint8_t { scspStoreCurrentUser, scspStoreLocalMachine };
enum TwsProxyType : std::uint8_t { pxyHTTP, pxySocks4, pxySocks4A, pxySocks5 };
enum TwsFragmentedMessages : std::uint8_t { frgOnlyBuffer, frgOnlyFragmented, frgAll };
enum TwsQueueMsgLevels : std::uint8_t { qmNone, qmLevel0, qmLevel1, qmLevel2 };
enum TwsTCPEndOfFrameScanBuffer : std::uint8_t { eofScanNone, eofScanLatestBytes, eofScanAllBytes };
enum TwsOpCode : std::uint8_t {
  opContinuation = 0,
  opText = 1,
  opBinary = 2,
  opClose = 8,
  opPing = 9,
  opPong = 10
};

// ---------------------------------------------------------------------------
// Option objects (defaults set by their constructors, copied with Assign).

class TzeqWSOpenSSL_Options {
 public:
  TwsOpenSSLAPI APIVersion() const { return FAPIVersion; }
  void SetAPIVersion(TwsOpenSSLAPI aValue) { FAPIVersion = aValue; }
  const std::string& CurveList() const { return FCurveList; }
  void SetCurveList(const std::string& aValue) { FCurveList = aValue; }
  TwsOpenSSLLibraryPath LibPath() const { return FLibPath; }
  void SetLibPath(TwsOpenSSLLibraryPath aValue) { FLibPath = aValue; }
  const std::string& LibPathCustom() const { return FLibPathCustom; }
  void SetLibPathCustom(const std::string& aValue) { FLibPathCustom = aValue; }
  TwsOpenSSLSymLinks UnixSymLinks() const { return FUnixSymLinks; }
  void SetUnixSymLinks(TwsOpenSSLSymLinks aValue) { FUnixSymLinks = aValue; }
  void Assign(const TzeqWSOpenSSL_Options& aSource) { *this = aSource; }

 private:
  TwsOpenSSLAPI FAPIVersion = oslAPI_1_0;
  std::string FCurveList;
  TwsOpenSSLLibraryPath FLibPath = oslpNone;
  std::string FLibPathCustom;
  TwsOpenSSLSymLinks FUnixSymLinks = oslsSymLinksDefault;
};

class TzeqWSSChannel_Options {
 public:
  const std::string& CertHash() const { return FCertHash; }
  void SetCertHash(const std::string& aValue) { FCertHash = aValue; }
  TwsSChannelCertStoreName CertStoreName() const { return FCertStoreName; }
  void SetCertStoreName(TwsSChannelCertStoreName aValue) { FCertStoreName = aValue; }
  TwsSChannelCertStorePath CertStorePath() const { return FCertStorePath; }
  void SetCertStorePath(TwsSChannelCertStorePath aValue) { FCertStorePath = aValue; }
  const std::string& CipherList() const { return FCipherList; }
  void SetCipherList(const std::string& aValue) { FCipherList = aValue; }
  void Assign(const TzeqWSSChannel_Options& aSource) { *this = aSource; }

 private:
  std::string FCertHash;
  TwsSChannelCertStoreName FCertStoreName = scsnMY;
  TwsSChannelCertStorePath FCertStorePath = scspStoreCurrentUser;
  std::string FCipherList;
};

// TLS settings. The peer's certificate is verified by default, against the
// system's trusted roots or RootCertFile, with the host name checked and sent
// as SNI. tlsUndefined allows TLS 1.2 and 1.3.
class TzeqWSTLS_Options {
 public:
  const std::string& CertFile() const { return FCertFile; }
  void SetCertFile(const std::string& aValue) { FCertFile = aValue; }
  const std::string& KeyFile() const { return FKeyFile; }
  void SetKeyFile(const std::string& aValue) { FKeyFile = aValue; }
  const std::string& RootCertFile() const { return FRootCertFile; }
  void SetRootCertFile(const std::string& aValue) { FRootCertFile = aValue; }
  const std::string& Password() const { return FPassword; }
  void SetPassword(const std::string& aValue) { FPassword = aValue; }
  bool VerifyCertificate() const { return FVerifyCertificate; }
  void SetVerifyCertificate(bool aValue) { FVerifyCertificate = aValue; }
  // Maximum chain depth when verifying; 0 or less keeps OpenSSL's default.
  int VerifyDepth() const { return FVerifyDepth; }
  void SetVerifyDepth(int aValue) { FVerifyDepth = aValue; }
  // The name sent as SNI and checked against the certificate; empty: the Host.
  const std::string& HostName() const { return FHostName; }
  void SetHostName(const std::string& aValue) { FHostName = aValue; }
  TwsTLSVersions Version() const { return FVersion; }
  void SetVersion(TwsTLSVersions aValue) { FVersion = aValue; }
  std::vector<std::string>& ALPNProtocols() { return FALPNProtocols; }
  const std::vector<std::string>& ALPNProtocols() const { return FALPNProtocols; }
  void SetALPNProtocols(const std::vector<std::string>& aValue) { FALPNProtocols = aValue; }
  TwsTLSIOHandler IOHandler() const { return FIOHandler; }
  void SetIOHandler(TwsTLSIOHandler aValue) { FIOHandler = aValue; }
  TzeqWSOpenSSL_Options& OpenSSL_Options() { return FOpenSSL_Options; }
  const TzeqWSOpenSSL_Options& OpenSSL_Options() const { return FOpenSSL_Options; }
  TzeqWSSChannel_Options& SChannel_Options() { return FSChannel_Options; }
  const TzeqWSSChannel_Options& SChannel_Options() const { return FSChannel_Options; }
  void Assign(const TzeqWSTLS_Options& aSource) { *this = aSource; }

 private:
  std::string FCertFile, FKeyFile, FRootCertFile, FPassword, FHostName;
  bool FVerifyCertificate = true;
  int FVerifyDepth = 0;
  TwsTLSVersions FVersion = tlsUndefined;
  std::vector<std::string> FALPNProtocols;
  TwsTLSIOHandler FIOHandler = iohOpenSSL;
  TzeqWSOpenSSL_Options FOpenSSL_Options;
  TzeqWSSChannel_Options FSChannel_Options;
};

class TzeqWSProxy_Options {
 public:
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool aValue) { FEnabled = aValue; }
  const std::string& Host() const { return FHost; }
  void SetHost(const std::string& aValue) { FHost = aValue; }
  int Port() const { return FPort; }
  void SetPort(int aValue) { FPort = aValue; }
  const std::string& Username() const { return FUsername; }
  void SetUsername(const std::string& aValue) { FUsername = aValue; }
  const std::string& Password() const { return FPassword; }
  void SetPassword(const std::string& aValue) { FPassword = aValue; }
  TwsProxyType ProxyType() const { return FProxyType; }
  void SetProxyType(TwsProxyType aValue) { FProxyType = aValue; }
  void Assign(const TzeqWSProxy_Options& aSource) { *this = aSource; }

 private:
  bool FEnabled = false;
  std::string FHost;
  int FPort = 8080;
  std::string FUsername, FPassword;
  TwsProxyType FProxyType = pxyHTTP;
};

// Heartbeat: Interval and Timeout in seconds. A protocol component may give
// the period in milliseconds instead (IntervalMs), for peers that ask for a
// keep-alive more often than once a second.
class TzeqWSHeartBeat_Options {
 public:
  TzeqWSHeartBeat_Options() = default;
  TzeqWSHeartBeat_Options(const TzeqWSHeartBeat_Options& aSource) { Assign(aSource); }
  TzeqWSHeartBeat_Options& operator=(const TzeqWSHeartBeat_Options& aSource) {
    Assign(aSource);
    return *this;
  }
  bool Enabled() const { return FEnabled.load(); }
  void SetEnabled(bool aValue) { FEnabled = aValue; }
  int Interval() const { return FIntervalMs.load() / 1000; }
  void SetInterval(int aSeconds) { FIntervalMs = aSeconds * 1000; }
  int IntervalMs() const { return FIntervalMs.load(); }
  void SetIntervalMs(int aMilliseconds) { FIntervalMs = aMilliseconds; }
  int Timeout() const { return FTimeout.load(); }
  void SetTimeout(int aSeconds) { FTimeout = aSeconds; }
  void Assign(const TzeqWSHeartBeat_Options& aSource) {
    FEnabled = aSource.Enabled();
    FIntervalMs = aSource.IntervalMs();
    FTimeout = aSource.Timeout();
  }

 private:
  std::atomic<bool> FEnabled{false};
  std::atomic<int> FIntervalMs{300 * 1000};
  std::atomic<int> FTimeout{0};
};

class TzeqWSWatchDog_Options {
 public:
  TzeqWSWatchDog_Options() = default;
  TzeqWSWatchDog_Options(const TzeqWSWatchDog_Options& aSource) { Assign(aSource); }
  TzeqWSWatchDog_Options& operator=(const TzeqWSWatchDog_Options& aSource) {
    Assign(aSource);
    return *this;
  }
  virtual ~TzeqWSWatchDog_Options() = default;
  bool Enabled() const { return FEnabled.load(); }
  void SetEnabled(bool aValue) { FEnabled = aValue; }
  // Seconds.
  int Interval() const { return FInterval.load(); }
  void SetInterval(int aValue) { FInterval = aValue; }
  void Assign(const TzeqWSWatchDog_Options& aSource) {
    FEnabled = aSource.Enabled();
    FInterval = aSource.Interval();
  }

 protected:
  std::atomic<bool> FEnabled{false};
  std::atomic<int> FInterval{10};
};

class TzeqWSWatchDogClient_Options : public TzeqWSWatchDog_Options {
 public:
  TzeqWSWatchDogClient_Options() = default;
  TzeqWSWatchDogClient_Options(const TzeqWSWatchDogClient_Options& aSource) : TzeqWSWatchDog_Options() {
    Assign(aSource);
  }
  TzeqWSWatchDogClient_Options& operator=(const TzeqWSWatchDogClient_Options& aSource) {
    Assign(aSource);
    return *this;
  }
  // 0 means no limit.
  int Attempts() const { return FAttempts.load(); }
  void SetAttempts(int aValue) { FAttempts = aValue; }
  void Assign(const TzeqWSWatchDogClient_Options& aSource) {
    TzeqWSWatchDog_Options::Assign(aSource);
    FAttempts = aSource.Attempts();
  }

 private:
  std::atomic<int> FAttempts{0};
};

class TzeqWSTCPKeepAlive_Options {
 public:
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool aValue) { FEnabled = aValue; }
  // Milliseconds.
  int Time() const { return FTime; }
  void SetTime(int aValue) { FTime = aValue; }
  int Interval() const { return FInterval; }
  void SetInterval(int aValue) { FInterval = aValue; }
  void Assign(const TzeqWSTCPKeepAlive_Options& aSource) { *this = aSource; }

 private:
  bool FEnabled = false;
  int FTime = 7200000;
  int FInterval = 1000;
};

class TzeqWSLogFile_Options {
 public:
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool aValue) { FEnabled = aValue; }
  const std::string& FileName() const { return FFileName; }
  void SetFileName(const std::string& aValue) { FFileName = aValue; }
  bool UnMaskFrames() const { return FUnMaskFrames; }
  void SetUnMaskFrames(bool aValue) { FUnMaskFrames = aValue; }
  void Assign(const TzeqWSLogFile_Options& aSource) { *this = aSource; }

 private:
  bool FEnabled = false;
  std::string FFileName;
  bool FUnMaskFrames = true;
};

class TzeqWSThrottle_Options {
 public:
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool aValue) { FEnabled = aValue; }
  std::int64_t BitsPerSec() const { return FBitsPerSec; }
  void SetBitsPerSec(std::int64_t aValue) { FBitsPerSec = aValue; }
  void Assign(const TzeqWSThrottle_Options& aSource) { *this = aSource; }

 private:
  bool FEnabled = false;
  std::int64_t FBitsPerSec = 0;
};

class TzeqWSDrafts {
 public:
  bool Hixie76() const { return FHixie76; }
  void SetHixie76(bool aValue) { FHixie76 = aValue; }

 private:
  bool FHixie76 = false;
};

class TzeqWSSpecifications {
 public:
  bool RFC6455() const { return FRFC6455; }
  void SetRFC6455(bool aValue) { FRFC6455 = aValue; }
  bool RFC8441() const { return FRFC8441; }
  void SetRFC8441(bool aValue) { FRFC8441 = aValue; }
  TzeqWSDrafts& Drafts() { return FDrafts; }
  const TzeqWSDrafts& Drafts() const { return FDrafts; }
  void Assign(const TzeqWSSpecifications& aSource) { *this = aSource; }

 private:
  bool FRFC6455 = true;
  bool FRFC8441 = false;
  TzeqWSDrafts FDrafts;
};

class TzeqWSOptionsClient {
 public:
  bool CleanDisconnect() const { return FCleanDisconnect; }
  void SetCleanDisconnect(bool aValue) { FCleanDisconnect = aValue; }
  // Reading puts a "/" in front when it lacks one.
  std::string Parameters() const;
  void SetParameters(const std::string& aValue) { FParameters = aValue; }
  TwsFragmentedMessages FragmentedMessages() const { return FFragmentedMessages; }
  void SetFragmentedMessages(TwsFragmentedMessages aValue) { FFragmentedMessages = aValue; }
  const std::string& Origin() const { return FOrigin; }
  void SetOrigin(const std::string& aValue) { FOrigin = aValue; }
  bool RaiseDisconnectExceptions() const { return FRaiseDisconnectExceptions; }
  void SetRaiseDisconnectExceptions(bool aValue) { FRaiseDisconnectExceptions = aValue; }
  bool ValidateUTF8() const { return FValidateUTF8; }
  void SetValidateUTF8(bool aValue) { FValidateUTF8 = aValue; }
  // WebSocket road: further "Name: value" lines for the opening handshake.
  std::vector<std::string>& Headers() { return FHeaders; }
  const std::vector<std::string>& Headers() const { return FHeaders; }
  void SetHeaders(const std::vector<std::string>& aValue) { FHeaders = aValue; }
  // WebSocket road: the largest message the server may send, in bytes (0: no
  // limit). Messages are never held whole; the limit only bounds a peer that
  // never ends one.
  std::uint64_t MaxMessageSize() const { return FMaxMessageSize; }
  void SetMaxMessageSize(std::uint64_t aValue) { FMaxMessageSize = aValue; }
  // WebSocket road: how long a deactivation waits for the server to answer
  // its close frame before the socket is closed (ms).
  int CloseTimeout() const { return FCloseTimeout; }
  void SetCloseTimeout(int aValue) { FCloseTimeout = aValue; }
  void Assign(const TzeqWSOptionsClient& aSource) { *this = aSource; }

 private:
  bool FCleanDisconnect = false;
  std::string FParameters;
  std::vector<std::string> FHeaders;
  std::uint64_t FMaxMessageSize = 256ull * 1024 * 1024;
  int FCloseTimeout = 1000;
  TwsFragmentedMessages FFragmentedMessages = frgOnlyBuffer;
  std::string FOrigin;
  bool FRaiseDisconnectExceptions = true;
  bool FValidateUTF8 = false;
};

// WebSocket road: the Authorization header of the opening handshake. With
// Enabled, a Token is sent as "Bearer <token>", else Username and Password
// as "Basic base64(user:password)".
class TzeqWSAuthentication_Options {
 public:
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool aValue) { FEnabled = aValue; }
  const std::string& Username() const { return FUsername; }
  void SetUsername(const std::string& aValue) { FUsername = aValue; }
  const std::string& Password() const { return FPassword; }
  void SetPassword(const std::string& aValue) { FPassword = aValue; }
  const std::string& Token() const { return FToken; }
  void SetToken(const std::string& aValue) { FToken = aValue; }
  // The header's value; empty when not enabled.
  std::string AuthorizationValue() const;
  void Assign(const TzeqWSAuthentication_Options& aSource) { *this = aSource; }

 private:
  bool FEnabled = false;
  std::string FUsername, FPassword, FToken;
};

class TzeqWSQueueOption {
 public:
  TwsQueueMsgLevels Level() const { return FLevel; }
  void SetLevel(TwsQueueMsgLevels aValue) { FLevel = aValue; }

 private:
  TwsQueueMsgLevels FLevel = qmNone;
};

class TzeqWSQueueOptions {
 public:
  TzeqWSQueueOption& Text() { return FText; }
  const TzeqWSQueueOption& Text() const { return FText; }
  TzeqWSQueueOption& Binary() { return FBinary; }
  const TzeqWSQueueOption& Binary() const { return FBinary; }
  TzeqWSQueueOption& Ping() { return FPing; }
  const TzeqWSQueueOption& Ping() const { return FPing; }
  bool AnyLevel() const {
    return FText.Level() != qmNone || FBinary.Level() != qmNone || FPing.Level() != qmNone;
  }
  void Assign(const TzeqWSQueueOptions& aSource) { *this = aSource; }

 private:
  TzeqWSQueueOption FText, FBinary, FPing;
};

// ---------------------------------------------------------------------------
// Event types

using TzeqWSConnectEvent = std::function<void(TzeqWSConnection* Connection)>;
using TzeqWSMessageEvent = std::function<void(TzeqWSConnection* Connection, const std::string& Text)>;
using TzeqWSBinaryEvent = std::function<void(TzeqWSConnection* Connection, TzeqMemoryStream& Data)>;
using TzeqWSFragmentedEvent = std::function<void(TzeqWSConnection* Connection, TzeqMemoryStream& Data,
                                                 TwsOpCode OpCode, bool Continuation)>;
using TzeqWSDisconnectEvent = std::function<void(TzeqWSConnection* Connection, int Code)>;
using TzeqWSErrorEvent = std::function<void(TzeqWSConnection* Connection, const std::string& Error)>;
using TzeqWSHandshakeEvent =
    std::function<void(TzeqWSConnection* Connection, std::vector<std::string>& Headers)>;
using TzeqExceptionEvent = std::function<void(TzeqWSConnection* Connection, const std::exception& E)>;
using TzeqNotifyEvent = std::function<void(TzeqComponent_Base* Sender)>;
using TzeqWSBeforeHeartBeatEvent =
    std::function<void(TzeqComponent_Base* Sender, TzeqWSConnection* Connection, bool& Handled)>;
using TzeqWSBeforeWatchDogEvent = std::function<void(TzeqComponent_Base* Sender, bool& Handled)>;
using TzeqWSSSLGetHandlerEvent = std::function<void(TzeqComponent_Base* Sender, TwsSSLHandler aType,
                                                    TzeqIdSSLIOHandlerSocketOpenSSL*& aSSLHandler)>;
using TzeqWSSSLAfterCreateHandlerEvent = std::function<void(TzeqComponent_Base* Sender, TwsSSLHandler aType,
                                                            TzeqIdSSLIOHandlerSocketOpenSSL* aSSLHandler)>;
using TzeqWSSSLVerifyPeerEvent = std::function<void(TzeqComponent_Base* Sender, X509* Certificate, bool AOk,
                                                    int ADepth, int AError, bool& Accept)>;
using TzeqWSLoadBalancerErrorEvent =
    std::function<void(TzeqComponent_Base* Sender, const std::string& Error)>;

// ---------------------------------------------------------------------------
// Per-connection data of protocol components: an item of the connection's
// protocol data list that owns one object (for example an engine) of any type.
class TzeqQueueItemProtocolMessage : public TzeqQueueItemBase {
 public:
  template <class T>
  TzeqQueueItemProtocolMessage(std::string aID, std::unique_ptr<T> aMessage)
      : TzeqQueueItemBase(std::move(aID)),
        FWSMessage(aMessage.release(), [](void* aObject) { delete static_cast<T*>(aObject); }) {}
  // The object, as the type it was stored with.
  template <class T>
  T* WSMessage() const {
    return static_cast<T*>(FWSMessage.get());
  }

 private:
  std::unique_ptr<void, void (*)(void*)> FWSMessage;
};

// ---------------------------------------------------------------------------
// The connection object: one per TCP connection, shared by the client, its
// read thread and pending notifications, and freed when the last of them
// lets it go (never while the read thread or a notification still uses it).

class TzeqWSConnection : public std::enable_shared_from_this<TzeqWSConnection> {
 public:
  TzeqWSConnection();
  virtual ~TzeqWSConnection();
  TzeqWSConnection(const TzeqWSConnection&) = delete;
  TzeqWSConnection& operator=(const TzeqWSConnection&) = delete;

  // The connection lock: serialises every raw write.
  void EnterCS() { FCS.Enter(); }
  void LeaveCS() { FCS.Leave(); }
  TzeqCriticalSection& CS() { return FCS; }
  TzeqCriticalSection& CSArray(int aIndex) { return FCSArray[static_cast<std::size_t>(aIndex % 6)]; }

  const std::string& Guid() const { return FGuid; }
  std::string IP() const;
  int Port() const { return FPeerPort.load(); }
  std::string LocalIP() const;
  int LocalPort() const { return FLocalPort.load(); }
  TIdIPVersion IPVersion() const { return FIPVersion; }
  std::uint64_t RecBytes() const { return FRecBytes.load(); }
  std::uint64_t SendBytes() const { return FSendBytes.load(); }
  TwsTransport Transport() const { return FTransport; }
  void SetTransport(TwsTransport aValue) { FTransport = aValue; }

  // The last exception (object and message) and the last error message.
  std::exception_ptr RawException() const;
  void SetRawException(std::exception_ptr aValue);
  std::string MsgException() const;
  void SetMsgException(const std::string& aValue);
  std::string MsgError() const;
  void SetMsgError(const std::string& aValue);

  // The socket layer's TCP connection (nullptr once it is gone).
  std::shared_ptr<TzeqWSCustomClient> TCPConnection() const { return FTCPConnection.lock(); }
  bool Freed() const { return FFreed.load(); }
  void SetFreed(bool aValue) { FFreed = aValue; }

  std::string MsgReceived() const;
  void SetMsgReceived(const std::string& aValue);
  // The bytes of the last read pass (created on first access).
  TzeqMemoryStream& MsgBinaryReceived();
  bool HasMsgBinaryReceived() const { return FMsgBinaryReceived != nullptr; }

  TwsTCPEndOfFrameScanBuffer TCPEndOfFrameScanBuffer() const { return FTCPEndOfFrameScanBuffer; }
  void SetTCPEndOfFrameScanBuffer(TwsTCPEndOfFrameScanBuffer aValue) { FTCPEndOfFrameScanBuffer = aValue; }
  const TBytes& TCPEndOfFrame() const { return FTCPEndOfFrame; }
  void SetTCPEndOfFrame(const TBytes& aValue) { FTCPEndOfFrame = aValue; }

  const std::string& Protocol() const { return FProtocol; }
  void SetProtocol(const std::string& aValue) { FProtocol = aValue; }
  bool RaiseDisconnectExceptions() const { return FRaiseDisconnectExceptions; }
  void SetRaiseDisconnectExceptions(bool aValue) { FRaiseDisconnectExceptions = aValue; }
  bool CleanDisconnect() const { return FCleanDisconnect; }
  void SetCleanDisconnect(bool aValue) { FCleanDisconnect = aValue; }
  bool ValidateUTF8() const { return FValidateUTF8; }
  void SetValidateUTF8(bool aValue) { FValidateUTF8 = aValue; }
  TwsFragmentedMessages FragmentedMessages() const { return FFragmentedMessages; }
  void SetFragmentedMessages(TwsFragmentedMessages aValue) { FFragmentedMessages = aValue; }
  // The close code and reason the WebSocket peer sent (0 and empty on the raw road).
  int CloseCode() const { return FCloseCode.load(); }
  std::string CloseReason() const;

  bool Enabled() const { return FEnabled.load(); }
  bool Disconnected() const { return FDisconnected.load(); }
  void SetDisconnected(bool aValue) { FDisconnected = aValue; }
  bool MustDisconnect() const { return FMustDisconnect.load(); }
  void SetMustDisconnect(bool aValue) { FMustDisconnect = aValue; }
  bool NotifyConnection() const { return FNotifyConnection; }
  void SetNotifyConnection(bool aValue) { FNotifyConnection = aValue; }
  bool NotifyDisconnection() const { return FNotifyDisconnection; }
  void SetNotifyDisconnection(bool aValue) { FNotifyDisconnection = aValue; }
  bool IsInternal() const { return FIsInternal; }
  void SetIsInternal(bool aValue) { FIsInternal = aValue; }

  // Moments of the last ping, the last pong and the first unanswered ping,
  // in local time for people to read (0: none). Each is also kept on the
  // monotonic clock (the ...Tick getters, 0: none), which the heartbeat
  // time-out measures with; a setter given a local time places it that far
  // before (or after) the monotonic now. The monotonic moments are read from
  // the connection's clock, which the client sets to its own.
  TDateTime LastPing() const { return FLastPing.load(); }
  void SetLastPing(TDateTime aValue) { Stamp(FLastPing, FLastPingTick, aValue); }
  TDateTime LastPong() const { return FLastPong.load(); }
  void SetLastPong(TDateTime aValue) { Stamp(FLastPong, FLastPongTick, aValue); }
  TDateTime FirstPing() const { return FFirstPing.load(); }
  void SetFirstPing(TDateTime aValue) { Stamp(FFirstPing, FFirstPingTick, aValue); }
  std::chrono::steady_clock::rep LastPingTick() const { return FLastPingTick.load(); }
  std::chrono::steady_clock::rep LastPongTick() const { return FLastPongTick.load(); }
  std::chrono::steady_clock::rep FirstPingTick() const { return FFirstPingTick.load(); }
  std::shared_ptr<TzeqClock> Clock() const;
  void SetClock(std::shared_ptr<TzeqClock> aValue);

  TzeqWSQueueOptions& QueueOptions() { return FQueueOptions; }
  // How long a read pass waits for more bytes before it returns (ms).
  int ReadWait() const { return FReadWait; }
  void SetReadWait(int aValue) { FReadWait = aValue; }

  // Data that protocol components keep per connection (owning, by item id).
  TzeqQueue<TzeqQueueItemBase>& ProtocolData();

  // Writes (or queues) the UTF-8 bytes of aText / the whole stream from
  // position 0. Nothing while the connection is not enabled. Raises on failure.
  void WriteData(const std::string& aText, int aSize = 0, bool aStreaming = false);
  void WriteData(TzeqMemoryStream& aStream, int aSize = 0, bool aStreaming = false);
  void WriteData(const TBytes& aBytes);
  // The raw road's ping: aText written as UTF-8 bytes, LastPing (and FirstPing) set.
  void Ping(const std::string& aText);
  // Writes what the three queues hold, level 0 first.
  void FlushQueues();
  // Closes the connection: the before-disconnect handler once, then the once-only disconnect.
  void Close();
  // Once-only disconnect: closes the TCP connection without a goodbye, which
  // raises the disconnect notification.
  void Disconnect();

  // WebSocket road: the subprotocol the server chose and the header lines of
  // its answer to the opening handshake.
  std::string SubProtocol() const;
  std::vector<std::string> HandshakeHeaders() const;
  // WebSocket road: the payload of the last pong received.
  std::string LastPongText() const;
  // WebSocket road: the opening handshake, in the connecting thread, before
  // the connection is enabled: writes aRequest and reads and checks the
  // answer within aConnectTimeout ms overall (0: no limit) and aReadTimeout
  // ms per wait (0 or less: none). Bytes that follow the answer stay in the
  // input buffer for the read thread. Raises on every fault.
  void DoHandshakeRFC6455(TzeqWSCustomClient& aTCP, const std::string& aRequest, const std::string& aKey,
                          const std::vector<std::string>& aProtocols, int aConnectTimeout, int aReadTimeout);
  // WebSocket road: writes a close frame once (aCode 0: without a status
  // code); True when this call wrote it. Write failures are swallowed.
  bool SendClose(int aCode, const std::string& aReason = "");
  // Waits up to aTimeoutMs for the server's close frame answering ours, or
  // for the end of the connection.
  void WaitCloseAnswer(int aTimeoutMs);

  // Called by the client.
  void DoInitialize(const std::shared_ptr<TzeqWSCustomClient>& aTCPConnection);
  // One read: hands on what the input buffer holds, as long as bytes keep arriving.
  void ReadData();

  // Bound by the client.
  std::function<void(TzeqWSConnection*, TzeqMemoryStream&)> OnBinary;
  std::function<void(TzeqWSConnection*, const std::string&)> OnMessage;
  std::function<void(TzeqWSConnection*)> OnEnabled;
  std::function<void(TzeqWSConnection*)> OnBeforeDisconnect;
  // WebSocket road: a pong arrived.
  std::function<void(TzeqWSConnection*)> OnPong;

  // The read thread is inside the read (handing bytes to protocol components)
  // between BeginRead and EndRead. The disconnect notification is raised
  // once, and never while the read thread is inside the read: asked for
  // meanwhile, it is deferred and EndRead returns True when it must be raised
  // now. BeginRead returns False once the notification has been raised.
  enum TDisconnectNotice : std::uint8_t { dnRaise, dnDeferred, dnDone };
  TDisconnectNotice ClaimDisconnectNotification();
  bool BeginRead();
  bool EndRead();
  // The TCP client the connection was made on (for identity only).
  const TzeqWSCustomClient* TCPRaw() const { return FTCPRaw; }

 protected:
  void DoReadTCP(TzeqWSCustomClient& aTCP);
  // Writes aCount bytes: as they are on the raw road, as one binary message on the WebSocket road.
  void DoWriteTCP(const std::uint8_t* aData, std::size_t aCount);
  // WebSocket road.
  void DoReadRFC6455(TzeqWSCustomClient& aTCP);
  void DoControlRFC6455(TzeqWSCustomClient& aTCP, TzeqWSFrameOpCode aOpCode, const TBytes& aPayload);
  // One masked frame, under the connection lock.
  void DoWriteFrame(TzeqWSFrameOpCode aOpCode, const std::uint8_t* aData, std::size_t aCount);
  void WakeReaderForQueue();
  void HandBinary(TzeqMemoryStream& aStream);

  TzeqCriticalSection FCS;
  TzeqCriticalSection FCSArray[6];
  std::string FGuid;
  mutable std::mutex FFieldsLock;  // the text fields below that several threads set
  std::string FPeerIP, FLocalIP;
  std::atomic<int> FPeerPort{0}, FLocalPort{0};
  TIdIPVersion FIPVersion = Id_IPv4;
  std::atomic<std::uint64_t> FRecBytes{0}, FSendBytes{0};
  TwsTransport FTransport = trpUndefined;
  std::exception_ptr FRawException;
  std::string FMsgException, FMsgError, FMsgReceived;
  std::weak_ptr<TzeqWSCustomClient> FTCPConnection;
  const TzeqWSCustomClient* FTCPRaw = nullptr;
  std::mutex FReadGate;
  bool FInRead = false, FDisconnectPending = false;
  std::atomic<bool> FFreed{false};
  std::unique_ptr<TzeqMemoryStream> FMsgBinaryReceived;
  TzeqMemoryStream FMessageStream;
  TBytes FScanBuffer;
  TwsTCPEndOfFrameScanBuffer FTCPEndOfFrameScanBuffer = eofScanNone;
  TBytes FTCPEndOfFrame;
  std::string FProtocol;
  bool FRaiseDisconnectExceptions = true, FCleanDisconnect = false, FValidateUTF8 = false;
  TwsFragmentedMessages FFragmentedMessages = frgOnlyBuffer;
  std::atomic<int> FCloseCode{0};
  std::string FCloseReason;  // under FFieldsLock
  // WebSocket road.
  bool FHandshakeDone = false;
  std::string FSubProtocol;                    // under FFieldsLock
  std::vector<std::string> FHandshakeHeaders;  // under FFieldsLock
  std::string FLastPongText;                   // under FFieldsLock
  std::uint64_t FMaxMessageSize = 0;
  std::unique_ptr<TzeqWSFrameReader> FWSReader;  // the read thread's
  std::unique_ptr<TzeqWSFrameWriter> FWSWriter;  // under the connection lock
  std::atomic<bool> FWSCloseSent{false}, FWSCloseReceived{false};
  std::mutex FWSCloseLock;
  std::condition_variable FWSCloseChanged;
  void SignalClose();
  std::atomic<bool> FEnabled{false}, FDisconnected{false}, FMustDisconnect{false};
  std::atomic<bool> FDisconnectOnce{false}, FClosing{false};
  bool FDisconnectNotified = false;  // guarded by FReadGate
  bool FNotifyConnection = true, FNotifyDisconnection = true, FIsInternal = false;
  std::atomic<TDateTime> FLastPing{0}, FLastPong{0}, FFirstPing{0};
  std::atomic<std::chrono::steady_clock::rep> FLastPingTick{0}, FLastPongTick{0}, FFirstPingTick{0};
  mutable std::mutex FClockLock;
  std::shared_ptr<TzeqClock> FClock = TzeqClock::Steady();  // guarded by FClockLock
  // Sets a moment in both clocks (see LastPing).
  void Stamp(std::atomic<TDateTime>& aTime, std::atomic<std::chrono::steady_clock::rep>& aTick,
             TDateTime aValue);
  // A ping written now.
  void StampPing();
  TzeqWSQueueOptions FQueueOptions;
  struct TQueued {
    int kind;  // 0 text, 1 binary, 2 ping
    TBytes bytes;
  };
  std::mutex FQueueLock[3];
  std::vector<TQueued> FQueues[3];
  int FReadWait = 10;
  std::unique_ptr<TzeqQueue<TzeqQueueItemBase>> FProtocolData;
  std::mutex FProtocolDataLock;

  friend class TzeqWSClient;
};

class TzeqWSConnectionClient : public TzeqWSConnection {
 public:
  const std::string& Host() const { return FHost; }
  int HostPort() const { return FHostPort; }
  const TzeqWSOptionsClient& Options() const { return FOptions; }

 private:
  std::string FHost;
  int FHostPort = 0;
  TzeqWSOptionsClient FOptions;
  friend class TzeqWSClient;
};

// ---------------------------------------------------------------------------
// Component bases

class TzeqComponent_Base {
 public:
  explicit TzeqComponent_Base(TzeqComponent_Base* aOwner = nullptr) : FOwner(aOwner) {}
  virtual ~TzeqComponent_Base() = default;
  TzeqComponent_Base(const TzeqComponent_Base&) = delete;
  TzeqComponent_Base& operator=(const TzeqComponent_Base&) = delete;

  virtual std::string Version() const { return "1.0.0"; }
  TzeqComponent_Base* Owner() const { return FOwner; }
  bool IsDesigning() const { return FDesigning.load(); }
  bool IsDestroying() const { return FDestroying.load(); }
  bool IsLoading() const { return FLoading.load(); }
  void SetDesigning(bool aValue) { FDesigning = aValue; }
  // Between BeginLoading and Loaded, stored properties are only kept.
  void BeginLoading() { FLoading = true; }
  virtual void Loaded() { FLoading = false; }

 protected:
  void SetDestroying() { FDestroying = true; }

 private:
  TzeqComponent_Base* FOwner;
  std::atomic<bool> FDesigning{false}, FDestroying{false}, FLoading{false};
};

class TzeqSocketComponent_Base : public TzeqComponent_Base {
 public:
  using TzeqComponent_Base::TzeqComponent_Base;
  TwsNotifyEvent NotifyEvents() const { return FNotifyEvents.load(); }
  virtual void SetNotifyEvents(TwsNotifyEvent aValue) { FNotifyEvents = aValue; }
  virtual void DoFreeConnection(TzeqWSConnection* aConnection);
  TzeqCriticalSection& CS() { return FCS; }
  TzeqCriticalSection& CSArray(int aIndex) { return FCSArray[static_cast<std::size_t>(aIndex % 6)]; }

 protected:
  TzeqCriticalSection FCS;
  TzeqCriticalSection FCSArray[6];
  std::atomic<TwsNotifyEvent> FNotifyEvents{neAsynchronous};
};

class TzeqTCPComponent_Base : public TzeqSocketComponent_Base {
 public:
  using TzeqSocketComponent_Base::TzeqSocketComponent_Base;
};

// The kinds of notification, one notify list each.
enum TzeqWSNotifyKind : std::uint8_t {
  nkConnect,
  nkDisconnect,
  nkMessage,
  nkBinary,
  nkError,
  nkException,
  nkComponentException
};

// Events, and their dispatch by NotifyEvents: in the calling thread
// (neNoSync), or through notify lists drained on the main thread
// (neAsynchronous without waiting, neSynchronous waiting).
class TzeqWSComponent_Base : public TzeqTCPComponent_Base {
 public:
  explicit TzeqWSComponent_Base(TzeqComponent_Base* aOwner = nullptr);
  ~TzeqWSComponent_Base() override;

  TzeqWSConnectEvent OnConnect;
  TzeqWSMessageEvent OnMessage;
  TzeqWSBinaryEvent OnBinary;
  TzeqWSFragmentedEvent OnFragmented;
  TzeqWSDisconnectEvent OnDisconnect;
  TzeqWSErrorEvent OnError;
  TzeqWSHandshakeEvent OnHandshake;
  TzeqExceptionEvent OnException;

  bool QueueMessages() const { return FQueueMessages; }
  void SetQueueMessages(bool aValue) { FQueueMessages = aValue; }

  virtual void DoNotifyConnect(TzeqWSConnection* aConnection);
  virtual void DoNotifyDisconnect(TzeqWSConnection* aConnection);
  virtual void DoNotifyMessage(TzeqWSConnection* aConnection);
  virtual void DoNotifyBinary(TzeqWSConnection* aConnection);
  virtual void DoNotifyError(TzeqWSConnection* aConnection);
  virtual void DoNotifyException(TzeqWSConnection* aConnection);
  virtual void DoNotifyComponentException(std::exception_ptr aException);

  virtual void DoEventConnect(TzeqWSConnection* aConnection);
  virtual void DoEventDisconnect(TzeqWSConnection* aConnection, int aCloseCode);
  virtual void DoEventMessage(TzeqWSConnection* aConnection, const std::string& aText);
  virtual void DoEventBinary(TzeqWSConnection* aConnection, TzeqMemoryStream& aData);
  virtual void DoEventError(TzeqWSConnection* aConnection, const std::string& aError);
  virtual void DoEventException(TzeqWSConnection* aConnection, const std::exception& E);

 protected:
  struct TNotifyObject {
    std::shared_ptr<TzeqWSConnection> Connection;
    std::string Text;
    TBytes Bytes;
    int Code = 0;
    std::exception_ptr Exception;
  };
  struct TNotifyState;
  void Dispatch(TzeqWSNotifyKind aKind, std::unique_ptr<TNotifyObject> aObject);
  static void Drain(const std::shared_ptr<TNotifyState>& aState, TzeqWSNotifyKind aKind);
  void RunNotifyObject(TzeqWSNotifyKind aKind, TNotifyObject& aObject);
  // Ends every wait for a main-thread drain (deactivation and destruction).
  void AbandonSynchronousWaits();
  // Called first by every destructor down the chain.
  void BeginDestroy();
  // BeginDestroy, then waits until no notification of this component runs
  // on another thread (for destructors of components whose notifications
  // come from a transport's threads).
  void WaitForNotifications();

  std::shared_ptr<TNotifyState> FNotify;
  bool FQueueMessages = false;
};

// Protocol list, specifications, log file, heartbeat and its timers, TCP
// keep-alive, the watchdog timer and its attempt counter.
class TzeqWSComponent : public TzeqWSComponent_Base {
 public:
  explicit TzeqWSComponent(TzeqComponent_Base* aOwner = nullptr);
  ~TzeqWSComponent() override;

  void SetNotifyEvents(TwsNotifyEvent aValue) override;

  // Reading resets Drafts().Hixie76 to False.
  TzeqWSSpecifications& Specifications();
  void SetSpecifications(const TzeqWSSpecifications& aValue) { FSpecifications.Assign(aValue); }
  TzeqWSLogFile_Options& LogFile() { return FLogFile; }
  void SetLogFile(const TzeqWSLogFile_Options& aValue) { FLogFile.Assign(aValue); }
  TzeqWSHeartBeat_Options& HeartBeat() { return FHeartBeat; }
  void SetHeartBeat(const TzeqWSHeartBeat_Options& aValue) { FHeartBeat.Assign(aValue); }
  TzeqWSTCPKeepAlive_Options& TCPKeepAlive() { return FTCPKeepAlive; }
  void SetTCPKeepAlive(const TzeqWSTCPKeepAlive_Options& aValue) { FTCPKeepAlive.Assign(aValue); }

  void EnterCS() { FCS.Enter(); }
  void LeaveCS() { FCS.Leave(); }
  bool AssignedCS() const { return true; }

  virtual void DoStartHeartBeat();
  virtual void DoStopHeartBeat();
  virtual void DoStartHeartBeatTimeout();
  virtual void DoStopHeartBeatTimeout();
  virtual void DoStartWatchDog();
  virtual void DoStopWatchDog();
  // Counted watchdog attempts since the last successful connect.
  int WatchDogAttempts() const { return FWatchDogAttempts.load(); }
  void SetWatchDogAttempts(int aValue) { FWatchDogAttempts = aValue; }
  // The watchdog settings (the client's WatchDog).
  virtual TzeqWSWatchDogClient_Options& WatchDogOptions() = 0;
  bool WatchDogEnabledAtActivation() const { return FWatchDogEnabled.load(); }
  // For tests and status: whether each timer exists and is enabled.
  bool HeartBeatTimerEnabled();
  bool HeartBeatTimeoutTimerEnabled();
  bool WatchDogTimerEnabled();
  int HeartBeatTimerInterval();
  // The clock of the heartbeat, heartbeat time-out and watchdog timers and
  // of the connections' ping and pong moments (TzeqClock::Steady() by
  // default; null sets that again). Set it before activating: timers that
  // exist already take it from their next pass, connections made from then on.
  std::shared_ptr<TzeqClock> Clock() const;
  void SetClock(std::shared_ptr<TzeqClock> aValue);
  // Where the heartbeat and heartbeat time-out ticks of the current
  // connection run: the timer host of its protocol engine (the connection's
  // owner thread), or threads of their own when null. The activation clears
  // it before each connect; a heartbeat running elsewhere moves on its next start.
  void SetTimerHost(std::shared_ptr<TzeqTimerHost> aValue);

 protected:
  virtual void OnHeartBeatEvent(TzeqTimer* Sender) = 0;
  virtual void OnHeartBeatTimeoutEvent(TzeqTimer* Sender) = 0;
  virtual void OnWatchDogEvent(TzeqTimer* Sender) = 0;
  virtual void OnTimerExceptionEvent(TzeqTimer* Sender, const std::exception& E) = 0;
  // Frees both heartbeat timers (the activation does, before each connect).
  void FreeHeartBeatTimers();
  // Frees every timer (destruction), after the running ticks (FTicks).
  void FreeTimers();

  std::vector<TzeqWSProtocol*> ProtocolsSnapshot();
  std::recursive_mutex FProtocolsLock;
  std::vector<TzeqWSProtocol*> FProtocols;  // not owned

  TzeqWSSpecifications FSpecifications;
  TzeqWSLogFile_Options FLogFile;
  TzeqWSHeartBeat_Options FHeartBeat;
  TzeqWSTCPKeepAlive_Options FTCPKeepAlive;
  std::recursive_mutex FTimersLock;
  std::unique_ptr<TzeqTimer> FHeartBeatTimer;
  std::unique_ptr<TzeqTimer> FHeartBeatTimeoutTimer;
  std::unique_ptr<TzeqTimer> FWatchDogTimer;
  std::shared_ptr<TzeqTimerHost> FTimerHost;  // under FTimersLock
  // The ticks of the three timers: closed at destruction, before the timers go.
  std::shared_ptr<TzeqTickGuard> FTicks = std::make_shared<TzeqTickGuard>();
  std::atomic<int> FWatchDogAttempts{0};
  std::atomic<bool> FWatchDogEnabled{false};
  mutable std::mutex FClockLock;
  std::shared_ptr<TzeqClock> FClock = TzeqClock::Steady();  // guarded by FClockLock
};

// WatchDog, the kept connection, protocol registration and the writes.
class TzeqWSComponent_Client : public TzeqWSComponent {
 public:
  explicit TzeqWSComponent_Client(TzeqComponent_Base* aOwner = nullptr) : TzeqWSComponent(aOwner) {}

  TzeqWSWatchDogClient_Options& WatchDog() { return FWatchDog; }
  void SetWatchDog(const TzeqWSWatchDogClient_Options& aValue) { FWatchDog.Assign(aValue); }
  TzeqWSWatchDogClient_Options& WatchDogOptions() override { return FWatchDog; }
  bool FreeConnectionOnDestroy() const { return FFreeConnectionOnDestroy.load(); }
  void SetFreeConnectionOnDestroy(bool aValue) { FFreeConnectionOnDestroy = aValue; }

  void RegisterProtocol(TzeqWSProtocol* aObject);
  void UnRegisterProtocol(TzeqWSProtocol* aObject);
  virtual void DoRegisterProtocol(TzeqWSProtocol* aObject);
  virtual void DoUnRegisterProtocol(TzeqWSProtocol* aObject);

  virtual void WriteData(const std::string& aText, int aSize = 0, bool aStreaming = false) = 0;
  virtual void WriteData(TzeqMemoryStream& aStream, int aSize = 0, bool aStreaming = false) = 0;
  virtual std::string WriteAndWaitData(const std::string& aText, int aTimeout) = 0;

 protected:
  TzeqWSWatchDogClient_Options FWatchDog;
  std::atomic<bool> FFreeConnectionOnDestroy{false};
  std::shared_ptr<TzeqWSConnection> FKeptConnection;
};

// Address, port, TLS and Active.
class TzeqWSComponent_WSClient : public TzeqWSComponent_Client {
 public:
  explicit TzeqWSComponent_WSClient(TzeqComponent_Base* aOwner = nullptr) : TzeqWSComponent_Client(aOwner) {}

  const std::string& BoundIP() const { return FBoundIP; }
  void SetBoundIP(const std::string& aValue) { FBoundIP = aValue; }
  int BoundPort() const { return FBoundPort; }
  void SetBoundPort(int aValue) { FBoundPort = aValue; }
  int BoundPortMax() const { return FBoundPortMax; }
  void SetBoundPortMax(int aValue) { FBoundPortMax = aValue; }
  int BoundPortMin() const { return FBoundPortMin; }
  void SetBoundPortMin(int aValue) { FBoundPortMin = aValue; }
  const std::string& Host() const { return FHost; }
  void SetHost(const std::string& aValue) { FHost = aValue; }
  int Port() const { return FPort; }
  void SetPort(int aValue) { FPort = aValue; }
  bool TLS() const { return FTLS; }
  void SetTLS(bool aValue) { FTLS = aValue; }
  TzeqWSTLS_Options& TLSOptions() { return FTLSOptions; }
  void SetTLSOptions(const TzeqWSTLS_Options& aValue) { FTLSOptions.Assign(aValue); }

  virtual bool Active() = 0;
  virtual void SetActive(bool aValue) = 0;

 protected:
  std::string FBoundIP;
  int FBoundPort = 0, FBoundPortMax = 0, FBoundPortMin = 0;
  std::string FHost;
  int FPort = 80;
  bool FTLS = false;
  TzeqWSTLS_Options FTLSOptions;
};

class TzeqWSComponent_Client_Indy : public TzeqWSComponent_WSClient {
 public:
  explicit TzeqWSComponent_Client_Indy(TzeqComponent_Base* aOwner = nullptr)
      : TzeqWSComponent_WSClient(aOwner) {}
  TzeqWSThrottle_Options& Throttle() { return FThrottle; }
  void SetThrottle(const TzeqWSThrottle_Options& aValue) { FThrottle.Assign(aValue); }

 protected:
  TzeqWSThrottle_Options FThrottle;
};

// ---------------------------------------------------------------------------
// The client transport component.

class TzeqWSClient : public TzeqWSComponent_Client_Indy {
 public:
  explicit TzeqWSClient(TzeqComponent_Base* aOwner = nullptr);
  ~TzeqWSClient() override;

  // True exactly while a connection object exists. Setting True connects
  // (blocking the calling thread), False disconnects; nothing is raised to
  // the caller: failures go to OnException / OnError. Setting False while
  // another thread connects ends that connect at once ("Connect aborted.").
  bool Active() override;
  void SetActive(bool aValue) override;
  // True from a SetActive(False) until the next SetActive(True): the
  // connection that goes meanwhile was let go, not lost.
  bool DeactivateRequested() const { return FDeactivateRequested.load(); }
  // The message of the last connect that failed (cleared when one starts).
  std::string LastConnectError() const;
  // A connect is under way (on any thread).
  bool Connecting() const { return FConnecting; }
  void Loaded() override;
  // Write-only: scheme://host[:port][/path][?query].
  void SetURL(const std::string& aValue);
  int ConnectTimeout() const { return FConnectTimeout; }
  void SetConnectTimeout(int aValue) { FConnectTimeout = aValue; }
  int ReadTimeout() const { return FReadTimeout; }
  void SetReadTimeout(int aValue) { FReadTimeout = aValue; }
  int WriteTimeout() const { return FWriteTimeout; }
  void SetWriteTimeout(int aValue) { FWriteTimeout = aValue; }
  TzeqWSProxy_Options& Proxy() { return FProxy; }
  void SetProxy(const TzeqWSProxy_Options& aValue) { FProxy.Assign(aValue); }
  TIdIPVersion IPVersion() const { return FIPVersion; }
  void SetIPVersion(TIdIPVersion aValue) { FIPVersion = aValue; }
  TzeqWSOptionsClient& Options() { return FOptions; }
  void SetOptions(const TzeqWSOptionsClient& aValue) { FOptions.Assign(aValue); }
  TzeqWSQueueOptions& QueueOptions() { return FQueueOptions; }
  void SetQueueOptions(const TzeqWSQueueOptions& aValue) { FQueueOptions.Assign(aValue); }
  TzeqWSAuthentication_Options& Authentication() { return FAuthentication; }
  void SetAuthentication(const TzeqWSAuthentication_Options& aValue) { FAuthentication.Assign(aValue); }
  int LingerState() const { return FLingerState; }
  void SetLingerState(int aValue) { FLingerState = aValue; }
  bool UseNagle() const { return FUseNagle; }
  void SetUseNagle(bool aValue) { FUseNagle = aValue; }

  // The current connection object, or nullptr.
  TzeqWSConnection* Connection();
  // The same, kept alive for as long as the caller holds it.
  std::shared_ptr<TzeqWSConnection> CurrentConnection();
  // The protocol string: the bound protocol components' names, comma-separated.
  std::string Protocol();
  static bool MatchesProtocol(const std::string& aProtocol, TzeqWSProtocol* aObject);
  // The socket layer's TCP client of the current (or last) activation.
  std::shared_ptr<TzeqWSCustomClient> TCPClient();
  // The TLS handler in use, or nullptr.
  TzeqIdSSLIOHandlerSocketOpenSSL* SSLHandler();

  void Start();
  void Stop();
  bool Connect(int aTimeout);
  bool Disconnect(int aTimeout);
  bool Connected();
  void WriteData(const std::string& aText, int aSize = 0, bool aStreaming = false) override;
  void WriteData(TzeqMemoryStream& aStream, int aSize = 0, bool aStreaming = false) override;
  std::string WriteAndWaitData(const std::string& aText, int aTimeout) override;
  void Ping(const std::string& aText = "");
  bool Ping(int aTimeout, const std::string& aText);

  void SetNotifyEvents(TwsNotifyEvent aValue) override;
  void DoFreeConnection(TzeqWSConnection* aConnection) override;

  // Dispatch to the matching protocol components (or the client's own events).
  void DoNotifyConnect(TzeqWSConnection* aConnection) override;
  void DoNotifyDisconnect(TzeqWSConnection* aConnection) override;
  void DoNotifyMessage(TzeqWSConnection* aConnection) override;
  void DoNotifyBinary(TzeqWSConnection* aConnection) override;
  void DoNotifyError(TzeqWSConnection* aConnection) override;
  void DoNotifyException(TzeqWSConnection* aConnection) override;
  void DoEventConnect(TzeqWSConnection* aConnection) override;
  void DoEventDisconnect(TzeqWSConnection* aConnection, int aCloseCode) override;

  // Report an exception / an error of a connection (see OnException, OnError).
  virtual void DoConnectionException(TzeqWSConnection* aConnection, const std::string& aMsg,
                                     std::exception_ptr aException, bool aDisconnect);
  virtual void DoConnectionError(TzeqWSConnection* aConnection, const std::string& aMsg);
  // A failed write: handed to the read thread, which reports it (see FailWrite).
  void DoWriteFailure(TzeqWSConnection& aConnection, const std::string& aMsg);
  // The watchdog was enabled at activation and has attempts left (a
  // disconnect or a failed activation starts it only then).
  bool WatchDogMayRetry();

  TzeqWSSSLGetHandlerEvent OnSSLGetHandler;
  TzeqWSSSLAfterCreateHandlerEvent OnSSLAfterCreateHandler;
  TzeqWSSSLVerifyPeerEvent OnSSLVerifyPeer;
  TzeqWSLoadBalancerErrorEvent OnLoadBalancerError;
  TzeqWSBeforeHeartBeatEvent OnBeforeHeartBeat;
  TzeqWSBeforeWatchDogEvent OnBeforeWatchDog;
  TzeqNotifyEvent OnBeforeConnect;

 protected:
  void OnHeartBeatEvent(TzeqTimer* Sender) override;
  void OnHeartBeatTimeoutEvent(TzeqTimer* Sender) override;
  void OnWatchDogEvent(TzeqTimer* Sender) override;
  void OnTimerExceptionEvent(TzeqTimer* Sender, const std::exception& E) override;

  // Ends every thread that calls into the component and releases the
  // connection, without notifications. The destructor of the most derived
  // class calls it first (a subclass's destructor should too), so that no
  // thread runs component code while the object is taken apart.
  void Teardown();
  virtual void DoActivate();
  virtual void DoDeactivate();
  void DoPrepareTLS();
  void DoInstallProxy(TzeqWSCustomClient& aTCPClient);
  void DoStopReadThread(TzeqWSConnection& aConnection);
  void FreeTCPClient();

  // Callbacks of the TCP client and the connection.
  void OnClientConnectedEvent(TzeqWSCustomClient* aTCPClient);
  void OnClientThreadEvent(TzeqWSCustomClient* aTCPClient);
  void OnClientReadEvent(TzeqWSCustomClient* aTCPClient);
  void OnClientReadExceptionEvent(TzeqWSCustomClient* aTCPClient, const std::exception& E);
  void OnClientStatusEvent(TzeqWSCustomClient* aTCPClient, TIdStatus aStatus);
  void OnClientDisconnectedEvent(TzeqWSCustomClient* aTCPClient);
  void OnClientBinaryEvent(TzeqWSConnection* aConnection, TzeqMemoryStream& aStream);
  void OnClientMessageEvent(TzeqWSConnection* aConnection, const std::string& aText);
  void OnClientEnabledEvent(TzeqWSConnection* aConnection);
  void OnClientBeforeDisconnectEvent(TzeqWSConnection* aConnection);
  // WebSocket road: the opening handshake of aConnection (OnHandshake may
  // change the request's header lines first).
  void DoHandshakeRFC6455(TzeqWSConnectionClient& aConnection, TzeqWSCustomClient& aTCPClient);
  std::shared_ptr<TzeqWSConnectionClient> NewConnection();

  // The current connection when it belongs to aTCPClient.
  std::shared_ptr<TzeqWSConnection> ConnectionOf(TzeqWSCustomClient* aTCPClient);
  void SetCurrentConnection(std::shared_ptr<TzeqWSConnection> aConnection);
  void StateChanged();
  void SpawnHelper(std::function<void()> aWork);

  int FConnectTimeout = 0;
  int FReadTimeout = -1;
  int FWriteTimeout = 0;
  TzeqWSProxy_Options FProxy;
  TIdIPVersion FIPVersion = Id_IPv4;
  TzeqWSOptionsClient FOptions;
  TzeqWSQueueOptions FQueueOptions;
  TzeqWSAuthentication_Options FAuthentication;
  int FLingerState = -1;
  bool FUseNagle = false;

  mutable std::mutex FConnectionLock;  // guards FWSConnection, FKeptConnection and FTCPClient
  std::shared_ptr<TzeqWSConnection> FWSConnection;
  std::shared_ptr<TzeqWSCustomClient> FTCPClient;
  std::unique_ptr<TzeqIdSSLIOHandlerSocketOpenSSL> FSSLHandlerOwned;
  TzeqIdSSLIOHandlerSocketOpenSSL* FSSLHandler = nullptr;
  std::unique_ptr<TzeqIdConnectThroughHttpProxy> FHTTPProxy;
  std::unique_ptr<TzeqIdSocksInfo> FSocksInfo;
  std::unique_ptr<TzeqIdLogFile> FLogFileIntercept;
  std::unique_ptr<TzeqIdInterceptThrottler> FThrottleIntercept;

  std::atomic<bool> FDisconnecting{false};
  std::atomic<bool> FReadingThread{false};
  bool FActive = false;
  std::atomic<bool> FConnecting{false};
  std::atomic<bool> FDeactivateRequested{false};
  std::string FLastConnectError;   // guarded by FConnectionLock
  bool FConnectCancelled = false;  // guarded by FConnectionLock: the connect under way must end
  std::atomic<bool> FThreadStart{false};

  std::mutex FStateLock;
  std::condition_variable FStateChanged;

  struct THelper {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex FHelpersLock;
  std::vector<THelper> FHelpers;
  bool FHelpersClosed = false;  // Teardown has collected the helpers (FHelpersLock)
  std::shared_ptr<int> FLifeToken;
  std::atomic<bool> FTornDown{false};

  // Calls from a TCP client's threads into the component. A read thread
  // that could not be joined (it ended its own connection) may still be
  // finishing one when the component goes: Teardown waits until none is in
  // progress, apart from those of its own caller.
  std::mutex FInsideLock;
  std::condition_variable FInsideChanged;
  int FInside = 0;
  void Inside(const std::function<void()>& aCall);
  void WaitUntilNoneInside();
};

// The published client transport component.
class TzeqWebSocketClient : public TzeqWSClient {
 public:
  explicit TzeqWebSocketClient(TzeqComponent_Base* aOwner = nullptr) : TzeqWSClient(aOwner) {}
  ~TzeqWebSocketClient() override { Teardown(); }
};

// ---------------------------------------------------------------------------
// Protocol components: bound to a client through Client, they receive its
// notifications for the connections whose protocol string matches their name.

class TzeqWSProtocol : public TzeqWSComponent_Base {
 public:
  explicit TzeqWSProtocol(TzeqComponent_Base* aOwner = nullptr) : TzeqWSComponent_Base(aOwner) {}
  const std::string& Guid() const { return FGuid; }
  void SetGuid(const std::string& aValue) { FGuid = aValue; }
  // The protocol name the client matches (may list several, comma-separated).
  const std::string& Protocol() const { return FProtocol; }
  void SetProtocol(const std::string& aValue) { FProtocol = aValue; }
  // 0: received bytes as text; 1: as binary.
  int MessageType() const { return FMessageType; }
  void SetMessageType(int aValue) { FMessageType = aValue; }
  // The keep-alive at a heartbeat tick; True when the protocol did it (then
  // the client sends no ping of its own).
  virtual bool DoHeartBeat() { return false; }
  // The client this protocol is bound to was destroyed.
  virtual void ClientDestroyed() {}

 protected:
  std::string FGuid;
  std::string FProtocol;
  int FMessageType = 0;
};

class TzeqWSProtocol_Client : public TzeqWSProtocol {
 public:
  explicit TzeqWSProtocol_Client(TzeqComponent_Base* aOwner = nullptr) : TzeqWSProtocol(aOwner) {}
  ~TzeqWSProtocol_Client() override;

  // Binding: registers with the new client (taking its NotifyEvents) and
  // unregisters from the old one.
  TzeqWSClient* Client() const { return FClient.load(); }
  void SetClient(TzeqWSClient* aValue);
  TzeqWSComponent_Base* Broker() const { return FBroker; }
  void SetBroker(TzeqWSComponent_Base* aValue) { FBroker = aValue; }
  void Loaded() override;

  // Writes through the client (nothing without one).
  void WriteData(const std::string& aText, int aSize = 0, bool aStreaming = false);
  void WriteData(TzeqMemoryStream& aStream, int aSize = 0, bool aStreaming = false);

  // The protocol's own connect event: stops the client's watchdog and resets its attempts.
  void DoEventConnect(TzeqWSConnection* aConnection) override;
  // The protocol's own disconnect event: stops the client's heartbeat timers
  // and starts its watchdog when it is enabled and has attempts left.
  void DoEventDisconnect(TzeqWSConnection* aConnection, int aCloseCode) override;
  void DoFreeConnection(TzeqWSConnection* aConnection) override;
  void ClientDestroyed() override;

 protected:
  std::atomic<TzeqWSClient*> FClient{nullptr};
  TzeqWSClient* FLoadingClient = nullptr;
  TzeqWSComponent_Base* FBroker = nullptr;
};

class TzeqWSProtocol_Client_Base : public TzeqWSProtocol_Client {
 public:
  explicit TzeqWSProtocol_Client_Base(TzeqComponent_Base* aOwner = nullptr) : TzeqWSProtocol_Client(aOwner) {}
};

}  // namespace zeq
