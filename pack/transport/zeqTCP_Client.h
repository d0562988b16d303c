// The TCP client under the transport component: name resolution, a connect
// with a time-out, bound address and port range, socket options, an input
// buffer filled by waiting in poll() on the socket and a wake-up descriptor,
// whole writes, TLS through OpenSSL, HTTP CONNECT and SOCKS 4/4a/5 tunnels,
// a traffic log and a throttle, and the read thread that feeds the client.
//
// Threads, locks and lifetimes: see docs/threads.md.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zeqClasses.h"

struct sockaddr;

struct addrinfo;

namespace zeq {

enum TIdIPVersion : std::uint8_t { Id_IPv4 = 0, Id_IPv6 = 1 };
enum TIdStatus : std::uint8_t {
  hsResolving,
  hsConnecting,
  hsConnected,
  hsDisconnecting,
  hsDisconnected,
  hsStatusText
};
enum TzeqTCPMode : std::uint8_t { tcpmDefault = 0, tcpmCommands = 1 };

// ---------------------------------------------------------------------------
// Exceptions of the socket layer.

class EIdException : public Exception {
 public:
  using Exception::Exception;
};
// The peer closed the connection in an orderly way (the silent, graceful kind).
class EIdConnClosedGracefully : public EIdException {
 public:
  EIdConnClosedGracefully() : EIdException("Connection Closed Gracefully.") {}
};
// The socket was closed on this side.
class EIdClosedSocket : public EIdException {
 public:
  EIdClosedSocket() : EIdException("Disconnected.") {}
};
class EIdNotConnected : public EIdException {
 public:
  EIdNotConnected() : EIdException("Not Connected.") {}
};
class EIdConnectTimeout : public EIdException {
 public:
  EIdConnectTimeout() : EIdException("Connect timed out.") {}
};
class EIdReadTimeout : public EIdException {
 public:
  EIdReadTimeout() : EIdException("Read timed out.") {}
};
// An operating-system error; LastError is errno.
class EIdSocketError : public EIdException {
 public:
  EIdSocketError(int aLastError, const std::string& aMessage)
      : EIdException(aMessage), FLastError(aLastError) {}
  int LastError() const { return FLastError; }

 private:
  int FLastError;
};
class EIdResolveError : public EIdException {
 public:
  using EIdException::EIdException;
};
// TLS set-up, handshake or verification failed.
class EIdOSSLError : public EIdException {
 public:
  using EIdException::EIdException;
};
// A proxy refused the tunnel or answered with something that is not its protocol.
class EIdProxyError : public EIdException {
 public:
  using EIdException::EIdException;
};

// The reasons on OpenSSL's error queue, joined by "; " (the queue is emptied).
std::string OpenSSLErrorText();

// ---------------------------------------------------------------------------
// Raw, blocking I/O on the socket while the connection is being set up
// (proxy handshakes), bounded by the connect's deadline.
class TzeqIdHandshakeIO {
 public:
  virtual ~TzeqIdHandshakeIO() = default;
  virtual void Send(const void* aData, std::size_t aCount) = 0;
  // Reads up to aCount bytes; 0 when the peer has closed.
  virtual std::size_t Recv(void* aData, std::size_t aCount) = 0;
  // Closes the socket and connects to the same proxy again.
  virtual void Reconnect() = 0;
  // Reads exactly aCount bytes; a close before that raises EIdProxyError with aWhat.
  void RecvExact(void* aData, std::size_t aCount, const std::string& aWhat);
};

// ---------------------------------------------------------------------------
// Transparent proxies: the socket connects to the proxy, which then opens a
// tunnel to the real host.

class TzeqIdCustomTransparentProxy {
 public:
  virtual ~TzeqIdCustomTransparentProxy() = default;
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
  // Asks the proxy, over aIO, for a tunnel to aHost:aPort.
  virtual void MakeConnection(TzeqIdHandshakeIO& aIO, const std::string& aHost, int aPort,
                              TIdIPVersion aIPVersion) = 0;

 protected:
  bool FEnabled = false;
  std::string FHost;
  int FPort = 0;
  std::string FUsername;
  std::string FPassword;
};

// HTTP CONNECT (HTTP/1.0), with Basic proxy credentials after a 407 answer.
class TzeqIdConnectThroughHttpProxy : public TzeqIdCustomTransparentProxy {
 public:
  void MakeConnection(TzeqIdHandshakeIO& aIO, const std::string& aHost, int aPort,
                      TIdIPVersion aIPVersion) override;
};

enum TzeqIdSocksVersion : std::uint8_t { svNoSocks = 0, svSocks4 = 1, svSocks4A = 2, svSocks5 = 3 };
enum TzeqIdSocksAuthentication : std::uint8_t { saNoAuthentication = 0, saUsernamePassword = 1 };

// SOCKS 4 (address resolved here), 4a (name resolved by the proxy) and 5
// (no authentication, or user name and password).
class TzeqIdSocksInfo : public TzeqIdCustomTransparentProxy {
 public:
  TzeqIdSocksVersion Version() const { return FVersion; }
  void SetVersion(TzeqIdSocksVersion aValue) { FVersion = aValue; }
  TzeqIdSocksAuthentication Authentication() const { return FAuthentication; }
  void SetAuthentication(TzeqIdSocksAuthentication aValue) { FAuthentication = aValue; }
  void MakeConnection(TzeqIdHandshakeIO& aIO, const std::string& aHost, int aPort,
                      TIdIPVersion aIPVersion) override;

 private:
  void MakeSocks4Connection(TzeqIdHandshakeIO& aIO, const std::string& aHost, int aPort);
  void MakeSocks5Connection(TzeqIdHandshakeIO& aIO, const std::string& aHost, int aPort);
  TzeqIdSocksVersion FVersion = svSocks5;
  TzeqIdSocksAuthentication FAuthentication = saNoAuthentication;
};

// ---------------------------------------------------------------------------
// TLS over OpenSSL. The handler holds the settings and the SSL context; the
// TCP client makes one TLS session per connection from it.

class TzeqIdSSLIOHandlerSocketOpenSSL {
 public:
  TzeqIdSSLIOHandlerSocketOpenSSL();
  ~TzeqIdSSLIOHandlerSocketOpenSSL();
  TzeqIdSSLIOHandlerSocketOpenSSL(const TzeqIdSSLIOHandlerSocketOpenSSL&) = delete;
  TzeqIdSSLIOHandlerSocketOpenSSL& operator=(const TzeqIdSSLIOHandlerSocketOpenSSL&) = delete;

  // Protocol versions as OpenSSL numbers (TLS1_2_VERSION ...); 0 leaves that end open.
  int MinVersion() const { return FMinVersion; }
  void SetMinVersion(int aValue) { FMinVersion = aValue; }
  int MaxVersion() const { return FMaxVersion; }
  void SetMaxVersion(int aValue) { FMaxVersion = aValue; }
  const std::string& CertFile() const { return FCertFile; }
  void SetCertFile(const std::string& aValue) { FCertFile = aValue; }
  const std::string& KeyFile() const { return FKeyFile; }
  void SetKeyFile(const std::string& aValue) { FKeyFile = aValue; }
  // Trusted roots; empty means the system's trusted roots.
  const std::string& RootCertFile() const { return FRootCertFile; }
  void SetRootCertFile(const std::string& aValue) { FRootCertFile = aValue; }
  // Answers the key file's password prompt.
  void SetPassword(const std::string& aValue) { FPassword = aValue; }
  const std::string& CurveList() const { return FCurveList; }
  void SetCurveList(const std::string& aValue) { FCurveList = aValue; }
  const std::vector<std::string>& ALPNProtocols() const { return FALPNProtocols; }
  void SetALPNProtocols(const std::vector<std::string>& aValue) { FALPNProtocols = aValue; }
  // Verify the peer's certificate chain, and its name against HostToCheck.
  bool VerifyPeer() const { return FVerifyPeer; }
  void SetVerifyPeer(bool aValue) { FVerifyPeer = aValue; }
  // Maximum chain depth; 0 or less keeps OpenSSL's default.
  int VerifyDepth() const { return FVerifyDepth; }
  void SetVerifyDepth(int aValue) { FVerifyDepth = aValue; }
  // The name (or address) the certificate must be issued for; empty means
  // the host the TCP client connects to. With a proxy this stays the real
  // host, never the proxy's.
  const std::string& HostToCheck() const { return FHostToCheck; }
  void SetHostToCheck(const std::string& aValue) { FHostToCheck = aValue; }
  // Called for each certificate of the chain while verifying; the result
  // decides (AOk is OpenSSL's own verdict).
  std::function<bool(X509* aCertificate, bool AOk, int ADepth, int AError)> OnVerifyPeer;

  // The SSL context, built from the settings on first use (changes after
  // that have no effect). Raises EIdOSSLError when a file does not load.
  SSL_CTX* SSLContext();
  // A TLS session for one connection on aSocket, with SNI and the name check set.
  SSL* NewSession(int aSocket, const std::string& aHost);
  // The ALPN protocol the peer selected, after the handshake.
  static std::string SelectedALPN(SSL* aSSL);

 private:
  static int VerifyCallback(int aPreverifyOk, X509_STORE_CTX* aStore);
  static int PasswordCallback(char* aBuf, int aSize, int aRWFlag, void* aUserData);
  std::mutex FLock;
  SSL_CTX* FContext = nullptr;
  int FMinVersion = 0;
  int FMaxVersion = 0;
  std::string FCertFile, FKeyFile, FRootCertFile, FPassword, FCurveList, FHostToCheck;
  std::vector<std::string> FALPNProtocols;
  bool FVerifyPeer = true;
  int FVerifyDepth = 0;
};

// ---------------------------------------------------------------------------
// Intercepts: see (and may delay) the application bytes in both directions.

class TzeqIdConnectionIntercept {
 public:
  virtual ~TzeqIdConnectionIntercept() = default;
  // The next intercept of the chain (not owned).
  TzeqIdConnectionIntercept* Intercept() const { return FIntercept; }
  void SetIntercept(TzeqIdConnectionIntercept* aValue) { FIntercept = aValue; }
  virtual void Connect(const std::string& /*aPeer*/) {}
  virtual void Disconnect() {}
  virtual void Receive(const std::uint8_t* /*aData*/, std::size_t /*aCount*/) {}
  virtual void Send(const std::uint8_t* /*aData*/, std::size_t /*aCount*/) {}

 private:
  TzeqIdConnectionIntercept* FIntercept = nullptr;
};

// Writes every byte sent and received to a file, one line per chunk in
// hexadecimal with its time and direction. The file is created readable and
// writable by its owner only: it holds whatever crosses the socket,
// credentials included.
class TzeqIdLogFile : public TzeqIdConnectionIntercept {
 public:
  ~TzeqIdLogFile() override;
  const std::string& Filename() const { return FFilename; }
  void SetFilename(const std::string& aValue) { FFilename = aValue; }
  void Connect(const std::string& aPeer) override;
  void Disconnect() override;
  void Receive(const std::uint8_t* aData, std::size_t aCount) override;
  void Send(const std::uint8_t* aData, std::size_t aCount) override;

 private:
  void WriteLine(const std::string& aLine);
  void Open();
  std::mutex FLock;
  std::string FFilename;
  std::FILE* FFile = nullptr;
};

// Delays each chunk so that the traffic stays under BitsPerSec (0: no limit).
// A close of the connection ends a delay at once.
class TzeqIdInterceptThrottler : public TzeqIdConnectionIntercept {
 public:
  std::int64_t BitsPerSec() const { return FBitsPerSec; }
  void SetBitsPerSec(std::int64_t aValue) { FBitsPerSec = aValue; }
  void Connect(const std::string& aPeer) override;
  void Disconnect() override;
  void Receive(const std::uint8_t* /*aData*/, std::size_t aCount) override { Delay(aCount); }
  void Send(const std::uint8_t* /*aData*/, std::size_t aCount) override { Delay(aCount); }

 private:
  void Delay(std::size_t aCount);
  std::mutex FLock;
  std::condition_variable FClosed;
  bool FDisconnected = false;
  std::atomic<std::int64_t> FBitsPerSec{0};
};

// ---------------------------------------------------------------------------
// The TCP client.

class TzeqIdTCPClient {
 public:
  TzeqIdTCPClient();
  virtual ~TzeqIdTCPClient();
  TzeqIdTCPClient(const TzeqIdTCPClient&) = delete;
  TzeqIdTCPClient& operator=(const TzeqIdTCPClient&) = delete;

  const std::string& Host() const { return FHost; }
  void SetHost(const std::string& aValue) { FHost = aValue; }
  int Port() const { return FPort; }
  void SetPort(int aValue) { FPort = aValue; }
  const std::string& BoundIP() const { return FBoundIP; }
  void SetBoundIP(const std::string& aValue) { FBoundIP = aValue; }
  int BoundPort() const { return FBoundPort; }
  void SetBoundPort(int aValue) { FBoundPort = aValue; }
  int BoundPortMin() const { return FBoundPortMin; }
  void SetBoundPortMin(int aValue) { FBoundPortMin = aValue; }
  int BoundPortMax() const { return FBoundPortMax; }
  void SetBoundPortMax(int aValue) { FBoundPortMax = aValue; }
  bool UseNagle() const { return FUseNagle; }
  void SetUseNagle(bool aValue) { FUseNagle = aValue; }
  TIdIPVersion IPVersion() const { return FIPVersion; }
  void SetIPVersion(TIdIPVersion aValue) { FIPVersion = aValue; }
  // Limit for the whole connect (resolving aside): TCP, proxy and TLS; 0 means none.
  int ConnectTimeout() const { return FConnectTimeout; }
  void SetConnectTimeout(int aValue) { FConnectTimeout = aValue; }
  // Limit for each read while connecting (proxy and TLS handshakes); -1 or 0 means none.
  int ReadTimeout() const { return FReadTimeout; }
  void SetReadTimeout(int aValue) { FReadTimeout = aValue; }
  // SO_LINGER in seconds; -1 leaves the system default.
  int LingerState() const { return FLingerState; }
  void SetLingerState(int aValue) { FLingerState = aValue; }
  // Limit for one blocked write: how long a write may wait without the peer
  // taking a byte (also set as SO_SNDTIMEO). 0: kDefaultWriteTimeoutMs, or
  // the connect time-out when that is longer - a write never waits without
  // a bound for a peer that reads nothing.
  int WriteTimeout() const { return FWriteTimeout.load(); }
  void SetWriteTimeout(int aValue);
  static constexpr int kDefaultWriteTimeoutMs = 30000;
  // The bound a blocked write waits for now (never 0 or less).
  int EffectiveWriteTimeout() const;
  void SetKeepAlive(bool aEnabled, int aTimeMs, int aIntervalMs);

  // TLS handler (not owned); nullptr for plain TCP.
  TzeqIdSSLIOHandlerSocketOpenSSL* IOHandlerSSL() const { return FSSLHandler; }
  void SetIOHandlerSSL(TzeqIdSSLIOHandlerSocketOpenSSL* aValue) { FSSLHandler = aValue; }
  // Transparent proxy (not owned); used when it is enabled.
  TzeqIdCustomTransparentProxy* TransparentProxy() const { return FProxy; }
  void SetTransparentProxy(TzeqIdCustomTransparentProxy* aValue) { FProxy = aValue; }
  // First intercept of the chain (not owned).
  TzeqIdConnectionIntercept* Intercept() const { return FIntercept; }
  void SetIntercept(TzeqIdConnectionIntercept* aValue) { FIntercept = aValue; }

  // Resolves, connects (through the proxy, then TLS) and calls OnConnected.
  // Blocks the calling thread; raises on failure.
  virtual void Connect();
  // Closes the socket (no goodbye is written) and reports hsDisconnected.
  virtual void Disconnect(bool aNotifyPeer = false);
  virtual bool Connected();
  // The socket is connected and not closed on this side.
  bool SocketOpen() const { return FOpen && !FClosed; }
  // Reports hsDisconnected without touching the socket.
  void ReportDisconnected() { DoStatus(hsDisconnected, ""); }
  // Ends a connect under way and every wait on the socket; the socket is closed.
  void Abort();
  // Ends a connect under way from another thread ("Connect aborted."): its
  // name resolution, TCP connect, proxy and TLS handshakes. A connect that
  // has already completed sees it as a closed socket.
  void CancelConnect();
  // A cancel or an abort has come: the connect under way must end.
  bool Aborted() const { return FAborted.load(); }

  // The input buffer.
  bool InputBufferIsEmpty();
  std::size_t InputBufferSize();
  TBytes ExtractInputBuffer();
  void ClearInputBuffer();
  // Puts bytes back in front of the input buffer (read ahead while connecting).
  void UnreadInput(const TBytes& aBytes);
  // Waits up to aTimeoutMs (-1: without limit) for data, a close or a wake-up
  // of the reader, and moves what arrived into the input buffer. True when
  // the buffer is not empty.
  bool CheckForDataOnSource(int aTimeoutMs);
  // Raises EIdConnClosedGracefully when the peer has closed (and, unless
  // aIgnoreBuffer, the buffer is empty), EIdClosedSocket when closed here.
  void CheckForDisconnect(bool aRaiseExceptionIfDisconnected = true, bool aIgnoreBuffer = false);
  // Writes all bytes; blocks until the socket has taken them.
  void Write(const std::uint8_t* aData, std::size_t aCount);
  void Write(const TBytes& aBytes) { Write(aBytes.data(), aBytes.size()); }
  // Wakes the reader's wait (CheckForDataOnSource) for good.
  void WakeReader();
  // Ends the reader's current wait once, so that its thread runs another
  // pass (it flushes queued writes there).
  void WakeReaderPass();
  // Closes the socket without reporting a status: a peer's close seen by the
  // reader, or a TLS session that must end.
  void CloseSocket();
  // A write that failed is reported by the reading thread, never by the
  // writer: a writer may hold the locks of whoever writes through it, and a
  // disconnect handler that stops those writers would wait for itself. The
  // first failure is kept, further writes fail at once, and the reader is
  // woken to report it (after the input already read is handed on).
  void FailWrite(const std::string& aMessage);
  bool WriteFailed() const { return FWriteFailed.load(); }
  std::string WriteFailure() const;

  int Handle() const { return FSocket; }
  std::string PeerIP() const;
  int PeerPort() const;
  std::string LocalIP() const;
  int LocalPort() const;
  // The TLS session of the connection, or nullptr.
  SSL* SSLSession() const { return FSSL; }

  std::function<void()> OnConnected;
  std::function<void(TIdStatus aStatus, const std::string& aText)> OnStatus;

 protected:
  virtual void DoOnConnected();
  void DoStatus(TIdStatus aStatus, const std::string& aText);

 private:
  class THandshakeIO;
  using TDeadline = std::optional<std::chrono::steady_clock::time_point>;
  void OpenSocket(const std::string& aHost, int aPort, TDeadline aDeadline);
  // getaddrinfo bounded by the deadline and ended by a cancel; raises when
  // nothing is found, else the caller frees the list.
  ::addrinfo* Resolve(const std::string& aHost, const std::string& aService, const ::addrinfo& aHints,
                      TDeadline aDeadline);
  void ApplyOptions(int aSocket);
  void BindSocket(int aSocket, int aFamily);
  // Waits for aEvents on aFd within the connect's deadline; raises on the
  // deadline and on a cancel.
  void WaitConnectStep(int aFd, short aEvents, TDeadline aDeadline);
  void ConnectSocket(int aSocket, const ::sockaddr* aAddr, unsigned aLen, TDeadline aDeadline);
  void StartTLS(TDeadline aDeadline);
  // poll() on the socket and the close wake-up; false on time-out.
  bool WaitSocket(short aEvents, int aTimeoutMs, bool aWithReaderWake = false);
  int MsUntil(TDeadline aDeadline) const;
  void WaitHandshake(short aEvents, TDeadline aDeadline);
  void ReadAvailable();
  void DrainWake(int aFd);
  void SignalWake(int aFd);
  void ReleaseSocket();

  std::string FHost;
  int FPort = 0;
  std::string FBoundIP;
  int FBoundPort = 0, FBoundPortMin = 0, FBoundPortMax = 0;
  bool FUseNagle = false;
  TIdIPVersion FIPVersion = Id_IPv4;
  std::atomic<int> FConnectTimeout{0};
  int FReadTimeout = -1;
  int FLingerState = -1;
  std::atomic<int> FWriteTimeout{0};
  TzeqIdSSLIOHandlerSocketOpenSSL* FSSLHandler = nullptr;
  TzeqIdCustomTransparentProxy* FProxy = nullptr;
  TzeqIdConnectionIntercept* FIntercept = nullptr;

  int FSocket = -1;
  int FCloseWake = -1;   // signalled when the socket is closed here: ends every wait
  int FReaderWake = -1;  // signalled when the reader must stop: ends the reader's waits
  int FPassWake = -1;    // signalled for one more pass of the reader
  SSL* FSSL = nullptr;
  std::mutex FSSLLock;  // keeps TLS reads and writes apart
  std::atomic<bool> FOpen{false};
  std::atomic<bool> FClosed{false};      // closed on this side
  std::atomic<bool> FAborted{false};     // Abort was called: no further connect
  std::atomic<bool> FPeerClosed{false};  // the peer closed (end of stream seen)
  std::atomic<bool> FWriteFailed{false};
  mutable std::mutex FWriteFailureLock;
  std::string FWriteFailure;  // the first failed write's message
  std::mutex FBufferLock;
  TBytes FInputBuffer;
};

// ---------------------------------------------------------------------------
// A looping thread that remembers its thread id and a debug name. Passes run
// until Terminate; destruction terminates and joins it (a thread freeing
// itself is handed to the reaper).
class TzeqIdThread {
 public:
  explicit TzeqIdThread(std::string aDebugName);
  virtual ~TzeqIdThread();
  TzeqIdThread(const TzeqIdThread&) = delete;
  TzeqIdThread& operator=(const TzeqIdThread&) = delete;

  void Start();
  virtual void Terminate();
  // Terminates and joins (a thread calling it on itself is handed to the
  // reaper). Every subclass calls it first in its destructor, so that no pass
  // runs while the object is being taken apart.
  void TerminateAndWait();
  bool Terminated() const { return FTerminated.load(); }
  bool Finished();
  // Waits until the thread has finished; returns at once when called from the thread itself.
  void WaitFor();
  // Waits up to aTimeoutMs for the thread to finish; true when it has.
  bool WaitFor(int aTimeoutMs);
  std::thread::id ThreadId() const { return FThreadId.load(); }
  bool IsCurrentThread() const { return ThreadId() == std::this_thread::get_id(); }
  const std::string& DebugName() const { return FDebugName; }

 protected:
  // One pass.
  virtual void Run() = 0;
  // Called on the thread after the last pass, just before it finishes.
  virtual void AfterRun() {}
  // Marks the thread terminated without waking anything.
  void SetTerminated() { FTerminated = true; }

 private:
  void Execute();
  std::string FDebugName;
  std::thread FThread;
  std::atomic<std::thread::id> FThreadId{};
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FStarted{false};
  std::mutex FLock;
  std::condition_variable FFinishedCV;
  bool FFinished = false;
};

class TzeqWSCustomClient;

// The read thread of a TCP client: each pass lets the owner flush queued
// writes, waits for data (blocking in poll until data, a close or a wake-up)
// and hands the input buffer on; a failure ends the thread after reporting it.
class TzeqTCPReadThread : public TzeqIdThread {
 public:
  explicit TzeqTCPReadThread(std::shared_ptr<TzeqWSCustomClient> aTCPClient);
  ~TzeqTCPReadThread() override;
  void Terminate() override;
  bool ReadSocket() const { return FReadSocket.load(); }
  void SetReadSocket(bool aValue) { FReadSocket = aValue; }
  TzeqTCPMode TCPMode() const { return FTCPMode; }
  void SetTCPMode(TzeqTCPMode aValue) { FTCPMode = aValue; }
  bool Executed() const { return FExecuted.load(); }

  std::function<void()> OnReadThread;
  std::function<void()> OnReadMessage;
  std::function<void(const std::exception& E)> OnReadException;
  // A write of another thread (or of a handler of this one) failed; see FailWrite.
  std::function<void(const std::string& aMessage)> OnWriteFailure;

 protected:
  void Run() override;
  void AfterRun() override;

 private:
  std::shared_ptr<TzeqWSCustomClient> FTCPClient;  // kept alive while the thread runs
  TzeqWSCustomClient* const FClient;               // its owner, which wakes and ends it
  std::atomic<bool> FReadSocket{false};
  std::atomic<bool> FExecuted{false};
  TzeqTCPMode FTCPMode = tcpmDefault;
};

// The TCP client of the transport component: adds the read thread started
// after each connect, the mode, its own lock and the reader's callbacks.
// Always held by a std::shared_ptr (the read thread keeps one while it runs).
class TzeqWSCustomClient : public TzeqIdTCPClient, public std::enable_shared_from_this<TzeqWSCustomClient> {
 public:
  TzeqWSCustomClient() = default;
  ~TzeqWSCustomClient() override;

  TzeqTCPMode TCPMode() const { return FTCPMode; }
  void SetTCPMode(TzeqTCPMode aValue) { FTCPMode = aValue; }
  TzeqCriticalSection& Lock() { return FLock; }
  // The read thread of the current connection, or nullptr.
  TzeqTCPReadThread* TCPRead() const {
    std::lock_guard<TzeqCriticalSection> lock(FLock);
    return FTCPRead.get();
  }

  // Connects (Algorithm of the socket layer), calls OnConnected in this
  // thread, and only then starts the read thread.
  void Connect() override;
  // Terminates the read thread, closes the socket (reporting hsDisconnected),
  // drops unread input and waits for the read thread unless it is the caller.
  void Disconnect(bool aNotifyPeer = false) override;
  bool Connected() override;
  // Ends and joins the read thread (handed to the reaper when it is the caller).
  void FreeReadThread();

  std::function<void()> OnThread;
  std::function<void()> OnRead;
  std::function<void(const std::exception& E)> OnReadException;
  std::function<void(const std::string& aMessage)> OnWriteFailure;

 private:
  mutable TzeqCriticalSection FLock;
  TzeqTCPMode FTCPMode = tcpmDefault;
  std::unique_ptr<TzeqTCPReadThread> FTCPRead;
};

}  // namespace zeq
