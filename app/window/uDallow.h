// The main window of the AMQP 1.0 client: connection options, sessions,
// sender and receiver links, sending and fetching messages, and the log.
//
// The window owns one transport component (WSClient) and one AMQP 1.0
// protocol component (AMQP1) bound to it. Buttons and menus call AMQP1 on the
// main thread; the AMQP events arrive on the transport's and the sessions'
// threads and hand every log line and every change of the lists to the main
// thread (the pack's main-thread hand-off, backed by Qt's event loop).
//
// Threads, locks and lifetimes: see docs/threads.md.
#pragma once

#include <QStringList>
#include <QWidget>
#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "uDallowLogic.h"
#include "uDallowWork.h"
#include "uReceivedTab.h"
#include "zeqWebSocket_Client.h"
#include "zeqWebSocket_Protocols.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QMenu;
class QAction;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;
class QTableWidget;
class QTime;
class QPoint;
class QToolButton;
class QSpinBox;
class QSplitter;
class TfraPublish;
class TfraOptions;
class TfraLinks;
class TfraLog;
class TfraGetMessages;

class TfrmDallow : public QWidget {
  Q_OBJECT

 public:
  // The defaults of the edits come from aSettings (by default the environment).
  explicit TfrmDallow(const TDallowSettings& aSettings = TDallowSettings::FromEnvironment(),
                      QWidget* aParent = nullptr);
  ~TfrmDallow() override;

  // Components.
  zeq::TzeqWebSocketClient& WSClient() { return *FWSClient; }
  zeq::TzeqWSPClient_AMQP1& AMQP1() { return *FAMQP1; }

  // Bookkeeping lists, created on first use: session name = channel, and
  // session name = link name for sender and receiver links.
  TStringList& Sessions();
  TStringList& SenderLinks();
  TStringList& ReceiverLinks();

  // The window's parts, each a widget of its own: the options panel
  // (uOptionsPanel), the session and link columns (uLinksPanel), the message
  // pages below them and the log (uLogPanel).
  TfraOptions* fraOptions = nullptr;
  TfraLinks* fraLinks = nullptr;
  TfraLog* fraLog = nullptr;

  // Controls (their object names are these names).
  QPushButton* btnStart = nullptr;
  QPushButton* btnStop = nullptr;
  QToolButton* btnAbout = nullptr;
  QWidget* pnlClientOptions = nullptr;
  // Named sets of the options below (QSettings in the user's configuration
  // folder); passwords are never stored.
  QComboBox* cboProfile = nullptr;
  QPushButton* btnSaveProfile = nullptr;
  QPushButton* btnDeleteProfile = nullptr;
  QLineEdit* txtHost = nullptr;
  QLineEdit* txtDefaultPort = nullptr;
  QLineEdit* txtSSLPort = nullptr;
  QCheckBox* chkTLS = nullptr;
  QCheckBox* chkVerifyCertificate = nullptr;
  QLineEdit* txtCAFile = nullptr;
  QLineEdit* txtIdleTimeout = nullptr;
  QCheckBox* chkWebSocket = nullptr;
  QCheckBox* chkReconnect = nullptr;
  QLineEdit* txtWSPath = nullptr;
  QToolButton* btnCAFile = nullptr;
  QCheckBox* chkProxy = nullptr;
  QLineEdit* txtProxyHost = nullptr;
  QLineEdit* txtProxyPort = nullptr;
  QLineEdit* txtProxyUsername = nullptr;
  QLineEdit* txtProxyPassword = nullptr;
  QLineEdit* txtUser = nullptr;
  QLineEdit* txtPassword = nullptr;
  QCheckBox* chkTrace = nullptr;
  QTabWidget* pgcMain = nullptr;
  QListWidget* listSessions = nullptr;
  QPushButton* btnSessionOpen = nullptr;
  QLineEdit* txtSession = nullptr;
  QListWidget* listSenderLinks = nullptr;
  QPushButton* btnNewSenderLink = nullptr;
  QLineEdit* txtSenderLink = nullptr;
  QLineEdit* txtSenderSource = nullptr;
  QComboBox* cboLinkSendMode = nullptr;
  QListWidget* listReceiverLinks = nullptr;
  QPushButton* btnNewReceiverLink = nullptr;
  QLineEdit* txtReceiverLink = nullptr;
  QLineEdit* txtReceiverTarget = nullptr;
  QComboBox* cboLinkReadMode = nullptr;
  // The message pages, each a widget of its own (uPublishTab, uGetTab,
  // uReceivedTab); their controls are reached through the names below.
  QTabWidget* pgcMessages = nullptr;
  TfraPublish* fraPublish = nullptr;
  TfraGetMessages* fraGet = nullptr;
  TfraReceived* fraReceived = nullptr;
  QPushButton* btnSendMessage = nullptr;
  QLineEdit* txtSendMessage = nullptr;
  // Get Messages: up to a count of messages from an address (empty: the
  // receiver links' Target) within a time-out, over a link of its own,
  // settled with the outcome chosen, or browsed (copies; nothing settled).
  QPushButton* btnGetMessage = nullptr;
  QLineEdit* txtGetSource = nullptr;
  QSpinBox* spnGetCount = nullptr;
  QSpinBox* spnGetTimeout = nullptr;
  QComboBox* cboGetOutcome = nullptr;
  QCheckBox* chkBrowse = nullptr;
  // The publish tab beyond the one-line text: a multi-line body (used when
  // not empty), a file sent as a data section, the common properties and a
  // table of application properties (Key, Value) whose last row is always
  // empty (filling it adds one; Remove takes the chosen rows away).
  QPlainTextEdit* memoSendBody = nullptr;
  QLineEdit* txtSendFile = nullptr;
  QToolButton* btnSendFile = nullptr;
  QLineEdit* txtMessageId = nullptr;
  QLineEdit* txtCorrelationId = nullptr;
  QLineEdit* txtSubject = nullptr;
  QLineEdit* txtContentType = nullptr;
  QLineEdit* txtReplyTo = nullptr;
  QLineEdit* txtTTL = nullptr;
  QCheckBox* chkDurable = nullptr;
  QTableWidget* tblAppProperties = nullptr;
  QPushButton* btnRemoveProperty = nullptr;
  // The messages received (Time, Link, Message-Id, Subject, Body), the last
  // kMaxReceivedMessages of them; the chosen one's sections in the details
  // (kept for the newest kMaxDetailsKept rows). The table follows the newest
  // row unless the user has scrolled away from the end; the page's tab
  // shows how many messages have arrived.
  // Above them: a filter by text with the count shown of the total, Clear,
  // Copy, Save and Re-publish.
  QTableWidget* tblMessages = nullptr;
  QPlainTextEdit* memoMessageDetails = nullptr;
  QLineEdit* txtFilter = nullptr;
  QLabel* lblReceivedCount = nullptr;
  QPushButton* btnClearReceived = nullptr;
  QPushButton* btnCopyReceived = nullptr;
  QPushButton* btnSaveReceived = nullptr;
  QPushButton* btnRepublish = nullptr;
  static constexpr int kMaxReceivedMessages = TfraReceived::kMaxRows;
  static constexpr int kMaxDetailsKept = TfraReceived::kMaxDetailsKept;
  static constexpr std::size_t kMaxDetailsBytes = 256 * 1024;
  // What the threads hand to the main thread is taken in rounds of at most
  // kMaxHandOverPerRound calls, kHandOverIntervalMs apart while more wait:
  // a burst of messages never keeps the window from painting and answering.
  static constexpr int kMaxHandOverPerRound = 400;
  static constexpr int kHandOverIntervalMs = 30;
  QPlainTextEdit* memoLog = nullptr;
  // Under the log: Clear (Ctrl+L), Save..., and the connection's state with
  // the reason of the last disconnect.
  QPushButton* btnClearLog = nullptr;
  QPushButton* btnSaveLog = nullptr;
  QLabel* lblStatus = nullptr;
  static constexpr int kMaxLogLines = 10000;
  QMenu* popSessions = nullptr;
  QAction* SessionClose1 = nullptr;
  QMenu* popSenderLinks = nullptr;
  QAction* CloseSenderLink1 = nullptr;
  QMenu* popReceiverLinks = nullptr;
  QAction* CloseReceiverLink1 = nullptr;

  // Window handlers (main thread).
  void FormCreate();
  void FormDestroy();
  void btnStartClick();
  void btnStopClick();
  void btnAboutClick();
  void btnSessionOpenClick();
  void btnNewSenderLinkClick();
  void btnNewReceiverLinkClick();
  void btnSendMessageClick();
  void btnGetMessageClick();
  void SessionClose1Click();
  void CloseSenderLink1Click();
  void CloseReceiverLink1Click();
  void listSessionsClick();
  void listSenderLinksClick();
  void listReceiverLinksClick();
  void tblMessagesSelectionChanged();
  void btnSaveProfileClick();
  void btnClearLogClick();
  void btnSaveLogClick();
  void btnSaveReceivedClick();
  void btnRepublishClick();
  // Writes the chosen received messages (all shown when none is chosen) to
  // aPath, one whole message as JSON per line; false, with a line that says
  // why, when it cannot.
  bool SaveReceived(const QString& aPath);
  // Writes the log to aPath as text; false, with a line that says why, when
  // it cannot.
  bool SaveLog(const QString& aPath);
  // The tooltip of the log line under aPos (viewport coordinates): its whole
  // text when it runs past the visible width, else nothing.
  QString LogToolTipAt(const QPoint& aPos) const;
  // Profiles: the names saved, and saving (the form stays as it is),
  // loading (false: no such profile) and deleting one.
  QStringList ProfileNames() const;
  void SaveProfile(const QString& aName);
  bool LoadProfile(const QString& aName);
  void DeleteProfile(const QString& aName);
  // The message the publish tab describes; raises with the field named for
  // a value that cannot be sent.
  std::unique_ptr<zeq::TzeqAMQP1Message> PublishMessage(const std::string& aMessageId);

  // Event handlers of AMQP1 and WSClient (any thread).
  void AMQP1AMQPBeforeReadFrame(zeq::TzeqAMQP1Frame* aFrame, bool& Handled);
  void AMQP1AMQPBeforeWriteFrame(zeq::TzeqAMQP1Frame* aFrame, bool& Handled);
  void AMQP1AMQPConnect(zeq::TzeqAMQP1FrameOpen* aOpen);
  void AMQP1AMQPSASLAuthentication(zeq::TzeqAMQP1SaslCode aCode, const std::string& aDescription,
                                   bool& Handled);
  void AMQP1AMQPClose(zeq::TzeqAMQP1FrameError* aError);
  void AMQP1AMQPDisconnect(int aCode);
  // The sessions and links of a connection that went: out of the lists.
  void ClearEndpoints();
  void AMQP1AMQPReconnecting(int aAttempt, int aDelayMs, const std::string& aHost, int aPort);
  void AMQP1AMQPReconnect(int aAttempt, const std::string& aHost, int aPort, int aElapsedMs, int aResent);
  void AMQP1AMQPReconnectFailed(const std::string& aReason);
  void AMQP1AMQPException(const std::exception& E);
  void WSClientException(zeq::TzeqWSConnection* Connection, const std::exception& E);
  void AMQP1AMQPSessionOpen(zeq::TzeqAMQP1Session* aSession, zeq::TzeqAMQP1FrameBegin* aBegin);
  void AMQP1AMQPSessionClose(zeq::TzeqAMQP1Session* aSession, zeq::TzeqAMQP1FrameEnd* aEnd);
  void AMQP1AMQPLinkOpen(zeq::TzeqAMQP1Session* aSession, zeq::TzeqAMQP1Link* aLink,
                         zeq::TzeqAMQP1FrameAttach* aAttach);
  void AMQP1AMQPLinkClose(zeq::TzeqAMQP1Session* aSession, zeq::TzeqAMQP1Link* aLink,
                          zeq::TzeqAMQP1FrameDetach* aDetach);
  void AMQP1AMQPMessage(zeq::TzeqAMQP1Session* aSession, zeq::TzeqAMQP1ReceiverLink* aLink,
                        zeq::TzeqAMQP1Message* aMessage);
  void AMQP1AMQPMessageSent(zeq::TzeqAMQP1Session* aSession, zeq::TzeqAMQP1SenderLink* aLink,
                            const std::string& aMessageId);
  void AMQP1AMQPMessageSentAck(zeq::TzeqAMQP1Session* aSession, zeq::TzeqAMQP1SenderLink* aLink,
                               const std::string& aMessageId,
                               zeq::TzeqAMQP1FrameDeliveryStates aDeliveryState,
                               zeq::TzeqAMQP1FrameDisposition* aDisposition);
  void AMQP1AMQPMessageSendFailed(zeq::TzeqAMQP1Session* aSession, zeq::TzeqAMQP1SenderLink* aLink,
                                  const std::string& aMessageId, const std::string& aReason);

  // The text the log shows for a received message: an amqp-value as its text,
  // a data section as its text when it is valid UTF-8, else as hexadecimal;
  // any other body as the codec renders it.
  static std::string MessageText(zeq::TzeqAMQP1Message* aMessage);

 protected:
  bool eventFilter(QObject* aWatched, QEvent* aEvent) override;
  void showEvent(QShowEvent* aEvent) override;

 signals:
  // Emitted on the main thread after a line has been appended to the log
  // (aLine without the time in front of it).
  void logged(const QString& aLine);

 private:
  // The parts and the panes between them; then the form's names for the
  // parts' controls, the pop-up menus, and the handlers bound to them.
  void BuildControls();
  void TakeControls();
  void BuildMenus();
  void ConnectHandlers();
  // Never larger than the screen's available room, centred on it.
  void FitToScreen();
  bool FShownOnce = false;
  QSplitter* splTop = nullptr;  // the options beside the pages
  void BindEvents();
  void SetStoredSettings();
  // Runs a handler; an exception that leaves it is shown in an error dialog.
  void Guard(const std::function<void()>& aHandler);
  void ShowError(const QString& aMessage);

  void DoLog(const std::string& aText);
  // Main thread: appends a line, after the local time aAt (hh:mm:ss.zzz);
  // within a round of handed-over calls the lines go in at its end, at once.
  void AppendLog(const std::string& aText, const QTime& aAt);
  // The connection's state as the status line shows it; Start, Stop and the
  // options follow it (main thread).
  void ShowState();
  // The status text cut to the label's width (its whole text as tooltip).
  void ShowStatus();
  QString FStatusText;
  // A user action that cannot be done: a line that says why.
  void Refuse(const std::string& aAction, const std::string& aWhy);
  // Whether the transport is up; says so for aAction when it is not.
  bool Connected(const std::string& aAction);
  // Any thread: why the connection went away, unless the user ended it; the
  // first reason of a connection is kept.
  void NoteReason(const std::string& aReason);
  void RefreshProfiles(const QString& aCurrent);
  // Main thread: a received message's row and details; only the selected
  // receiver link's messages are shown while one is selected.
  void DoAddReceived(TfraReceived::TRow aRow);
  // Any thread: the outcome chosen for a message of Get Message's own link.
  void SettleGot(zeq::TzeqAMQP1Session* aSession, zeq::TzeqAMQP1ReceiverLink* aLink,
                 zeq::TzeqAMQP1Message* aMessage, zeq::TzeqAMQP1MessageDeliveryState& aState);
  // Any thread: gives back the messages a Get released or requeued, once it
  // has taken what it takes.
  void SettleDeferred(const std::string& aSession, const std::vector<std::uint32_t>& aDeliveries,
                      TGetOutcome aOutcome);
  // A right-click on a list's item chooses it as a left click does, so the
  // pop-up's command acts on the item under the mouse.
  void ListContextMenu(QListWidget* aList, QMenu* aMenu, const QPoint& aPos);
  void ListClicked(QListWidget* aList);
  // Hands aCall to the main thread behind every call handed over before it
  // (also from the main thread itself), so log lines and list changes keep
  // the order of the events; it is dropped when the window is gone by then.
  void HandOver(std::function<void()> aCall);
  // Main thread: one round of handed-over calls, then the lines and rows
  // they made, in bulk.
  void DrainHandedOver();
  void FlushRound();
  std::mutex FHandOverLock;
  std::deque<std::function<void()>> FHandedOver;  // guarded by FHandOverLock
  bool FDrainPending = false;                     // guarded by FHandOverLock
  // The round under way (main thread): its log lines and received rows.
  bool FInRound = false;
  QStringList FRoundLines;   // with their times
  QStringList FRoundLogged;  // as logged tells them
  std::vector<TfraReceived::TRow> FRoundRows;
  // Stop: drops the transport at once (a second Stop, a failed close, or the
  // close not answered in time) and gives the options back to the user.
  void DropConnection();
  void DoRefreshSenderLinks(const std::string& aSession);
  void DoRefreshReceiverLinks(const std::string& aSession);
  void DoDeleteSenderLinks(const std::string& aSession);
  void DoDeleteReceiverLinks(const std::string& aSession);
  void DoTraceFrame(bool aIn, zeq::TzeqAMQP1Frame* aFrame);

  TDallowSettings FSettings;
  std::unique_ptr<TStringList> FSessions;
  std::unique_ptr<TStringList> FSenderLinks;
  std::unique_ptr<TStringList> FReceiverLinks;
  std::atomic<bool> FTrace{false};
  // Where the connection goes (main thread only).
  std::string FPeer;
  // A lost connection being made again (main thread only): the attempt,
  // where it goes and when it starts; the status line counts down to it.
  bool FReconnecting = false;
  int FReconnectAttempt = 0;
  std::string FReconnectPeer;
  std::chrono::steady_clock::time_point FReconnectAt{};
  QTimer* tmrReconnect = nullptr;
  // The connection's lifecycle: its number (a later Start counts up, so a
  // late drop of an earlier Stop never touches the new connection), its
  // state, a Stop whose close is under way, the one the user stopped (its
  // late failures are no reason to show), the reason of the last
  // disconnect, and the work on threads of its own (the connect, Get
  // Message), which the window waits for only when it goes away, after
  // ending what they wait for.
  TDallowWork FWork;
  // Where the connection goes and the error close this side wrote, for the
  // lines that show errors on any thread (ErrorContext).
  std::mutex FErrorContextLock;
  TErrorContext FErrorContext;
  TErrorContext ErrorContext();
  // Main thread: after the TCP connect of connection aSerial, drops it when
  // no open came within the connect time-out, saying whether no protocol
  // header came at all.
  void WatchForOpen(int aSerial);
  // The requests sent that the broker has not answered yet ("session s1",
  // "link out"), which the status line lists.
  QStringList FWaitingFor;
  // The last link the broker refused, and why, for the status line (main
  // thread; cleared by the next request).
  std::string FLinkRefusal;
  void WaitFor(const QString& aWhat);
  void Answered(const QString& aWhat);
  void EndWork();
  // Get Message's own link: its session, name and outcome for the message
  // event (any thread), and on the main thread the names of the links Get
  // Message has opened (a refusal of one is Get Message's).
  std::mutex FGetLock;
  std::string FGetSession, FGetLink;   // guarded by FGetLock
  TGetOutcome FGetOutcome = goAccept;  // guarded by FGetLock
  bool FGetBrowse = false;             // guarded by FGetLock
  // Deliveries released or requeued, settled at the end (guarded by FGetLock).
  std::vector<std::uint32_t> FGetDeferred;
  int FGetNumber = 0;
  std::set<std::string> FGetLinks;
  // Closures handed to the main thread hold a weak reference and do nothing
  // once the window has started to go away.
  std::shared_ptr<int> FAlive = std::make_shared<int>(0);
  const std::weak_ptr<int> FAliveRef = FAlive;
  // The components go first when the window is destroyed (declared last).
  std::unique_ptr<zeq::TzeqWebSocketClient> FWSClient;
  std::unique_ptr<zeq::TzeqWSPClient_AMQP1> FAMQP1;
};
