// The client transport component: activation and deactivation, the TCP
// client's callbacks, dispatch to protocol components, writes and failures.
#include <openssl/ssl.h>

#include <algorithm>

#include "zeqSafeText.h"
#include "zeqSysUtils.h"
#include "zeqWebSocket_Client.h"

namespace zeq {

namespace {

// Empty items are kept, so "a,,b" gives three items and an empty text gives one empty item. For
// "a,b" the first comma is at 1, giving "a", and the search goes on from 2. When no comma is left,
// comma - start is a huge count, which substr cuts to the rest of the text: "b".
std::vector<std::string> SplitCommas(const std::string& aText) {
  std::vector<std::string> items;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = aText.find(',', start);
    items.push_back(aText.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return items;
}

}  // namespace

TzeqWSClient::TzeqWSClient(TzeqComponent_Base* aOwner)
    : TzeqWSComponent_Client_Indy(aOwner), FLifeToken(std::make_shared<int>(0)) {
  FFreeConnectionOnDestroy = NotifyEvents() == neNoSync;
}

TzeqWSClient::~TzeqWSClient() {
  Teardown();
}

// The exchange lets only the first call do the work, so the destructor may follow an explicit
// Teardown. The order matters from here on: the sources of new calls (socket, timers, helpers) end
// first, then the callbacks still running, and only then are protocols and connections let go.
void TzeqWSClient::Teardown() {
  if (FTornDown.exchange(true)) return;
  // From here on nothing is notified; the connection is torn down silently,
  // and every thread that calls into the component has ended.
  BeginDestroy();
  FLifeToken.reset();
  // Closing the socket first ends a connect under way and wakes writers
  // blocked on a full socket (a heartbeat tick among them).
  if (auto tcp = TCPClient()) tcp->Abort();
  // No timer tick starts from now on; a running one (it may start a helper)
  // ends before the helpers are collected, and no helper starts after that.
  FTicks->Close();
  // The list is swapped out under the lock but joined outside it, because a helper still running
  // may call SpawnHelper, which takes the same lock. FHelpersClosed is set in the same locked
  // step, so no helper can be added after the swap and stay unjoined.
  std::vector<THelper> helpers;
  {
    std::lock_guard<std::mutex> lock(FHelpersLock);
    helpers.swap(FHelpers);
    FHelpersClosed = true;
  }
  for (THelper& helper : helpers) JoinThread(helper.thread);
  FreeTimers();
  if (auto connection = CurrentConnection()) connection->SetMustDisconnect(true);
  FreeTCPClient();
  // The TCP client's callbacks use this object through a plain pointer. The protocols and
  // connections they touch may be dropped only after the last callback on another thread has
  // returned.
  WaitUntilNoneInside();
  for (TzeqWSProtocol* protocol : ProtocolsSnapshot()) protocol->ClientDestroyed();
  {
    std::lock_guard<std::recursive_mutex> lock(FProtocolsLock);
    FProtocols.clear();
  }
  // Both references are moved out under the lock and marked freed after it is released, so
  // whatever SetFreed sets off can take FConnectionLock itself.
  std::shared_ptr<TzeqWSConnection> current, kept;
  {
    std::lock_guard<std::mutex> lock(FConnectionLock);
    current = std::move(FWSConnection);
    kept = std::move(FKeptConnection);
  }
  if (current) current->SetFreed(true);
  if (kept) kept->SetFreed(true);
}

namespace {
// The client whose TCP-client call the current thread is in, and how deep.
struct TInsideMark {
  const void* client = nullptr;
  int depth = 0;
};
thread_local TInsideMark tInside;
}  // namespace

// Wraps the callbacks that DoActivate hangs on the TCP client. FInside counts the calls over all
// threads, while the thread-local mark holds the depth of the current thread. If a read callback
// of this client leads to a status callback in the same thread, the depth goes from 1 to 2. The
// TLeave guard restores the outer mark and the count on an exception too, which a failed opening
// handshake needs.
void TzeqWSClient::Inside(const std::function<void()>& aCall) {
  {
    std::lock_guard<std::mutex> lock(FInsideLock);
    ++FInside;
  }
  const TInsideMark outer = tInside;
  tInside = {this, outer.client == this ? outer.depth + 1 : 1};
  struct TLeave {
    TzeqWSClient* self;
    TInsideMark outer;
    ~TLeave() {
      tInside = outer;
      {
        std::lock_guard<std::mutex> lock(self->FInsideLock);
        --self->FInside;
      }
      self->FInsideChanged.notify_all();
    }
  } leave{this, outer};
  aCall();
}

// The calls this thread is in itself are left out of the count, since a client torn down from one
// of its own callbacks would otherwise wait for itself forever. With this thread at depth 1 and
// one callback on another thread, FInside is 2 and the wait ends when it falls to 1.
void TzeqWSClient::WaitUntilNoneInside() {
  const int own = tInside.client == this ? tInside.depth : 0;
  std::unique_lock<std::mutex> lock(FInsideLock);
  FInsideChanged.wait(lock, [&] { return FInside <= own; });
}

// ---------------------------------------------------------------------------
// Properties

bool TzeqWSClient::Active() {
  // While designing or loading, the stored property value is the answer. At run time being active
  // means having a current connection, so this is still false while a connect or its opening
  // handshake is under way.
  if (IsDesigning() || IsLoading()) return FActive;
  return CurrentConnection() != nullptr;
}

// While designing or loading the value is only recorded, and Loaded acts on it later. At run time
// the work is done in the calling thread, so setting true blocks until the connect has succeeded
// or failed, unless another thread is already connecting.
void TzeqWSClient::SetActive(bool aValue) {
  if (IsDestroying()) return;
  if (IsDesigning() || IsLoading()) {
    FActive = aValue;
    return;
  }
  FDeactivateRequested = !aValue;
  if (aValue) {
    FThreadStart = false;
    DoActivate();
  } else {
    DoDeactivate();
  }
}

std::string TzeqWSClient::LastConnectError() const {
  std::lock_guard<std::mutex> lock(FConnectionLock);
  return FLastConnectError;
}

void TzeqWSClient::Loaded() {
  TzeqWSComponent_Client_Indy::Loaded();
  if (!IsDesigning() && FActive != Active()) SetActive(FActive);
}

// Sets host, port, TLS, transport and request path together. With the scheme wss and
// h:8443/chat?x=1 after it, the host is "h", the port 8443, TLS is on and the parameters are
// "/chat?x=1". The schemes tcp and tcps choose the raw transport; without a scheme it is WebSocket
// without TLS, on port 80 unless one is given.
void TzeqWSClient::SetURL(const std::string& aValue) {
  std::string rest = aValue, scheme;
  const std::size_t sep = rest.find("://");
  if (sep != std::string::npos) {
    scheme = LowerCase(rest.substr(0, sep));
    rest = rest.substr(sep + 3);
  }
  std::string authority = rest, path, query;
  // The authority ends at the first slash or question mark, so a query may follow the host
  // directly: "h?x=1" gives an empty path and the parameters "?x=1".
  const std::size_t pathStart = rest.find_first_of("/?");
  if (pathStart != std::string::npos) {
    authority = rest.substr(0, pathStart);
    std::string tail = rest.substr(pathStart);
    const std::size_t q = tail.find('?');
    path = tail.substr(0, q);
    if (q != std::string::npos) query = tail.substr(q + 1);
  }
  std::string host = authority;
  int port = 0;
  // An IPv6 host stands in brackets, because its own colons would be confused with the one before
  // the port. In "[a::b]:9000" the closing bracket is at 5, so the host is the 4 characters from
  // 1, "a::b", and the port is read from position 7. Without a closing bracket everything after
  // the opening one is the host.
  if (!authority.empty() && authority[0] == '[') {
    const std::size_t close = authority.find(']');
    host = authority.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    if (close != std::string::npos && close + 1 < authority.size() && authority[close + 1] == ':')
      port = std::atoi(authority.c_str() + close + 2);
  } else if (std::count(authority.begin(), authority.end(), ':') == 1) {
    // Reached only with exactly one colon. An IPv6 address without brackets has several, so it is
    // kept whole as the host and gets the default port.
    const std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    port = std::atoi(authority.c_str() + colon + 1);
  }
  FHost = host;
  FTLS = scheme == "wss" || scheme == "tcps";
  // atoi gives 0 for a text that is no number, so a missing, unreadable, zero or negative port
  // falls back to the default of the scheme.
  FPort = port > 0 ? port : (FTLS ? 443 : 80);
  FSpecifications.SetRFC6455(!(scheme == "tcp" || scheme == "tcps"));
  FOptions.SetParameters(query.empty() ? path : path + "?" + query);
}

// FFreeConnectionOnDestroy has to follow this property, as the constructor sets it up:
// DoFreeConnection reads it to choose between keeping an ended connection for a while and marking
// it freed at once.
void TzeqWSClient::SetNotifyEvents(TwsNotifyEvent aValue) {
  TzeqWSComponent_Client_Indy::SetNotifyEvents(aValue);
  FFreeConnectionOnDestroy = aValue == neNoSync;
}

// The plain pointer does not keep the connection alive. Code that goes on using it while another
// thread may disconnect should take CurrentConnection, which shares the ownership.
TzeqWSConnection* TzeqWSClient::Connection() {
  std::lock_guard<std::mutex> lock(FConnectionLock);
  return FWSConnection.get();
}

std::shared_ptr<TzeqWSConnection> TzeqWSClient::CurrentConnection() {
  std::lock_guard<std::mutex> lock(FConnectionLock);
  return FWSConnection;
}

// Ties a TCP callback to the connection it belongs to. A late event from a TCP client that has
// since been replaced finds null here, so it cannot end or feed the new connection.
std::shared_ptr<TzeqWSConnection> TzeqWSClient::ConnectionOf(TzeqWSCustomClient* aTCPClient) {
  std::lock_guard<std::mutex> lock(FConnectionLock);
  if (FWSConnection && FWSConnection->TCPRaw() == aTCPClient) return FWSConnection;
  return nullptr;
}

// StateChanged is called after FConnectionLock is released. The waits in Connect, Disconnect, Ping
// and WriteAndWaitData test their conditions while holding FStateLock and take FConnectionLock
// inside them, so taking the two in the opposite order here could deadlock.
void TzeqWSClient::SetCurrentConnection(std::shared_ptr<TzeqWSConnection> aConnection) {
  {
    std::lock_guard<std::mutex> lock(FConnectionLock);
    FWSConnection = std::move(aConnection);
  }
  StateChanged();
}

// The lock is taken and released with nothing inside on purpose. A waiter holds FStateLock from
// testing its condition until it sleeps, so passing through the lock makes sure the notification
// does not fall into that gap and get lost. The caller must change the state before calling and
// must not hold FStateLock.
void TzeqWSClient::StateChanged() {
  { std::lock_guard<std::mutex> lock(FStateLock); }
  FStateChanged.notify_all();
}

std::shared_ptr<TzeqWSCustomClient> TzeqWSClient::TCPClient() {
  std::lock_guard<std::mutex> lock(FConnectionLock);
  return FTCPClient;
}

TzeqIdSSLIOHandlerSocketOpenSSL* TzeqWSClient::SSLHandler() {
  return FSSLHandler;
}

// Joins the protocol names of the components, each item with the component's GUID in front if it
// has one: GUID "g" with "a,b", followed by a component without GUID and with "c", gives
// "g.a,g.b,c". NewConnection stores the result in the connection, where an empty text sends events
// to the client's own handlers.
std::string TzeqWSClient::Protocol() {
  std::string result;
  for (TzeqWSProtocol* p : ProtocolsSnapshot()) {
    const std::string prefix = p->Guid().empty() ? "" : p->Guid() + ".";
    for (const std::string& item : SplitCommas(p->Protocol())) {
      if (!result.empty()) result += ",";
      result += prefix + item;
    }
  }
  return result;
}

// Compares without regard to case, and accepts a name with or without the GUID prefix. For GUID
// "g" and name "a,b", the texts "g.b" and "b" match through the split items, after the whole name
// has been tried.
bool TzeqWSClient::MatchesProtocol(const std::string& aProtocol, TzeqWSProtocol* aObject) {
  if (aObject == nullptr) return false;
  const std::string protocol = LowerCase(aProtocol);
  const std::string name = LowerCase(aObject->Protocol());
  const std::string guid = LowerCase(aObject->Guid());
  if (protocol == guid + "." + name || protocol == name) return true;
  if (name.find(',') == std::string::npos) return false;
  for (const std::string& item : SplitCommas(name))
    if (protocol == guid + "." + item || protocol == item) return true;
  return false;
}

// ---------------------------------------------------------------------------
// Start, Stop, Connect, Disconnect

void TzeqWSClient::SpawnHelper(std::function<void()> aWork) {
  std::lock_guard<std::mutex> lock(FHelpersLock);
  if (FHelpersClosed) return;  // torn down: nobody would join it
  for (auto it = FHelpers.begin(); it != FHelpers.end();) {
    if (it->done->load() && it->thread.get_id() != std::this_thread::get_id()) {
      it->thread.join();
      it = FHelpers.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([work = std::move(aWork), done] {
    // An exception that leaves a thread function ends the whole program, so it is swallowed here.
    // The done flag is set either way, which lets a later call collect the thread.
    try {
      work();
    } catch (...) {
    }
    *done = true;
  });
  FHelpers.push_back({std::move(thread), done});
}

// Returns at once; the blocking connect runs in a helper thread. FCS lets the work of Start and
// Stop run one at a time, and IsDestroying is asked again because teardown may begin while the
// helper waits for that lock. DoActivate is called directly because SetActive would set
// FThreadStart back to false.
void TzeqWSClient::Start() {
  if (IsDestroying()) return;
  SpawnHelper([this] {
    std::lock_guard<TzeqCriticalSection> lock(FCS);
    if (IsDestroying()) return;
    FThreadStart = true;
    DoActivate();
  });
}

void TzeqWSClient::Stop() {
  if (IsDestroying()) return;
  SpawnHelper([this] {
    std::lock_guard<TzeqCriticalSection> lock(FCS);
    if (!IsDestroying()) SetActive(false);
  });
}

// The time-out limits only the wait for the connection to become enabled, not the connect itself,
// which SetActive runs in this thread. A time-out of zero or less starts the connect and returns
// false whatever came of it.
bool TzeqWSClient::Connect(int aTimeout) {
  SetActive(true);
  // With neither a connect under way nor a connection, the activation has already failed and
  // waiting would be useless. FConnecting is still true here when another thread is doing the
  // connect.
  if (!FConnecting && !CurrentConnection()) return false;
  if (aTimeout <= 0) return false;
  auto ready = [this] {
    auto c = CurrentConnection();
    return c && c->Enabled();
  };
  std::unique_lock<std::mutex> lock(FStateLock);
  // The wait also ends when the connect fails on another thread, so a failure does not use up the
  // whole time-out. That is why ready() is asked again for the result.
  FStateChanged.wait_for(lock, std::chrono::milliseconds(aTimeout),
                         [&] { return ready() || (!FConnecting && !CurrentConnection()); });
  return ready();
}

bool TzeqWSClient::Disconnect(int aTimeout) {
  SetActive(false);
  if (aTimeout <= 0) return false;
  std::unique_lock<std::mutex> lock(FStateLock);
  return FStateChanged.wait_for(lock, std::chrono::milliseconds(aTimeout),
                                [this] { return !CurrentConnection(); });
}

bool TzeqWSClient::Connected() {
  auto tcp = TCPClient();
  return tcp && tcp->Connected();
}

// ---------------------------------------------------------------------------
// Writes

void TzeqWSClient::WriteData(const std::string& aText, int aSize, bool aStreaming) {
  // The local reference keeps the connection alive during the write even if another thread
  // disconnects meanwhile. Without a connection the data is dropped without an error.
  auto connection = CurrentConnection();
  if (!connection) return;
  try {
    connection->WriteData(aText, aSize, aStreaming);
  } catch (const std::exception& e) {
    DoWriteFailure(*connection, e.what());
  }
}

void TzeqWSClient::WriteData(TzeqMemoryStream& aStream, int aSize, bool aStreaming) {
  auto connection = CurrentConnection();
  if (!connection) return;
  try {
    connection->WriteData(aStream, aSize, aStreaming);
  } catch (const std::exception& e) {
    DoWriteFailure(*connection, e.what());
  }
}

// Both roads end in DoConnectionError: by way of the OnWriteFailure callback set in DoActivate, or
// directly if the connection has no TCP client left.
void TzeqWSClient::DoWriteFailure(TzeqWSConnection& aConnection, const std::string& aMsg) {
  // A write that fails because this side is closing the connection is no error.
  if (aConnection.Disconnected() || aConnection.MustDisconnect()) return;
  // The error and the disconnect are raised by the read thread: this writer
  // may be inside the locks of whoever wrote, which the disconnect handlers
  // take or wait for.
  if (std::shared_ptr<TzeqWSCustomClient> tcp = aConnection.TCPConnection())
    tcp->FailWrite(aMsg);
  else
    DoConnectionError(&aConnection, aMsg);
}

std::string TzeqWSClient::WriteAndWaitData(const std::string& aText, int aTimeout) {
  auto connection = CurrentConnection();
  if (!connection) return "";
  // Cleared before sending, so a message received earlier is not taken for the answer. Whatever
  // text message comes next counts as the answer; nothing ties it to the text sent. An empty
  // result therefore means a time-out, a lost connection or no connection at the start.
  connection->SetMsgReceived("");
  WriteData(aText);
  std::unique_lock<std::mutex> lock(FStateLock);
  FStateChanged.wait_for(lock, std::chrono::milliseconds(std::max(aTimeout, 0)), [&] {
    return !connection->MsgReceived().empty() || CurrentConnection() != connection;
  });
  return connection->MsgReceived();
}

namespace {
// The current local time as "yyyymmddhhnnsszzz".
std::string PingText() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  // Taken from the same instant as the seconds, so the two parts belong together. The text is 17
  // characters long, 14 for date and time and 3 for the milliseconds; 42 ms is written as "042".
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return buf;
}
}  // namespace

void TzeqWSClient::Ping(const std::string& aText) {
  auto connection = CurrentConnection();
  if (!connection) return;
  connection->Ping(aText.empty() ? PingText() : aText);
}

bool TzeqWSClient::Ping(int aTimeout, const std::string& aText) {
  auto connection = CurrentConnection();
  if (!connection) return false;
  const std::string sent = aText.empty() ? PingText() : aText;
  try {
    Ping(sent);
  } catch (const std::exception& e) {
    DoConnectionError(connection.get(), e.what());
    return false;
  }
  // Only the WebSocket road answers a ping with a pong.
  const std::string text = sent.substr(0, 125);
  const bool webSocket = connection->Transport() == trpRFC6455;
  std::unique_lock<std::mutex> lock(FStateLock);
  return FStateChanged.wait_for(lock, std::chrono::milliseconds(std::max(aTimeout, 0)),
                                [&] {
                                  // A lost or replaced connection ends the wait early, and the
                                  // tests after the wait turn that into false. On the raw
                                  // transport no pong is expected, so the result is false there in
                                  // every case.
                                  if (CurrentConnection() != connection) return true;
                                  return webSocket && connection->LastPongText() == text;
                                }) &&
         webSocket && CurrentConnection() == connection;
}

// ---------------------------------------------------------------------------
// Dispatch to protocol components

void TzeqWSClient::DoNotifyConnect(TzeqWSConnection* aConnection) {
  if (!aConnection) return;
  // The routing rule shared by the connect, message, binary, error and exception notifications: a
  // connection without a protocol reports to the client's own handlers, otherwise each matching
  // component is told. If a protocol is set but no component matches it, nobody is told.
  if (aConnection->Protocol().empty()) {
    TzeqWSComponent_Client_Indy::DoNotifyConnect(aConnection);
    return;
  }
  for (TzeqWSProtocol* p : ProtocolsSnapshot())
    if (MatchesProtocol(aConnection->Protocol(), p)) p->DoNotifyConnect(aConnection);
}

// Several roads lead here for the same connection: the disconnected status, a read exception, the
// end of a read and the last step of DoDeactivate. Each may call it freely, since the claim on the
// connection decides whether this call raises the notification.
void TzeqWSClient::DoNotifyDisconnect(TzeqWSConnection* aConnection) {
  if (!aConnection) return;
  // FWSConnection may be the last owner, so without this reference the reset below could destroy
  // the connection before its handlers have run.
  std::shared_ptr<TzeqWSConnection> keep = aConnection->shared_from_this();
  {
    // The connection stops being the current one before the handlers run, so they see the client
    // as inactive. It is cleared only if it still is the current one; a newer connection stays in
    // place.
    std::lock_guard<std::mutex> lock(FConnectionLock);
    if (FWSConnection.get() == aConnection) FWSConnection.reset();
  }
  StateChanged();
  // While the read thread is handing bytes to a protocol component, the
  // notification waits until it has left: it is raised on its way out.
  if (aConnection->ClaimDisconnectNotification() != TzeqWSConnection::dnRaise) return;
  if (IsDestroying()) return;
  // FDisconnecting is true while the handlers run, so a handler that deactivates the client makes
  // DoDeactivate stop the watchdog and return, instead of starting a second disconnect. The guard
  // clears the flag on the early return and on an exception as well.
  struct TClear {
    std::atomic<bool>& flag;
    ~TClear() { flag = false; }
  } clear{FDisconnecting};
  FDisconnecting = true;
  if (!aConnection->Protocol().empty()) {
    // Unlike the other notifications, only the first matching component is told, and the client's
    // own handlers step in if none matches.
    for (TzeqWSProtocol* p : ProtocolsSnapshot()) {
      if (MatchesProtocol(aConnection->Protocol(), p)) {
        p->DoNotifyDisconnect(aConnection);
        return;
      }
    }
  }
  TzeqWSComponent_Client_Indy::DoNotifyDisconnect(aConnection);
}

void TzeqWSClient::DoNotifyMessage(TzeqWSConnection* aConnection) {
  if (!aConnection) return;
  if (aConnection->Protocol().empty()) {
    TzeqWSComponent_Client_Indy::DoNotifyMessage(aConnection);
    return;
  }
  for (TzeqWSProtocol* p : ProtocolsSnapshot())
    if (MatchesProtocol(aConnection->Protocol(), p)) p->DoNotifyMessage(aConnection);
}

void TzeqWSClient::DoNotifyBinary(TzeqWSConnection* aConnection) {
  if (!aConnection) return;
  if (aConnection->Protocol().empty()) {
    TzeqWSComponent_Client_Indy::DoNotifyBinary(aConnection);
    return;
  }
  for (TzeqWSProtocol* p : ProtocolsSnapshot())
    if (MatchesProtocol(aConnection->Protocol(), p)) p->DoNotifyBinary(aConnection);
}

void TzeqWSClient::DoNotifyError(TzeqWSConnection* aConnection) {
  if (!aConnection) return;
  if (aConnection->Protocol().empty()) {
    TzeqWSComponent_Client_Indy::DoNotifyError(aConnection);
    return;
  }
  for (TzeqWSProtocol* p : ProtocolsSnapshot())
    if (MatchesProtocol(aConnection->Protocol(), p)) p->DoNotifyError(aConnection);
}

void TzeqWSClient::DoNotifyException(TzeqWSConnection* aConnection) {
  if (!aConnection) return;
  if (aConnection->Protocol().empty()) {
    TzeqWSComponent_Client_Indy::DoNotifyException(aConnection);
    return;
  }
  for (TzeqWSProtocol* p : ProtocolsSnapshot())
    if (MatchesProtocol(aConnection->Protocol(), p)) p->DoNotifyException(aConnection);
}

// The attempts are set back to zero only once a connection is up, so the next loss starts with the
// full number of retries.
void TzeqWSClient::DoEventConnect(TzeqWSConnection* aConnection) {
  DoStopWatchDog();
  TzeqWSComponent_Client_Indy::DoEventConnect(aConnection);
  FWatchDogAttempts = 0;
}

// The watchdog is started after the handlers on purpose: a handler that deactivates the client
// clears FWatchDogEnabled, and the test below then keeps the client from reconnecting.
void TzeqWSClient::DoEventDisconnect(TzeqWSConnection* aConnection, int aCloseCode) {
  if (IsDestroying()) return;
  DoStopHeartBeat();
  DoStopHeartBeatTimeout();
  TzeqWSComponent_Client_Indy::DoEventDisconnect(aConnection, aCloseCode);
  if (WatchDogMayRetry()) DoStartWatchDog();
}

bool TzeqWSClient::WatchDogMayRetry() {
  // Enabled at activation, and attempts left (a used-up watchdog stays stopped).
  const int attempts = FWatchDog.Attempts();
  // Zero attempts means no limit. With a limit of 3, a retry is allowed while FWatchDogAttempts is
  // 0, 1 or 2, and refused at 3.
  return FWatchDogEnabled && (attempts == 0 || FWatchDogAttempts < attempts);
}

void TzeqWSClient::DoFreeConnection(TzeqWSConnection* aConnection) {
  if (!aConnection) return;
  if (FFreeConnectionOnDestroy) {
    // Kept until the next disconnect (or destruction): handlers that run in
    // the notifying thread may still look at it.
    std::shared_ptr<TzeqWSConnection> previous;
    {
      std::lock_guard<std::mutex> lock(FConnectionLock);
      previous = std::move(FKeptConnection);
      FKeptConnection = aConnection->shared_from_this();
    }
    // If the same connection comes here twice, it is both the previous and the newly kept one, and
    // must not be marked freed while it is still kept.
    if (previous && previous.get() != aConnection) previous->SetFreed(true);
    return;
  }
  // Freed as soon as the last user (read thread, pending notification) lets it go.
  aConnection->SetFreed(true);
}

// ---------------------------------------------------------------------------
// Failures

void TzeqWSClient::DoConnectionException(TzeqWSConnection* aConnection, const std::string& aMsg,
                                         std::exception_ptr aException, bool aDisconnect) {
  if (IsDestroying()) return;
  try {
    if (!aException) aException = std::make_exception_ptr(Exception(aMsg));
    // With a handler assigned, the connection is ended only if aDisconnect asks for it; with none,
    // it is ended in any case. Without a connection the handler gets the bare exception. The catch
    // around it all keeps an exception thrown by a handler from reaching the thread that reported
    // the failure.
    if (OnException) {
      if (aConnection) {
        aConnection->SetMsgException(aMsg);
        aConnection->SetRawException(aException);
        DoNotifyException(aConnection);
        if (aDisconnect) aConnection->Disconnect();
      } else {
        DoNotifyComponentException(aException);
      }
    } else if (aConnection) {
      aConnection->Disconnect();
    }
  } catch (...) {
  }
}

// Works like DoConnectionException, but for an error text: a connection, if there is one, is
// disconnected whether or not a handler is assigned. Handlers run first, so they can still look at
// the connection.
void TzeqWSClient::DoConnectionError(TzeqWSConnection* aConnection, const std::string& aMsg) {
  if (IsDestroying()) return;
  try {
    if (OnError) {
      if (aConnection) {
        aConnection->SetMsgError(aMsg);
        DoNotifyError(aConnection);
        aConnection->Disconnect();
      } else {
        OnError(nullptr, aMsg);
      }
    } else if (aConnection) {
      aConnection->Disconnect();
    }
  } catch (...) {
  }
}

// ---------------------------------------------------------------------------
// Activation

void TzeqWSClient::FreeTCPClient() {
  // The client is moved out under the lock, then closed and joined outside it. The read thread's
  // callbacks take FConnectionLock, so joining that thread with the lock held could deadlock.
  std::shared_ptr<TzeqWSCustomClient> tcp;
  {
    std::lock_guard<std::mutex> lock(FConnectionLock);
    tcp = std::move(FTCPClient);
  }
  if (!tcp) return;
  tcp->CloseSocket();
  tcp->FreeReadThread();  // joined, unless this is the read thread itself
}

void TzeqWSClient::DoPrepareTLS() {
  // FSSLHandler is the handler in use, FSSLHandlerOwned the one created here. They are equal only
  // for a handler of the client's own, which is how DoInstallProxy knows whether it may change it.
  if (!FTLS) {
    FSSLHandler = nullptr;
    FSSLHandlerOwned.reset();
    return;
  }
  if (FSSLHandler) return;
  if (FTLSOptions.IOHandler() == iohSChannel)
    throw EIdOSSLError(
        "The SChannel TLS handler exists only on Windows: set TLSOptions.IOHandler to iohOpenSSL.");
  TzeqIdSSLIOHandlerSocketOpenSSL* supplied = nullptr;
  if (OnSSLGetHandler) OnSSLGetHandler(this, sslClient, supplied);
  if (supplied) {
    FSSLHandler = supplied;  // used unchanged, owned by whoever supplied it
    return;
  }
  auto handler = std::make_unique<TzeqIdSSLIOHandlerSocketOpenSSL>();
  // A chosen version is set as both minimum and maximum, so no other version is negotiated: tls1_2
  // does not move up to 1.3. Only the default case allows a range, 1.2 to 1.3.
  switch (FTLSOptions.Version()) {
    case tls1_0:
      handler->SetMinVersion(TLS1_VERSION);
      handler->SetMaxVersion(TLS1_VERSION);
      break;
    case tls1_1:
      handler->SetMinVersion(TLS1_1_VERSION);
      handler->SetMaxVersion(TLS1_1_VERSION);
      break;
    case tls1_2:
      handler->SetMinVersion(TLS1_2_VERSION);
      handler->SetMaxVersion(TLS1_2_VERSION);
      break;
    case tls1_3:
      handler->SetMinVersion(TLS1_3_VERSION);
      handler->SetMaxVersion(TLS1_3_VERSION);
      break;
    default:  // tlsUndefined: the versions that are still considered safe
      handler->SetMinVersion(TLS1_2_VERSION);
      handler->SetMaxVersion(TLS1_3_VERSION);
      break;
  }
  handler->SetALPNProtocols(FTLSOptions.ALPNProtocols());
  handler->SetCurveList(FTLSOptions.OpenSSL_Options().CurveList());
  handler->SetRootCertFile(FTLSOptions.RootCertFile());
  handler->SetCertFile(FTLSOptions.CertFile());
  handler->SetKeyFile(FTLSOptions.KeyFile());
  handler->SetPassword(FTLSOptions.Password());
  handler->SetVerifyPeer(FTLSOptions.VerifyCertificate());
  handler->SetVerifyDepth(FTLSOptions.VerifyDepth());
  if (!FTLSOptions.HostName().empty()) handler->SetHostToCheck(FTLSOptions.HostName());
  if (FTLSOptions.VerifyCertificate() && OnSSLVerifyPeer) {
    handler->OnVerifyPeer = [this](X509* aCertificate, bool aOk, int aDepth, int aError) {
      // Starts with OpenSSL's own verdict, so a handler that leaves the argument alone changes
      // nothing. What it does set replaces that verdict.
      bool accept = aOk;
      OnSSLVerifyPeer(this, aCertificate, aOk, aDepth, aError, accept);
      return accept;
    };
  }
  // The handler is put into use only after the event has returned. If the event throws, the local
  // pointer destroys the handler and FSSLHandler stays null.
  if (OnSSLAfterCreateHandler) OnSSLAfterCreateHandler(this, sslClient, handler.get());
  FSSLHandler = handler.get();
  FSSLHandlerOwned = std::move(handler);
}

void TzeqWSClient::DoInstallProxy(TzeqWSCustomClient& aTCPClient) {
  if (!FProxy.Enabled()) return;
  // The proxy objects belong to this client, and the TCP client is given only a plain pointer, so
  // they have to outlive it. DoActivate keeps to this by freeing the old TCP client before
  // anything is replaced here.
  TzeqIdCustomTransparentProxy* proxy;
  if (FProxy.ProxyType() == pxyHTTP) {
    FHTTPProxy = std::make_unique<TzeqIdConnectThroughHttpProxy>();
    proxy = FHTTPProxy.get();
    FSocksInfo.reset();
  } else {
    if (!FSocksInfo) FSocksInfo = std::make_unique<TzeqIdSocksInfo>();
    FSocksInfo->SetAuthentication(FProxy.Username().empty() ? saNoAuthentication : saUsernamePassword);
    // Any proxy type other than HTTP, SOCKS4 and SOCKS4A is treated as SOCKS5.
    FSocksInfo->SetVersion(FProxy.ProxyType() == pxySocks4    ? svSocks4
                           : FProxy.ProxyType() == pxySocks4A ? svSocks4A
                                                              : svSocks5);
    proxy = FSocksInfo.get();
    FHTTPProxy.reset();
  }
  proxy->SetHost(FProxy.Host());
  proxy->SetPort(FProxy.Port());
  proxy->SetUsername(FProxy.Username());
  proxy->SetPassword(FProxy.Password());
  proxy->SetEnabled(true);
  aTCPClient.SetTransparentProxy(proxy);
  // The certificate is checked against the real host, never the proxy.
  if (FTLS && FTLSOptions.VerifyCertificate() && FSSLHandler && FSSLHandler == FSSLHandlerOwned.get())
    FSSLHandler->SetHostToCheck(FTLSOptions.HostName().empty() ? FHost : FTLSOptions.HostName());
}

// Runs the whole connect in the calling thread: clears what the last connect left, builds a new
// TCP client with its TLS, proxy and intercepts, publishes it and connects. A standard exception
// on the way ends in the one catch block below, which records and reports it, so the caller learns
// of a failure from the events or LastConnectError.
void TzeqWSClient::DoActivate() {
  if (IsDestroying()) return;
  if (CurrentConnection()) return;  // already connected
  if (auto tcp = TCPClient(); tcp && tcp->Connected()) return;
  {
    // Only one thread gets past the exchange. The cancel flag is cleared in the same locked step
    // because DoDeactivate sets it under this lock when it sees FConnecting, so a cancel meant for
    // this connect cannot be wiped out.
    std::lock_guard<std::mutex> lock(FConnectionLock);
    if (FConnecting.exchange(true)) return;  // a connect is under way on another thread
    FConnectCancelled = false;
    FLastConnectError.clear();
  }
  StateChanged();
  try {
    // The old TCP client goes first, because it holds plain pointers to the TLS handler, proxy and
    // intercepts destroyed below, and its read thread might still use them.
    FreeTCPClient();
    FreeHeartBeatTimers();
    FSSLHandler = nullptr;
    FSSLHandlerOwned.reset();
    FHTTPProxy.reset();
    FLogFileIntercept.reset();
    FThrottleIntercept.reset();
    // Called before the settings are read, so a handler can still change the host, TLS or
    // transport for this connect.
    if (OnBeforeConnect) OnBeforeConnect(this);
    if (FSpecifications.RFC8441() || FSpecifications.Drafts().Hixie76())
      throw EIdException(
          "Only the raw TCP and the RFC 6455 WebSocket transports are available: set "
          "Specifications.RFC8441 and Drafts.Hixie76 to False before connecting.");
    DoPrepareTLS();

    auto tcp = std::make_shared<TzeqWSCustomClient>();
    tcp->SetHost(FHost);
    tcp->SetPort(FPort);
    tcp->SetBoundIP(FBoundIP);
    tcp->SetBoundPort(FBoundPort);
    tcp->SetBoundPortMax(FBoundPortMax);
    tcp->SetBoundPortMin(FBoundPortMin);
    tcp->SetUseNagle(FUseNagle);
    tcp->SetIPVersion(FIPVersion);
    tcp->SetConnectTimeout(FConnectTimeout);
    tcp->SetReadTimeout(FReadTimeout);
    tcp->SetLingerState(FLingerState);
    tcp->SetIOHandlerSSL(FSSLHandler);
    // The callbacks capture a plain pointer because they are stored in the TCP client itself: a
    // shared pointer there would keep it alive forever. The pointer also tells each event handler
    // which TCP client is calling.
    TzeqWSCustomClient* raw = tcp.get();
    tcp->OnConnected = [this, raw] { Inside([&] { OnClientConnectedEvent(raw); }); };
    tcp->OnStatus = [this, raw](TIdStatus aStatus, const std::string&) {
      Inside([&] { OnClientStatusEvent(raw, aStatus); });
    };
    tcp->OnThread = [this, raw] { Inside([&] { OnClientThreadEvent(raw); }); };
    tcp->OnRead = [this, raw] { Inside([&] { OnClientReadEvent(raw); }); };
    tcp->OnReadException = [this, raw](const std::exception& E) {
      Inside([&] { OnClientReadExceptionEvent(raw, E); });
    };
    tcp->OnWriteFailure = [this, raw](const std::string& aMsg) {
      Inside([&] {
        if (auto connection = ConnectionOf(raw)) DoConnectionError(connection.get(), aMsg);
      });
    };
    DoInstallProxy(*tcp);
    if (FThrottle.Enabled()) {
      FThrottleIntercept = std::make_unique<TzeqIdInterceptThrottler>();
      FThrottleIntercept->SetBitsPerSec(FThrottle.BitsPerSec());
    }
    if (FLogFile.Enabled() && !FLogFile.FileName().empty()) {
      FLogFileIntercept = std::make_unique<TzeqIdLogFile>();
      FLogFileIntercept->SetFilename(FLogFile.FileName());
    }
    // The intercepts form a chain: the TCP client talks to the throttle, and the throttle to the
    // log file. Without a throttle the log is attached directly, and with neither the pointer is
    // null.
    if (FThrottleIntercept) {
      FThrottleIntercept->SetIntercept(FLogFileIntercept.get());
      tcp->SetIntercept(FThrottleIntercept.get());
    } else {
      tcp->SetIntercept(FLogFileIntercept.get());
    }
    {
      // A deactivation from here on finds this client and cancels its connect.
      std::lock_guard<std::mutex> lock(FConnectionLock);
      FTCPClient = tcp;
      // Covers a deactivation that came before the TCP client was published: it found nothing to
      // cancel and could only set the flag. As both sides use the same lock, a cancel either shows
      // up here or finds the client in FTCPClient.
      if (FConnectCancelled) throw EIdException("Connect aborted.");
    }
    // Taken over before connecting, so a first connect that fails is retried as well. DoDeactivate
    // sets it to false, which stops the retries.
    FWatchDogEnabled = FWatchDog.Enabled();
    if (IsDestroying()) throw EIdException("Connect aborted.");
    tcp->Connect();  // blocks; OnClientConnectedEvent runs inside, in this thread
  } catch (const std::exception& e) {
    {
      std::lock_guard<std::mutex> lock(FConnectionLock);
      // The error is stored before FConnecting falls and the waiters are woken, so a thread
      // waiting in Connect finds the text in LastConnectError as soon as it sees the failure.
      FLastConnectError = e.what();
    }
    FConnecting = false;
    StateChanged();
    if (!IsDestroying()) {
      DoConnectionException(Connection(), e.what(), std::current_exception(), true);
      // Asked after the exception event, so a handler that deactivates the client there also
      // prevents the retry.
      if (WatchDogMayRetry()) DoStartWatchDog();
    }
    return;
  }
  // OnClientConnectedEvent normally clears the flag itself, but on the WebSocket road its early
  // returns leave it set; without this line each later activation would be taken for a second
  // connect and refused.
  FConnecting = false;
  StateChanged();
}

std::shared_ptr<TzeqWSConnectionClient> TzeqWSClient::NewConnection() {
  auto connection = std::make_shared<TzeqWSConnectionClient>();
  connection->SetClock(Clock());
  connection->SetTransport(FSpecifications.RFC8441()            ? trpRFC8441
                           : FSpecifications.RFC6455()          ? trpRFC6455
                           : FSpecifications.Drafts().Hixie76() ? trpHixie76
                                                                : trpTCP);
  connection->SetProtocol(Protocol());
  connection->FHost = FHost;
  connection->FHostPort = FPort;
  connection->FOptions = FOptions;
  connection->FMaxMessageSize = FOptions.MaxMessageSize();
  connection->SetValidateUTF8(FOptions.ValidateUTF8());
  connection->SetCleanDisconnect(FOptions.CleanDisconnect());
  connection->SetRaiseDisconnectExceptions(FOptions.RaiseDisconnectExceptions());
  connection->SetFragmentedMessages(FOptions.FragmentedMessages());
  connection->QueueOptions().Assign(FQueueOptions);
  connection->OnBinary = [this](TzeqWSConnection* c, TzeqMemoryStream& s) { OnClientBinaryEvent(c, s); };
  connection->OnMessage = [this](TzeqWSConnection* c, const std::string& t) { OnClientMessageEvent(c, t); };
  connection->OnEnabled = [this](TzeqWSConnection* c) { OnClientEnabledEvent(c); };
  connection->OnBeforeDisconnect = [this](TzeqWSConnection* c) { OnClientBeforeDisconnectEvent(c); };
  // A pong raises no event here; it only wakes a waiting Ping, which then compares the last pong's
  // text with its own.
  connection->OnPong = [this](TzeqWSConnection*) { StateChanged(); };
  return connection;
}

void TzeqWSClient::DoHandshakeRFC6455(TzeqWSConnectionClient& aConnection, TzeqWSCustomClient& aTCPClient) {
  TzeqWSHandshakeRequest request;
  request.Host = FHost;
  request.Port = FPort;
  request.TLS = FTLS;
  request.Path = FOptions.Parameters();
  // The key is passed on beside the finished request text, because the server derives its
  // Sec-WebSocket-Accept header from it.
  request.Key = WSNewKey();
  request.Protocols.assign(std::begin(kWSAMQPSubProtocols), std::end(kWSAMQPSubProtocols));
  request.Origin = FOptions.Origin();
  request.Authorization = FAuthentication.AuthorizationValue();
  request.Extra = FOptions.Headers();
  std::vector<std::string> lines = request.HeaderLines();
  // The handler may add, change or remove header lines before they are sent.
  if (OnHandshake) OnHandshake(&aConnection, lines);
  // The path goes into the request line between the method and the HTTP version, where a space
  // ends it and a line break ends the line, so such a path would give a malformed request.
  if (request.Path.find_first_of("\r\n ") != std::string::npos)
    throw EzeqWebSocketError("The WebSocket path holds a space or a line break: \"" +
                             SafeText(request.Path, 200) + "\".");
  aConnection.DoHandshakeRFC6455(aTCPClient, TzeqWSHandshakeRequest::Text(request.Path, lines), request.Key,
                                 request.Protocols, FConnectTimeout, FReadTimeout);
}

void TzeqWSClient::OnClientConnectedEvent(TzeqWSCustomClient* aTCPClient) {
  // On the WebSocket road the connect goes on until the opening handshake
  // has succeeded: a deactivation meanwhile still cancels it.
  const bool webSocket = FSpecifications.RFC6455() && !FSpecifications.RFC8441();
  if (!webSocket) FConnecting = false;
  if (IsDestroying()) return;
  // The event counts only if it comes from the TCP client now in FTCPClient; one that has been
  // replaced or let go is ignored.
  std::shared_ptr<TzeqWSCustomClient> tcp = TCPClient();
  if (!tcp || tcp.get() != aTCPClient) return;
  if (FWriteTimeout > 0) tcp->SetWriteTimeout(FWriteTimeout);
  if (FTCPKeepAlive.Enabled()) tcp->SetKeepAlive(true, FTCPKeepAlive.Time(), FTCPKeepAlive.Interval());
  std::shared_ptr<TzeqWSConnectionClient> connection;
  if (webSocket) {
    try {
      connection = NewConnection();
      DoHandshakeRFC6455(*connection, *tcp);
    } catch (...) {
      // The connect fails as a TLS or proxy failure does: the activation
      // reports it, with no connection made.
      tcp->CloseSocket();
      throw;
    }
    FConnecting = false;
  }
  try {
    if (!connection) connection = NewConnection();
    // Made the current connection before it is enabled, because enabling runs the connect
    // handlers, and a WriteData or Ping from them looks for the current connection.
    SetCurrentConnection(connection);
    // The raw road enables the connection at once, the WebSocket road after
    // its handshake; enabling raises the connect notification.
    connection->DoInitialize(tcp);
    DoStartHeartBeat();
  } catch (const std::exception& e) {
    // Failures from here on concern a connection that already exists, so they are reported as its
    // error and not rethrown: the activation itself counts as having succeeded.
    DoConnectionError(Connection(), e.what());
  }
}

void TzeqWSClient::OnClientEnabledEvent(TzeqWSConnection* aConnection) {
  DoNotifyConnect(aConnection);
}

void TzeqWSClient::OnClientBeforeDisconnectEvent(TzeqWSConnection* aConnection) {
  DoStopHeartBeat();  // first: a heartbeat tick starts the time-out only while it runs
  DoStopHeartBeatTimeout();
  if (aConnection) DoStopReadThread(*aConnection);
}

void TzeqWSClient::OnClientThreadEvent(TzeqWSCustomClient* aTCPClient) {
  // Queued messages are flushed only while the connection is enabled. The option is tested first,
  // so a client without queues takes no lock here.
  if (!FQueueOptions.AnyLevel()) return;
  auto connection = ConnectionOf(aTCPClient);
  if (!connection || !connection->Enabled()) return;
  try {
    connection->FlushQueues();
  } catch (const std::exception& e) {
    DoConnectionError(connection.get(), e.what());
  }
}

void TzeqWSClient::OnClientReadEvent(TzeqWSCustomClient* aTCPClient) {
  if (IsDestroying()) return;
  auto connection = ConnectionOf(aTCPClient);  // held: not freed while this read uses it
  if (!connection || connection->Disconnected()) return;
  // DoStopReadThread looks at this flag to decide whether the read thread can simply be joined.
  // Each road out of this method clears it and calls StateChanged, which wakes a thread waiting
  // there.
  FReadingThread = true;
  if (!connection->BeginRead()) {
    // Already notified as disconnected: nothing more is handed on.
    FReadingThread = false;
    StateChanged();
    return;
  }
  try {
    connection->ReadData();
  } catch (const std::exception& e) {
    // Reported before EndRead, so a disconnect caused by it still falls inside the read. Its
    // notification is then held back, EndRead returns true, and the handlers run below, after the
    // reading is over.
    DoConnectionException(connection.get(), e.what(), std::current_exception(), true);
  }
  const bool notifyDisconnect = connection->EndRead();
  FReadingThread = false;
  StateChanged();
  if (notifyDisconnect) DoNotifyDisconnect(connection.get());
}

void TzeqWSClient::OnClientBinaryEvent(TzeqWSConnection* aConnection, TzeqMemoryStream& aStream) {
  if (IsDestroying()) return;
  try {
    // The bytes are moved into the connection rather than copied, so the caller's stream must not
    // be relied on afterwards. The position goes back to 0 so that handlers read from the start.
    aConnection->MsgBinaryReceived() = std::move(aStream);
    aConnection->MsgBinaryReceived().SetPosition(0);
    DoNotifyBinary(aConnection);
  } catch (const std::exception& e) {
    DoConnectionError(aConnection, e.what());
  }
}

void TzeqWSClient::OnClientMessageEvent(TzeqWSConnection* aConnection, const std::string& aText) {
  if (IsDestroying()) return;
  try {
    // The text is stored and the waiters woken before the handlers run, so a slow handler does not
    // hold up WriteAndWaitData.
    aConnection->SetMsgReceived(aText);
    StateChanged();
    DoNotifyMessage(aConnection);
  } catch (const std::exception& e) {
    DoConnectionError(aConnection, e.what());
  }
}

void TzeqWSClient::OnClientReadExceptionEvent(TzeqWSCustomClient* aTCPClient, const std::exception& E) {
  if (IsDestroying()) return;
  // A close by the other side is a normal end and is reported as an exception only if the options
  // ask for it; other failures are always passed to DoConnectionException.
  const bool graceful = dynamic_cast<const EIdConnClosedGracefully*>(&E) != nullptr;
  if (!graceful || FOptions.RaiseDisconnectExceptions())
    DoConnectionException(ConnectionOf(aTCPClient).get(), E.what(), std::current_exception(), true);
  // Looked up again because the exception handling above may already have disconnected and cleared
  // the connection; then nothing is left to do.
  auto connection = ConnectionOf(aTCPClient);
  if (!connection) return;
  aTCPClient->ClearInputBuffer();
  if (aTCPClient->SSLSession()) aTCPClient->CloseSocket();
  if (dynamic_cast<const EIdClosedSocket*>(&E) == nullptr) DoNotifyDisconnect(connection.get());
}

void TzeqWSClient::OnClientStatusEvent(TzeqWSCustomClient* aTCPClient, TIdStatus aStatus) {
  if (aStatus == hsDisconnected && !IsDestroying()) OnClientDisconnectedEvent(aTCPClient);
}

void TzeqWSClient::OnClientDisconnectedEvent(TzeqWSCustomClient* aTCPClient) {
  if (IsDestroying()) return;
  // Fetched and held before the socket is closed, since closing may bring another disconnected
  // status that clears the current connection. The claim in DoNotifyDisconnect settles which of
  // the two calls notifies.
  auto connection = ConnectionOf(aTCPClient);
  try {
    if (aTCPClient->SocketOpen()) aTCPClient->Disconnect(false);
    if (connection) DoNotifyDisconnect(connection.get());
  } catch (const std::exception& e) {
    DoConnectionError(connection.get(), e.what());
  }
}

// ---------------------------------------------------------------------------
// Deactivation

void TzeqWSClient::DoStopReadThread(TzeqWSConnection& aConnection) {
  // Set first, so a write that fails because of the closing is passed over by DoWriteFailure and
  // not reported as an error.
  aConnection.SetMustDisconnect(true);
  std::shared_ptr<TzeqWSCustomClient> tcp = aConnection.TCPConnection();
  if (!tcp) return;
  TzeqTCPReadThread* thread = tcp->TCPRead();
  if (!thread) return;
  if (!thread->Terminated()) thread->Terminate();
  if (FReadingThread) {
    // The read thread is handing bytes on: give it about 11 ms, then go on
    // without it (it leaves by itself, and never when it is the caller).
    if (thread->IsCurrentThread()) return;
    std::unique_lock<std::mutex> lock(FStateLock);
    // The wait is short because a handler in the read thread may itself be waiting for something
    // the caller holds; waiting without a limit could deadlock. OnClientReadEvent clears the flag
    // and wakes this wait.
    if (!FStateChanged.wait_for(lock, std::chrono::milliseconds(11), [this] { return !FReadingThread; }))
      return;
  }
  thread->WaitFor();
}

void TzeqWSClient::DoDeactivate() {
  // Cleared before anything else, so neither the disconnect event nor a failing connect starts a
  // new round of retries.
  FWatchDogEnabled = false;
  // A connect under way on another thread ends now: before its socket is
  // open, or in its resolution, proxy or TLS handshake.
  std::shared_ptr<TzeqWSCustomClient> connecting;
  {
    // FConnecting is read and the cancel flag set under the lock DoActivate uses to publish its
    // TCP client. If there is no client yet, the flag alone stops the connect; otherwise the
    // client is cancelled below, outside the lock.
    std::lock_guard<std::mutex> lock(FConnectionLock);
    if (!FWSConnection && FConnecting) {
      FConnectCancelled = true;
      connecting = FTCPClient;
    }
  }
  if (connecting) connecting->CancelConnect();
  auto connection = CurrentConnection();
  // With no connection, or with its disconnect handlers already running, there is nothing to
  // close; only a pending retry has to be stopped.
  if (!connection || FDisconnecting) {
    DoStopWatchDog();
    return;
  }
  AbandonSynchronousWaits();
  // WebSocket road: the close handshake. The server's answer is awaited,
  // unless this is the read thread, which would have to read it.
  if (connection->SendClose(1000)) {
    std::shared_ptr<TzeqWSCustomClient> tcp = connection->TCPConnection();
    TzeqTCPReadThread* thread = tcp ? tcp->TCPRead() : nullptr;
    if (thread && !thread->IsCurrentThread()) connection->WaitCloseAnswer(FOptions.CloseTimeout());
  }
  if (FOptions.CleanDisconnect()) {
    // A clean close that fails must not keep the socket from being closed below, so its exceptions
    // are dropped.
    try {
      connection->Close();
    } catch (...) {
    }
  }
  DoStopHeartBeat();  // first: a heartbeat tick starts the time-out only while it runs
  DoStopHeartBeatTimeout();
  DoStopReadThread(*connection);
  // When the disconnect reports its status, OnClientStatusEvent leads to DoNotifyDisconnect, which
  // clears the current connection. The comparison at the end therefore finds the connection still
  // in place only if that road was not taken.
  std::shared_ptr<TzeqWSCustomClient> tcp = connection->TCPConnection();
  if (tcp) {
    tcp->ClearInputBuffer();
    try {
      tcp->Disconnect(false);  // reports the disconnected status: the disconnect notification
    } catch (...) {
    }
  }
  // A socket that was already closed reports no status: notify here then.
  if (CurrentConnection() == connection) DoNotifyDisconnect(connection.get());
}

}  // namespace zeq
