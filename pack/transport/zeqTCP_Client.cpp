/*
 * Runs a TCP connection, optionally through a proxy and with TLS, and a thread that reads from it.
 * Connect resolves, opens the socket, lets the proxy and TLS shake hands, and then the client
 * layer starts its read thread. That thread moves incoming bytes into a locked input buffer and
 * calls the client's handlers, while writes go out on the caller's thread. Blocking waits are
 * polls that also watch an eventfd, so another thread can end them. Closing only shuts the socket
 * down; the descriptor is released by the next Connect or the destructor.
 */
#include "zeqTCP_Client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include <openssl/err.h>

#include "zeqTimer.h"

namespace zeq {

namespace {

// The size of one read. A raw pass that always fills it reaches kReadPassLimit after 16 reads, as
// 16 * 65536 = 1048576.
constexpr std::size_t kReadChunk = 64 * 1024;

// Signals an eventfd once.
void WriteWake(int aFd) {
  const std::uint64_t one = 1;
  ssize_t n;
  do {
    n = ::write(aFd, &one, sizeof one);
  } while (n < 0 && errno == EINTR);
}
// Bounds one ReadAvailable pass, so a fast peer cannot keep the reader from handing on what it
// has. The limit is tested before each read, so a pass may exceed it by less than one chunk.
constexpr std::size_t kReadPassLimit = 1024 * 1024;

// Error 24 with "eventfd" reads on Linux as "eventfd: Socket Error # 24: Too many open files".
// Pass errno in before any other call can change it.
EIdSocketError SocketError(int aError, const std::string& aWhat = "") {
  std::string text = Format("Socket Error # %d: ", aError) + std::strerror(aError);
  if (!aWhat.empty()) text = aWhat + ": " + text;
  return EIdSocketError(aError, text);
}

// A family other than IPv4 or IPv6 gives an empty text and port 0. aPort may be null when only the
// address is wanted.
std::string AddressText(const sockaddr_storage& aAddr, int* aPort) {
  char text[INET6_ADDRSTRLEN] = {0};
  if (aAddr.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&aAddr);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    if (aPort) *aPort = ntohs(a->sin_port);
  } else if (aAddr.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&aAddr);
    inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    if (aPort) *aPort = ntohs(a->sin6_port);
  } else if (aPort) {
    *aPort = 0;
  }
  return text;
}

}  // namespace

// ---------------------------------------------------------------------------

void TzeqIdHandshakeIO::RecvExact(void* aData, std::size_t aCount, const std::string& aWhat) {
  auto* p = static_cast<std::uint8_t*>(aData);
  std::size_t got = 0;
  while (got < aCount) {
    const std::size_t n = Recv(p + got, aCount - got);
    // Zero means the stream ended before aCount bytes came, so a proxy's cut-off answer is an
    // error with the caller's text, not a short read.
    if (n == 0) throw EIdProxyError(aWhat);
    got += n;
  }
}

// The socket I/O the proxies use while connecting: bounded by the connect's
// deadline and the read time-out, woken by Abort.
class TzeqIdTCPClient::THandshakeIO : public TzeqIdHandshakeIO {
 public:
  THandshakeIO(TzeqIdTCPClient& aOwner, TDeadline aDeadline, std::string aHost, int aPort)
      : FOwner(aOwner), FDeadline(aDeadline), FHost(std::move(aHost)), FPort(aPort) {}

  // Returns only when all bytes are with the kernel. A full send buffer leads to a wait for
  // POLLOUT, and a partial send moves p on, so nothing is sent twice.
  void Send(const void* aData, std::size_t aCount) override {
    const auto* p = static_cast<const std::uint8_t*>(aData);
    while (aCount > 0) {
      const ssize_t n = ::send(FOwner.FSocket, p, aCount, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        p += n;
        aCount -= static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        Wait(POLLOUT);
        continue;
      }
      throw SocketError(errno);
    }
  }

  std::size_t Recv(void* aData, std::size_t aCount) override {
    for (;;) {
      const ssize_t n = ::recv(FOwner.FSocket, aData, aCount, MSG_DONTWAIT);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        Wait(POLLIN);
        continue;
      }
      // A reset counts as the end of the stream, so RecvExact reports it with its own message
      // rather than as a socket error.
      if (errno == ECONNRESET) return 0;
      throw SocketError(errno);
    }
  }

  void Reconnect() override {
    ::close(FOwner.FSocket);
    // Cleared before the new attempt: if OpenSocket throws, ReleaseSocket must not close the old
    // number again, as another thread may have been given it meanwhile. The new socket shares the
    // first one's deadline.
    FOwner.FSocket = -1;
    FOwner.OpenSocket(FHost, FPort, FDeadline);
  }

 private:
  void Wait(short aEvents) { FOwner.WaitHandshake(aEvents, FDeadline); }

  TzeqIdTCPClient& FOwner;
  TDeadline FDeadline;
  std::string FHost;
  int FPort;
};

// ---------------------------------------------------------------------------
// TzeqIdTCPClient

TzeqIdTCPClient::TzeqIdTCPClient() {
  FCloseWake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  FReaderWake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  FPassWake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (FCloseWake < 0 || FReaderWake < 0 || FPassWake < 0) {
    // Saved first, because the closes below may overwrite errno. The destructor does not run for a
    // constructor that throws, so the descriptors already made are closed here.
    const int error = errno;
    if (FCloseWake >= 0) ::close(FCloseWake);
    if (FReaderWake >= 0) ::close(FReaderWake);
    if (FPassWake >= 0) ::close(FPassWake);
    throw SocketError(error, "eventfd");
  }
}

TzeqIdTCPClient::~TzeqIdTCPClient() {
  ReleaseSocket();
  ::close(FCloseWake);
  ::close(FReaderWake);
  ::close(FPassWake);
}

// Gives up the session and the descriptor, and may be called with either absent. No other thread
// may still be using the socket, since its number can be reused as soon as it is closed.
void TzeqIdTCPClient::ReleaseSocket() {
  if (FSSL) {
    SSL_free(FSSL);
    FSSL = nullptr;
  }
  if (FSocket >= 0) {
    ::close(FSocket);
    FSocket = -1;
  }
  FOpen = false;
}

void TzeqIdTCPClient::SignalWake(int aFd) {
  WriteWake(aFd);
}

// One read sets an eventfd's counter back to zero however often it was signalled; the next read
// finds nothing and, the descriptor being non-blocking, ends the loop.
void TzeqIdTCPClient::DrainWake(int aFd) {
  std::uint64_t value;
  while (::read(aFd, &value, sizeof value) > 0) {
  }
}

// A lasting signal: WaitSocket does not drain it, so later waits of the reader also return at
// once, until the next Connect. It therefore works even when raised before the reader starts to
// wait.
void TzeqIdTCPClient::WakeReader() {
  SignalWake(FReaderWake);
}

// A single signal: WaitSocket drains it, so the reader makes one more pass and then waits again.
// Several signals before that pass merge into one.
void TzeqIdTCPClient::WakeReaderPass() {
  SignalWake(FPassWake);
}

// Before a socket exists the value is only stored, and Connect applies it later. For the socket
// option 2500 ms becomes 2 s and 500000 microseconds.
void TzeqIdTCPClient::SetWriteTimeout(int aValue) {
  FWriteTimeout = aValue;
  if (FSocket >= 0 && aValue > 0) {
    timeval tv{aValue / 1000, static_cast<suseconds_t>((aValue % 1000) * 1000)};
    ::setsockopt(FSocket, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
}

// A value of zero or less does not mean waiting for ever: the longer of the default and the
// connect time-out then applies.
int TzeqIdTCPClient::EffectiveWriteTimeout() const {
  const int own = FWriteTimeout.load();
  if (own > 0) return own;
  return std::max(kDefaultWriteTimeoutMs, FConnectTimeout.load());
}

// Works only on an existing socket and stores nothing, so it has to be called again after each
// connect. The kernel takes whole seconds, at least one: 2500 ms becomes 2, 500 ms becomes 1.
void TzeqIdTCPClient::SetKeepAlive(bool aEnabled, int aTimeMs, int aIntervalMs) {
  if (FSocket < 0) return;
  int on = aEnabled ? 1 : 0;
  ::setsockopt(FSocket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  if (!aEnabled) return;
  int idle = std::max(1, aTimeMs / 1000);
  int interval = std::max(1, aIntervalMs / 1000);
  ::setsockopt(FSocket, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(FSocket, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
}

// Gives a time-out for poll: -1, no limit, without a deadline, and 0 once it has passed. With 1200
// microseconds left, (1200 + 999) / 1000 gives 2 ms.
int TzeqIdTCPClient::MsUntil(TDeadline aDeadline) const {
  if (!aDeadline) return -1;
  const auto left =
      std::chrono::duration_cast<std::chrono::microseconds>(*aDeadline - std::chrono::steady_clock::now())
          .count();
  return left <= 0 ? 0 : static_cast<int>((left + 999) / 1000);  // rounded up: never wake before it
}

void TzeqIdTCPClient::WaitHandshake(short aEvents, TDeadline aDeadline) {
  // The connect's deadline bounds the whole handshake; ReadTimeout each wait.
  int timeout = MsUntil(aDeadline);
  bool byDeadline = aDeadline.has_value();
  // The shorter limit wins and decides the exception. With 8000 ms to the deadline and a read
  // time-out of 3000, the wait is 3000 and ends in EIdReadTimeout; with 2000 ms left it ends in
  // EIdConnectTimeout.
  if (FReadTimeout > 0 && (timeout < 0 || FReadTimeout < timeout)) {
    timeout = FReadTimeout;
    byDeadline = false;
  }
  if (!WaitSocket(aEvents, timeout)) {
    if (byDeadline) throw EIdConnectTimeout();
    throw EIdReadTimeout();
  }
}

// True when the socket has an event, false on a time-out or a reader wake-up; a close throws. Only
// the reader passes aWithReaderWake, so a writer waiting at the same time neither sees nor drains
// the reader's signals.
bool TzeqIdTCPClient::WaitSocket(short aEvents, int aTimeoutMs, bool aWithReaderWake) {
  pollfd fds[4] = {
      {FSocket, aEvents, 0}, {FCloseWake, POLLIN, 0}, {FReaderWake, POLLIN, 0}, {FPassWake, POLLIN, 0}};
  const nfds_t count = aWithReaderWake ? 4 : 2;
  for (;;) {
    if (FClosed) throw EIdClosedSocket();
    const int n = ::poll(fds, count, aTimeoutMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw SocketError(errno, "poll");
    }
    if (n == 0) return false;
    // Tested before the socket's own events, so a close wins over data that arrived together with
    // it. CancelConnect sets no FClosed, so for a cancel this is the test that ends the wait.
    if (fds[1].revents) throw EIdClosedSocket();
    if (aWithReaderWake && fds[2].revents) return false;
    if (aWithReaderWake && fds[3].revents) {
      DrainWake(FPassWake);  // one extra pass of the reader (queued writes to flush)
      // When the socket is ready as well, the call falls through to true, so the extra pass also
      // reads.
      if (!fds[0].revents) return false;
    }
    return true;
  }
}

void TzeqIdTCPClient::ApplyOptions(int aSocket) {
  int noDelay = FUseNagle ? 0 : 1;
  ::setsockopt(aSocket, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
  // A negative FLingerState leaves the system's default; zero is a real setting that makes close
  // drop unsent data and reset the connection.
  if (FLingerState >= 0) {
    linger l{1, FLingerState};
    ::setsockopt(aSocket, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
}

// Does nothing unless an address, a port or a valid range is set. A fixed port takes precedence
// over the range; an address alone binds to port 0, which lets the system choose.
void TzeqIdTCPClient::BindSocket(int aSocket, int aFamily) {
  const bool range = FBoundPortMin > 0 && FBoundPortMax >= FBoundPortMin;
  if (FBoundIP.empty() && FBoundPort == 0 && !range) return;
  // Returns false when bind fails, so a range can go on to its next port, but throws for an
  // address that does not parse, since no other port would help.
  auto bindTo = [&](int aPort) {
    sockaddr_storage addr{};
    socklen_t len;
    if (aFamily == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(static_cast<std::uint16_t>(aPort));
      a->sin6_addr = in6addr_any;
      if (!FBoundIP.empty() && inet_pton(AF_INET6, FBoundIP.c_str(), &a->sin6_addr) != 1)
        throw EIdSocketError(EINVAL, "Invalid bound address \"" + FBoundIP + "\".");
      len = sizeof(sockaddr_in6);
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&addr);
      a->sin_family = AF_INET;
      a->sin_port = htons(static_cast<std::uint16_t>(aPort));
      a->sin_addr.s_addr = htonl(INADDR_ANY);
      if (!FBoundIP.empty() && inet_pton(AF_INET, FBoundIP.c_str(), &a->sin_addr) != 1)
        throw EIdSocketError(EINVAL, "Invalid bound address \"" + FBoundIP + "\".");
      len = sizeof(sockaddr_in);
    }
    return ::bind(aSocket, reinterpret_cast<sockaddr*>(&addr), len) == 0;
  };
  if (FBoundPort != 0 || !range) {
    if (!bindTo(FBoundPort)) throw SocketError(errno, "Could not bind socket");
    return;
  }
  // With a range of 5000 to 5002 the ports are tried in that order and the first one that binds is
  // kept. Any bind failure moves on, whatever its cause.
  for (int port = FBoundPortMin; port <= FBoundPortMax; ++port)
    if (bindTo(port)) return;
  throw EIdSocketError(EADDRINUSE, "Could not bind socket. Address and port are already in use.");
}

// Waits for one descriptor, either the connecting socket or the resolver's eventfd, and gives a
// cancel precedence when both are ready.
void TzeqIdTCPClient::WaitConnectStep(int aFd, short aEvents, TDeadline aDeadline) {
  for (;;) {
    pollfd fds[2] = {{aFd, aEvents, 0}, {FCloseWake, POLLIN, 0}};
    const int n = ::poll(fds, 2, MsUntil(aDeadline));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw SocketError(errno, "poll");
    }
    if (n == 0) throw EIdConnectTimeout();
    if (fds[1].revents) throw EIdException("Connect aborted.");
    return;
  }
}

void TzeqIdTCPClient::ConnectSocket(int aSocket, const sockaddr* aAddr, unsigned aLen, TDeadline aDeadline) {
  if (::connect(aSocket, aAddr, aLen) == 0) return;
  // The socket is non-blocking, so EINPROGRESS is the usual answer. An interrupted connect also
  // goes on in the background and is waited for in the same way.
  if (errno != EINPROGRESS && errno != EINTR) throw SocketError(errno);
  WaitConnectStep(aSocket, POLLOUT, aDeadline);
  // Writable only means that the attempt is over; SO_ERROR tells whether it succeeded.
  int error = 0;
  socklen_t len = sizeof error;
  ::getsockopt(aSocket, SOL_SOCKET, SO_ERROR, &error, &len);
  if (error != 0) throw SocketError(error);
}

namespace {

// One name resolution on a thread of its own. getaddrinfo cannot be
// interrupted, so the connecting thread waits for it only as long as the
// connect's deadline allows and a cancel does not come; a resolver that
// outlives its waiter owns what it writes to (this state, shared) and frees
// the answer nobody takes.
struct TResolution {
  std::string host, service;
  addrinfo hints{};
  int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);  // signalled when the answer is in
  std::mutex lock;
  // Written by the resolver under lock before it signals wake, and read by the waiter under the
  // same lock.
  int rc = 0, error = 0;
  addrinfo* list = nullptr;
  TResolution() = default;
  TResolution(const TResolution&) = delete;
  TResolution& operator=(const TResolution&) = delete;
  ~TResolution() {
    if (list) ::freeaddrinfo(list);
    if (wake >= 0) ::close(wake);
  }
};

}  // namespace

// The caller owns the returned list and must free it; an empty answer is thrown as an error, so
// the list has at least one entry.
addrinfo* TzeqIdTCPClient::Resolve(const std::string& aHost, const std::string& aService,
                                   const addrinfo& aHints, TDeadline aDeadline) {
  // A numeric address needs no resolver and never blocks.
  addrinfo numeric = aHints;
  numeric.ai_flags |= AI_NUMERICHOST;
  addrinfo* list = nullptr;
  auto failed = [&aHost](int aRc, int aErrno) {
    return EIdResolveError("Could not resolve host \"" + aHost +
                           "\": " + (aRc == EAI_SYSTEM ? std::strerror(aErrno) : gai_strerror(aRc)));
  };
  const int rc = ::getaddrinfo(aHost.c_str(), aService.c_str(), &numeric, &list);
  if (rc != EAI_NONAME) {
    if (rc != 0 || list == nullptr) throw failed(rc, errno);
    return list;
  }
  auto state = std::make_shared<TResolution>();
  if (state->wake < 0) throw SocketError(errno, "eventfd");
  state->host = aHost;
  state->service = aService;
  state->hints = aHints;
  // The lambda holds its own reference to state, so the thread can be detached: if the waiter
  // leaves on a time-out or a cancel, the state lives until getaddrinfo returns.
  std::thread([state] {
    addrinfo* found = nullptr;
    const int result = ::getaddrinfo(state->host.c_str(), state->service.c_str(), &state->hints, &found);
    // Kept next to the call, since taking the lock could change errno before it is stored.
    const int error = errno;
    {
      std::lock_guard<std::mutex> guard(state->lock);
      state->rc = result;
      state->error = error;
      state->list = found;
    }
    WriteWake(state->wake);
  }).detach();
  WaitConnectStep(state->wake, POLLIN, aDeadline);
  std::lock_guard<std::mutex> guard(state->lock);
  if (state->rc != 0 || state->list == nullptr) throw failed(state->rc, state->error);
  // Hands the list to the caller and leaves null behind, so the destructor of the shared state
  // does not free it as well.
  return std::exchange(state->list, nullptr);
}

// Tries the resolved addresses in order until one connects. All share one deadline, and FSocket is
// set only after success, so a failed attempt never leaves its descriptor there.
void TzeqIdTCPClient::OpenSocket(const std::string& aHost, int aPort, TDeadline aDeadline) {
  DoStatus(hsResolving, aHost);
  addrinfo hints{};
  // Anything other than Id_IPv6 asks for IPv4 addresses only; there is no fallback from one family
  // to the other.
  hints.ai_family = FIPVersion == Id_IPv6 ? AF_INET6 : AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = Resolve(aHost, std::to_string(aPort), hints, aDeadline);
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(list, &::freeaddrinfo);
  DoStatus(hsConnecting, aHost);
  std::exception_ptr last;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    const int s = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (s < 0) {
      last = std::make_exception_ptr(SocketError(errno, "socket"));
      continue;
    }
    try {
      ApplyOptions(s);
      BindSocket(s, ai->ai_family);
      ConnectSocket(s, ai->ai_addr, ai->ai_addrlen, aDeadline);
      FSocket = s;
      // The deadline covers the whole list, so once it has passed there is no time left for
      // another address.
      return;
    } catch (const EIdConnectTimeout&) {
      ::close(s);
      throw;
    } catch (...) {
      ::close(s);
      // Kept in case the remaining addresses fail too; the caller then gets the error of the last
      // one tried. A close by another thread ends the loop early.
      last = std::current_exception();
      if (FClosed) break;
    }
  }
  std::rethrow_exception(last);
}

void TzeqIdTCPClient::Connect() {
  if (FOpen && !FClosed) throw EIdException("Already connected.");
  // A closed connection may still hold its descriptor and session, as CloseSocket only shuts the
  // socket down.
  ReleaseSocket();
  DrainWake(FCloseWake);
  DrainWake(FReaderWake);
  DrainWake(FPassWake);
  FClosed = false;
  FPeerClosed = false;
  ClearInputBuffer();
  // Tested after the drains on purpose. A cancel raised before them has lost its wake-up but set
  // the flag; one raised after them leaves the eventfd readable, and the first wait sees it.
  if (FAborted) throw EIdException("Connect aborted.");
  TDeadline deadline;
  if (FConnectTimeout > 0)
    deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(FConnectTimeout);
  const bool viaProxy = FProxy != nullptr && FProxy->Enabled();
  try {
    // The socket goes to the proxy when there is one; the real target, FHost and FPort, is then
    // passed to MakeConnection.
    const std::string host = viaProxy ? FProxy->Host() : FHost;
    const int port = viaProxy ? FProxy->Port() : FPort;
    OpenSocket(host, port, deadline);
    if (viaProxy) {
      THandshakeIO io(*this, deadline, host, port);
      FProxy->MakeConnection(io, FHost, FPort, FIPVersion);
    }
    // Comes after the proxy's handshake, so that TLS runs through the tunnel and not with the
    // proxy itself.
    if (FSSLHandler) StartTLS(deadline);
    if (FWriteTimeout > 0) SetWriteTimeout(FWriteTimeout);
    for (auto* i = FIntercept; i != nullptr; i = i->Intercept())
      i->Connect(PeerIP() + ":" + std::to_string(PeerPort()));
  } catch (...) {
    ReleaseSocket();
    // Whatever a cancel interrupted (a wait, a handshake), it reads as one.
    if (FAborted) throw EIdException("Connect aborted.");
    throw;
  }
  // Set only once every handshake is done, so Write refuses until then. It comes before
  // OnConnected, so that handler can already write.
  FOpen = true;
  DoStatus(hsConnected, FHost);
  DoOnConnected();
}

void TzeqIdTCPClient::DoOnConnected() {
  if (OnConnected) OnConnected();
}

void TzeqIdTCPClient::DoStatus(TIdStatus aStatus, const std::string& aText) {
  if (OnStatus) OnStatus(aStatus, aText);
}

// The exchange lets only the first caller through, so interceptors hear of one disconnect. The
// descriptor is shut down but not closed, because another thread may be inside poll, recv or send
// on it.
void TzeqIdTCPClient::CloseSocket() {
  if (FClosed.exchange(true)) return;
  if (FSocket >= 0) ::shutdown(FSocket, SHUT_RDWR);
  SignalWake(FCloseWake);
  for (auto* i = FIntercept; i != nullptr; i = i->Intercept()) i->Disconnect();
}

// Keeps the first failure only. The text is stored before the flag is set, and the wake-up lets
// the reader report the failure even if the socket stays silent.
void TzeqIdTCPClient::FailWrite(const std::string& aMessage) {
  {
    std::lock_guard<std::mutex> lock(FWriteFailureLock);
    if (FWriteFailed) return;
    FWriteFailure = aMessage;
    FWriteFailed = true;
  }
  WakeReaderPass();
}

std::string TzeqIdTCPClient::WriteFailure() const {
  std::lock_guard<std::mutex> lock(FWriteFailureLock);
  return FWriteFailure;
}

void TzeqIdTCPClient::Abort() {
  FAborted = true;
  CloseSocket();
  // Signalled again because CloseSocket returns early, without a signal, when the client was
  // already marked closed.
  SignalWake(FCloseWake);
}

void TzeqIdTCPClient::CancelConnect() {
  // Only the wake-up: the socket stays the connecting thread's to close.
  FAborted = true;
  SignalWake(FCloseWake);
}

void TzeqIdTCPClient::Disconnect(bool /*aNotifyPeer*/) {
  // The raw road has no goodbye to write: closing is the same either way.
  const bool wasOpen = FOpen && !FClosed;
  CloseSocket();
  if (wasOpen) DoStatus(hsDisconnected, "");
}

// A connection the peer has ended still counts as connected while received bytes are unread, so a
// caller can take the last data first.
bool TzeqIdTCPClient::Connected() {
  return FOpen && !FClosed && !(FPeerClosed && InputBufferIsEmpty());
}

bool TzeqIdTCPClient::InputBufferIsEmpty() {
  std::lock_guard<std::mutex> lock(FBufferLock);
  return FInputBuffer.empty();
}

std::size_t TzeqIdTCPClient::InputBufferSize() {
  std::lock_guard<std::mutex> lock(FBufferLock);
  return FInputBuffer.size();
}

TBytes TzeqIdTCPClient::ExtractInputBuffer() {
  std::lock_guard<std::mutex> lock(FBufferLock);
  TBytes out;
  out.swap(FInputBuffer);
  return out;
}

// Puts bytes back in front of what has arrived since, which keeps the order of the stream.
void TzeqIdTCPClient::UnreadInput(const TBytes& aBytes) {
  std::lock_guard<std::mutex> lock(FBufferLock);
  FInputBuffer.insert(FInputBuffer.begin(), aBytes.begin(), aBytes.end());
}

void TzeqIdTCPClient::ClearInputBuffer() {
  std::lock_guard<std::mutex> lock(FBufferLock);
  FInputBuffer.clear();
}

// Takes what is there without blocking: it stops when the socket runs dry, the peer ends the
// stream or the pass limit is reached. Bytes are gathered locally, and FBufferLock is held only to
// append them.
void TzeqIdTCPClient::ReadAvailable() {
  TBytes chunk;
  std::size_t total = 0;
  std::uint8_t buf[kReadChunk];
  if (FSSL) {
    // Write uses the same session under this lock, as OpenSSL does not allow two threads in one
    // SSL object at once.
    std::lock_guard<std::mutex> lock(FSSLLock);
    while (total < kReadPassLimit) {
      const int n = SSL_read(FSSL, buf, static_cast<int>(sizeof buf));
      if (n > 0) {
        chunk.insert(chunk.end(), buf, buf + n);
        total += static_cast<std::size_t>(n);
        continue;
      }
      const int error = SSL_get_error(FSSL, n);
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) break;
      if (error == SSL_ERROR_ZERO_RETURN) {
        FPeerClosed = true;
        break;
      }
      if (error == SSL_ERROR_SYSCALL) {
        const int e = errno;
        ERR_clear_error();
        // A peer that drops the connection without a TLS close notice counts as an ordinary end of
        // the stream, as does an error that follows a close on this side.
        if (e == 0 || e == ECONNRESET || e == EPIPE || FClosed) {
          FPeerClosed = true;
          break;
        }
        throw SocketError(e);
      }
      const std::string reason = OpenSSLErrorText();
      if (FClosed) break;
      throw EIdOSSLError("TLS error: " + reason);
    }
  } else {
    while (total < kReadPassLimit) {
      const ssize_t n = ::recv(FSocket, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        chunk.insert(chunk.end(), buf, buf + n);
        total += static_cast<std::size_t>(n);
        continue;
      }
      if (n == 0) {
        FPeerClosed = true;
        break;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      if (FClosed) break;
      // A reset is an error only if this pass read nothing. After data it is marked as a close by
      // the peer, so the bytes just read still reach the buffer.
      if (errno == ECONNRESET && chunk.empty()) throw SocketError(errno);
      if (errno == ECONNRESET) {
        FPeerClosed = true;
        break;
      }
      throw SocketError(errno);
    }
  }
  if (chunk.empty()) return;
  for (auto* i = FIntercept; i != nullptr; i = i->Intercept()) i->Receive(chunk.data(), chunk.size());
  std::lock_guard<std::mutex> lock(FBufferLock);
  FInputBuffer.insert(FInputBuffer.end(), chunk.begin(), chunk.end());
}

// Tells whether the input buffer holds data, whether new or left over. A time-out, a wake-up or a
// close during the wait is not thrown but only shows in that answer; aTimeoutMs of -1 waits
// without limit.
bool TzeqIdTCPClient::CheckForDataOnSource(int aTimeoutMs) {
  if (!FOpen || FClosed) return !InputBufferIsEmpty();
  if (FPeerClosed) return !InputBufferIsEmpty();
  bool pending = false;
  if (FSSL) {
    std::lock_guard<std::mutex> lock(FSSLLock);
    // Bytes OpenSSL has already decrypted no longer make the socket readable. Without this test
    // the poll could sleep while data, for example the rest of a pass that hit its limit, is
    // waiting.
    pending = SSL_pending(FSSL) > 0;
  }
  if (!pending) {
    try {
      if (!WaitSocket(POLLIN, aTimeoutMs, true)) return !InputBufferIsEmpty();
    } catch (const EIdClosedSocket&) {
      return !InputBufferIsEmpty();
    }
  }
  ReadAvailable();
  return !InputBufferIsEmpty();
}

// Unread input postpones the peer's close unless aIgnoreBuffer is set. The exception tells the two
// sides apart: EIdConnClosedGracefully for the peer, EIdClosedSocket for a close on this side.
void TzeqIdTCPClient::CheckForDisconnect(bool aRaiseExceptionIfDisconnected, bool aIgnoreBuffer) {
  if (FPeerClosed && (aIgnoreBuffer || InputBufferIsEmpty())) {
    CloseSocket();
    if (aRaiseExceptionIfDisconnected) throw EIdConnClosedGracefully();
    return;
  }
  if ((FClosed || !FOpen) && aRaiseExceptionIfDisconnected) throw EIdClosedSocket();
}

// Returns once all bytes are handed over, or throws, possibly after sending a part. Two calls at
// once could mix their bytes, so callers must take turns. The time-out bounds each wait for room,
// not the whole write.
void TzeqIdTCPClient::Write(const std::uint8_t* aData, std::size_t aCount) {
  if (!FOpen || FClosed) throw EIdNotConnected();
  if (FWriteFailed) throw EIdSocketError(EPIPE, WriteFailure());
  for (auto* i = FIntercept; i != nullptr; i = i->Intercept()) i->Send(aData, aCount);
  const int writeTimeout = EffectiveWriteTimeout();
  auto waitWritable = [&](short aEvents) {
    if (!WaitSocket(aEvents, writeTimeout)) throw EIdSocketError(ETIMEDOUT, "Write timed out.");
  };
  std::size_t done = 0;
  if (FSSL) {
    while (done < aCount) {
      int n, error;
      {
        // Held for one SSL_write at a time and released before any wait, so the reader can use the
        // session in between. SSL_get_error belongs under the same lock, since it describes the
        // last call.
        std::lock_guard<std::mutex> lock(FSSLLock);
        if (FClosed) throw EIdClosedSocket();
        // SSL_write takes an int, so one call is capped at 1 << 30 bytes and the loop sends the
        // rest.
        n = SSL_write(FSSL, aData + done, static_cast<int>(std::min<std::size_t>(aCount - done, 1 << 30)));
        error = n > 0 ? SSL_ERROR_NONE : SSL_get_error(FSSL, n);
        if (error != SSL_ERROR_NONE && error != SSL_ERROR_WANT_WRITE && error != SSL_ERROR_WANT_READ)
          ERR_clear_error();
      }
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      // Here done has not moved, so the next call passes the same data and length, which OpenSSL
      // requires when a write is repeated after asking to wait.
      if (error == SSL_ERROR_WANT_WRITE) {
        waitWritable(POLLOUT);
        continue;
      }
      if (error == SSL_ERROR_WANT_READ) {
        // The session needs the reader to move first; give it a moment.
        WaitSocket(0, 10);
        continue;
      }
      if (FClosed) throw EIdClosedSocket();
      throw SocketError(errno != 0 ? errno : EPIPE);
    }
    return;
  }
  while (done < aCount) {
    const ssize_t n = ::send(FSocket, aData + done, aCount - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      waitWritable(POLLOUT);
      continue;
    }
    // A close on this side makes send fail with some errno; it is reported as a closed socket
    // instead.
    if (FClosed) throw EIdClosedSocket();
    throw SocketError(errno);
  }
}

// Empty without a socket or a connected peer. After CloseSocket the descriptor still exists, so
// the answer then depends on the system.
std::string TzeqIdTCPClient::PeerIP() const {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (FSocket < 0 || ::getpeername(FSocket, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "";
  return AddressText(addr, nullptr);
}

int TzeqIdTCPClient::PeerPort() const {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  int port = 0;
  if (FSocket < 0 || ::getpeername(FSocket, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  AddressText(addr, &port);
  return port;
}

std::string TzeqIdTCPClient::LocalIP() const {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (FSocket < 0 || ::getsockname(FSocket, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "";
  return AddressText(addr, nullptr);
}

int TzeqIdTCPClient::LocalPort() const {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  int port = 0;
  if (FSocket < 0 || ::getsockname(FSocket, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  AddressText(addr, &port);
  return port;
}

// ---------------------------------------------------------------------------
// TzeqIdThread

TzeqIdThread::TzeqIdThread(std::string aDebugName) : FDebugName(std::move(aDebugName)) {}

// Joins for classes that did not do so themselves. A derived class whose Run uses its own members
// must call TerminateAndWait in its own destructor, because those members are gone by the time
// this one runs.
TzeqIdThread::~TzeqIdThread() {
  TerminateAndWait();
}

void TzeqIdThread::TerminateAndWait() {
  FTerminated = true;
  JoinThread(FThread);
}

void TzeqIdThread::Start() {
  FThread = std::thread([this] { Execute(); });
  FStarted = true;
}

void TzeqIdThread::Terminate() {
  FTerminated = true;
}

bool TzeqIdThread::Finished() {
  std::lock_guard<std::mutex> lock(FLock);
  return FFinished;
}

// Returns at once on the thread itself, which would otherwise wait for its own end, and when the
// thread was never started. It returns once the loop has ended; AfterRun may still be running.
void TzeqIdThread::WaitFor() {
  if (IsCurrentThread() || !FStarted) return;
  std::unique_lock<std::mutex> lock(FLock);
  FFinishedCV.wait(lock, [this] { return FFinished; });
}

// False on the thread itself or when the time runs out, true when the thread has finished or never
// started.
bool TzeqIdThread::WaitFor(int aTimeoutMs) {
  if (IsCurrentThread()) return false;
  if (!FStarted) return true;
  std::unique_lock<std::mutex> lock(FLock);
  return FFinishedCV.wait_for(lock, std::chrono::milliseconds(aTimeoutMs), [this] { return FFinished; });
}

// Calls Run again and again until the flag is set, so each Run should be one bounded pass or a
// wait that Terminate can end.
void TzeqIdThread::Execute() {
  FThreadId = std::this_thread::get_id();
  while (!FTerminated) Run();
  {
    std::lock_guard<std::mutex> lock(FLock);
    FFinished = true;
  }
  FFinishedCV.notify_all();
  AfterRun();  // may free this object: nothing after it touches a member
}

// ---------------------------------------------------------------------------
// TzeqTCPReadThread

TzeqTCPReadThread::TzeqTCPReadThread(std::shared_ptr<TzeqWSCustomClient> aTCPClient)
    : TzeqIdThread("TCPRead"), FTCPClient(std::move(aTCPClient)), FClient(FTCPClient.get()) {}

TzeqTCPReadThread::~TzeqTCPReadThread() {
  // The reader may be in a poll without a time-out, so it must be woken before the join. The raw
  // FClient is used because AfterRun moves the shared pointer away.
  FClient->WakeReader();
  TerminateAndWait();
}

void TzeqTCPReadThread::Terminate() {
  // The flag is set before the wake-up, so a reader that wakes finds it set and leaves the loop.
  TzeqIdThread::Terminate();
  FClient->WakeReader();
}

// One pass: the per-pass handler, a wait for input if none is left over, the read handler, then
// the check for a disconnect. Input that the handler leaves in the buffer skips the wait, so the
// next pass calls it again at once.
void TzeqTCPReadThread::Run() {
  FExecuted = true;
  TzeqWSCustomClient& client = *FTCPClient;
  // A failed write ends the connection from here: what was read before it is
  // handed on first.
  auto writeFailed = [&] {
    if (!client.WriteFailed() || Terminated()) return false;
    // Set before the handler runs, so the failure is reported once and the loop ends after this
    // pass.
    SetTerminated();
    if (OnWriteFailure) {
      try {
        OnWriteFailure(client.WriteFailure());
      } catch (...) {
      }
    }
    return true;
  };
  try {
    if (!Terminated() && OnReadThread) OnReadThread();
    if (writeFailed()) return;
    if (!FReadSocket) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return;
    }
    // Waits without a limit; data, a close or one of the reader's wake-ups ends it.
    if (client.InputBufferIsEmpty()) client.CheckForDataOnSource(-1);
    if (!client.InputBufferIsEmpty() && !Terminated() && OnReadMessage) OnReadMessage();
    if (writeFailed()) return;
    // Comes after the read handler, so bytes that arrived just before the peer closed are offered
    // first. The exception thrown here is what leads to OnReadException below.
    if (!Terminated()) client.CheckForDisconnect(true, false);
  } catch (const std::exception& e) {
    // A failure seen after this side asked the thread to end (it closed the
    // socket itself) is no failure of the connection.
    // A socket closed on this side is no failure either: whoever closed it
    // raises the disconnect.
    const bool stopping = Terminated() || dynamic_cast<const EIdClosedSocket*>(&e) != nullptr;
    if (FTCPMode == tcpmDefault)
      SetTerminated();
    else
      FReadSocket = false;
    if (!stopping && OnReadException) {
      try {
        OnReadException(e);
      } catch (...) {
      }
    }
    SetTerminated();  // either way the thread ends after this pass
  }
}

// While the loop runs, the client owns this object and this object holds the client, so neither
// can go. Giving up the reference here ends that cycle.
void TzeqTCPReadThread::AfterRun() {
  std::shared_ptr<TzeqWSCustomClient> keep = std::move(FTCPClient);
  keep.reset();  // the last reference may free the client, and this thread object with it
}

// ---------------------------------------------------------------------------
// TzeqWSCustomClient

TzeqWSCustomClient::~TzeqWSCustomClient() {
  // The close wakes the reader, which is then released while the socket and the eventfds still
  // exist; the base destructor closes those afterwards.
  CloseSocket();
  FreeReadThread();
}

void TzeqWSCustomClient::FreeReadThread() {
  std::unique_ptr<TzeqTCPReadThread> thread;
  {
    std::lock_guard<TzeqCriticalSection> lock(FLock);
    // Moved out under the lock but destroyed outside it: the reader's handlers may need FLock, for
    // example through Connected, and a join while holding it could then never end.
    thread = std::move(FTCPRead);
  }
  if (thread) thread->Terminate();
  thread.reset();  // joins, or hands a thread freeing itself to the reaper
}

void TzeqWSCustomClient::Connect() {
  // The old reader must be gone before the base class releases the socket and resets the state
  // that reader uses.
  FreeReadThread();
  TzeqIdTCPClient::Connect();  // OnConnected runs in here, in this thread
  if (!SocketOpen()) return;   // the connect handler closed it again: nothing to read
  try {
    // The thread keeps the client alive, so the client must itself be owned by a shared_ptr;
    // otherwise shared_from_this throws and the new connection is closed again below.
    auto thread = std::make_unique<TzeqTCPReadThread>(shared_from_this());
    thread->SetTCPMode(FTCPMode);
    // Each wrapper looks the client's handler up when it is called, so a handler set after Connect
    // still takes effect.
    thread->OnReadThread = [this] {
      if (OnThread) OnThread();
    };
    thread->OnReadMessage = [this] {
      if (OnRead) OnRead();
    };
    thread->OnReadException = [this](const std::exception& e) {
      if (OnReadException) OnReadException(e);
    };
    thread->OnWriteFailure = [this](const std::string& aMessage) {
      if (OnWriteFailure) OnWriteFailure(aMessage);
    };
    thread->SetReadSocket(true);
    // Held across Start and the assignment, so that a handler on the new thread which calls
    // Disconnect waits here until FTCPRead is set.
    std::lock_guard<TzeqCriticalSection> lock(FLock);
    thread->Start();
    FTCPRead = std::move(thread);
  } catch (...) {
    Disconnect(false);
    throw;
  }
}

void TzeqWSCustomClient::Disconnect(bool aNotifyPeer) {
  TzeqTCPReadThread* thread;
  {
    std::lock_guard<TzeqCriticalSection> lock(FLock);
    thread = FTCPRead.get();
  }
  // Ending the reader before the socket closes makes Run treat the resulting error as a stop of
  // its own, not as a failure to report. A thread that has not begun its first pass is left for
  // the end of this method.
  if (thread && !thread->Terminated() && thread->Executed()) thread->Terminate();
  TzeqIdTCPClient::Disconnect(aNotifyPeer);
  ClearInputBuffer();
  if (thread && !thread->Terminated()) {
    // Reached by a reader that had not yet begun a pass above. Its end is waited for, except when
    // this call comes from that thread, where WaitFor returns at once.
    thread->Terminate();
    thread->WaitFor();
  }
}

bool TzeqWSCustomClient::Connected() {
  std::lock_guard<TzeqCriticalSection> lock(FLock);
  return TzeqIdTCPClient::Connected();
}

}  // namespace zeq
