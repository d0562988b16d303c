#include "uDallow.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFileDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QSettings>
#include <QShortcut>
#include <QSpinBox>
#include <QTabWidget>
#include <QFile>
#include <QTime>
#include <QTextBlock>
#include <QTimer>
#include <QToolTip>
#include <QToolButton>
#include <QVBoxLayout>

#include "zeqAMQP1_FrameText.h"
#include "zeqAMQP1_Message.h"
#include "zeqAMQP1_MessageJSON.h"
#include "zeqAMQP1_Session.h"
#include "zeqVersion.h"
#include "uDallowWidgets.h"
#include "uGetTab.h"
#include "uLinksPanel.h"
#include "uLogPanel.h"
#include "uOptionsPanel.h"
#include "uPublishTab.h"
#include "uReceivedTab.h"

using namespace zeq;
using namespace dallow;

namespace {

QString Q(const std::string& aText) {
  return QString::fromStdString(aText);
}
std::string S(const QString& aText) {
  return aText.toStdString();
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction

TfrmDallow::TfrmDallow(const TDallowSettings& aSettings, QWidget* aParent)
    : QWidget(aParent),
      FSettings(aSettings),
      FWSClient(std::make_unique<TzeqWebSocketClient>()),
      FAMQP1(std::make_unique<TzeqWSPClient_AMQP1>()) {
  setObjectName("frmDallow");
  setWindowTitle("AMQP 1.0.0 Client - Tarnwick");
  BuildControls();
  SetStoredSettings();
  BindEvents();
  resize(1068, 871);
  FitToScreen();
  FormCreate();
}

void TfrmDallow::FitToScreen() {
  QScreen* shown = screen() ? screen() : QGuiApplication::primaryScreen();
  if (!shown) return;
  // The whole window, with its frame once it has one, within the screen's
  // room (without the task bars), centred.
  const QRect room = shown->availableGeometry();
  const QSize frameExtra = frameGeometry().size() - size();
  const QSize most = room.size() - frameExtra;
  if (width() > most.width() || height() > most.height()) resize(size().boundedTo(most));
  // The options as wide as they like (with room for a scroll bar beside
  // them), but never more than two fifths of the window: the pages need it.
  if (splTop && splTop->count() == 2) {
    auto* options = qobject_cast<QScrollArea*>(splTop->widget(0));
    const int wanted =
        fraOptions->sizeHint().width() + (options ? options->verticalScrollBar()->sizeHint().width() : 0) + 2;
    const int left = std::min(wanted, width() * 2 / 5);
    splTop->setSizes({left, std::max(0, width() - left)});
  }
  QRect frame(QPoint(0, 0), frameGeometry().size());
  frame.moveCenter(room.center());
  move(frame.topLeft());
}

void TfrmDallow::showEvent(QShowEvent* aEvent) {
  QWidget::showEvent(aEvent);
  // The frame's size is known once the window is shown.
  if (!FShownOnce) {
    FShownOnce = true;
    FitToScreen();
  }
}

TfrmDallow::~TfrmDallow() {
  FormDestroy();
  // From here on nothing handed to the main thread runs, and the components
  // (with their threads) go before the controls their handlers use.
  FAlive.reset();
  FAMQP1.reset();
  FWSClient.reset();
}

void TfrmDallow::BuildControls() {
  auto* root = new QVBoxLayout(this);
  auto* splitter = Named(new QSplitter(Qt::Vertical, this), "splMain");
  root->addWidget(splitter);

  // The options on the left, the pages beside them, resizable.
  auto* top = Named(new QSplitter(Qt::Horizontal, splitter), "splTop");

  // Left: Start, Stop, the options and the trace switch.
  fraOptions = new TfraOptions(this, top);
  QScrollArea* leftPane = Scrolled(fraOptions);
  leftPane->setMinimumWidth(220);
  top->addWidget(leftPane);

  // The page with the three columns and the message pages.
  pgcMain = Named(new QTabWidget(top), "pgcMain");
  auto* page = Named(new QWidget(pgcMain), "tsAMQP1");
  pgcMain->addTab(page, "AMQP 1.0.0");
  auto* pageLayout = new QVBoxLayout(page);
  // The link columns above, the message pages below, resizable.
  auto* pageSplitter = Named(new QSplitter(Qt::Vertical, page), "splPage");
  pageLayout->addWidget(pageSplitter);
  fraLinks = new TfraLinks(this, pageSplitter);

  // Sending and fetching: a page each.
  pgcMessages = Named(new QTabWidget(page), "pgcMessages");
  fraPublish = new TfraPublish(pgcMessages);
  pgcMessages->addTab(Scrolled(fraPublish), "Publish Messages");
  fraGet = new TfraGetMessages(FSettings.GetMessageWaitMs, pgcMessages);
  pgcMessages->addTab(Scrolled(fraGet), "Get Messages");
  fraReceived = new TfraReceived(pgcMessages);
  pgcMessages->addTab(fraReceived, "Received Messages");
  pgcMessages->setCurrentIndex(0);
  pageSplitter->addWidget(Scrolled(fraLinks));
  pageSplitter->addWidget(pgcMessages);
  pageSplitter->setStretchFactor(0, 2);
  pageSplitter->setStretchFactor(1, 3);
  top->addWidget(pgcMain);
  top->setStretchFactor(0, 0);
  top->setStretchFactor(1, 1);
  top->setCollapsible(1, false);
  splTop = top;

  // The log.
  fraLog = new TfraLog(this, kMaxLogLines, splitter);
  splitter->addWidget(top);
  splitter->addWidget(fraLog);
  splitter->setStretchFactor(0, 3);
  splitter->setStretchFactor(1, 2);
  // The log's share at the start: two fifths.
  splitter->setSizes({522, 348});
  TakeControls();
  BuildMenus();
  ConnectHandlers();
}

// The form's names for the controls of its parts.
void TfrmDallow::TakeControls() {
  btnStart = fraOptions->btnStart;
  btnStop = fraOptions->btnStop;
  btnAbout = fraOptions->btnAbout;
  pnlClientOptions = fraOptions->pnlClientOptions;
  cboProfile = fraOptions->cboProfile;
  btnSaveProfile = fraOptions->btnSaveProfile;
  btnDeleteProfile = fraOptions->btnDeleteProfile;
  txtHost = fraOptions->txtHost;
  txtDefaultPort = fraOptions->txtDefaultPort;
  txtSSLPort = fraOptions->txtSSLPort;
  chkTLS = fraOptions->chkTLS;
  chkVerifyCertificate = fraOptions->chkVerifyCertificate;
  txtCAFile = fraOptions->txtCAFile;
  btnCAFile = fraOptions->btnCAFile;
  txtIdleTimeout = fraOptions->txtIdleTimeout;
  chkWebSocket = fraOptions->chkWebSocket;
  chkReconnect = fraOptions->chkReconnect;
  txtWSPath = fraOptions->txtWSPath;
  chkProxy = fraOptions->chkProxy;
  txtProxyHost = fraOptions->txtProxyHost;
  txtProxyPort = fraOptions->txtProxyPort;
  txtProxyUsername = fraOptions->txtProxyUsername;
  txtProxyPassword = fraOptions->txtProxyPassword;
  txtUser = fraOptions->txtUser;
  txtPassword = fraOptions->txtPassword;
  chkTrace = fraOptions->chkTrace;
  listSessions = fraLinks->listSessions;
  btnSessionOpen = fraLinks->btnSessionOpen;
  txtSession = fraLinks->txtSession;
  listSenderLinks = fraLinks->listSenderLinks;
  btnNewSenderLink = fraLinks->btnNewSenderLink;
  txtSenderLink = fraLinks->txtSenderLink;
  txtSenderSource = fraLinks->txtSenderSource;
  cboLinkSendMode = fraLinks->cboLinkSendMode;
  listReceiverLinks = fraLinks->listReceiverLinks;
  btnNewReceiverLink = fraLinks->btnNewReceiverLink;
  txtReceiverLink = fraLinks->txtReceiverLink;
  txtReceiverTarget = fraLinks->txtReceiverTarget;
  cboLinkReadMode = fraLinks->cboLinkReadMode;
  btnSendMessage = fraPublish->btnSendMessage;
  txtSendMessage = fraPublish->txtSendMessage;
  memoSendBody = fraPublish->memoSendBody;
  txtSendFile = fraPublish->txtSendFile;
  btnSendFile = fraPublish->btnSendFile;
  txtMessageId = fraPublish->txtMessageId;
  txtCorrelationId = fraPublish->txtCorrelationId;
  txtSubject = fraPublish->txtSubject;
  txtContentType = fraPublish->txtContentType;
  txtReplyTo = fraPublish->txtReplyTo;
  txtTTL = fraPublish->txtTTL;
  chkDurable = fraPublish->chkDurable;
  tblAppProperties = fraPublish->tblAppProperties;
  btnRemoveProperty = fraPublish->btnRemoveProperty;
  txtGetSource = fraGet->txtGetSource;
  spnGetCount = fraGet->spnGetCount;
  spnGetTimeout = fraGet->spnGetTimeout;
  cboGetOutcome = fraGet->cboGetOutcome;
  chkBrowse = fraGet->chkBrowse;
  btnGetMessage = fraGet->btnGetMessage;
  tblMessages = fraReceived->tblMessages;
  memoMessageDetails = fraReceived->memoMessageDetails;
  txtFilter = fraReceived->txtFilter;
  lblReceivedCount = fraReceived->lblReceivedCount;
  btnClearReceived = fraReceived->btnClearReceived;
  btnCopyReceived = fraReceived->btnCopyReceived;
  btnSaveReceived = fraReceived->btnSaveReceived;
  btnRepublish = fraReceived->btnRepublish;
  memoLog = fraLog->memoLog;
  btnClearLog = fraLog->btnClearLog;
  btnSaveLog = fraLog->btnSaveLog;
  lblStatus = fraLog->lblStatus;
}

void TfrmDallow::BuildMenus() {
  // Pop-up menus.
  popSessions = Named(new QMenu(this), "popSessions");
  SessionClose1 = Named(popSessions->addAction("Close Session"), "SessionClose1");
  popSenderLinks = Named(new QMenu(this), "popSenderLinks");
  CloseSenderLink1 = Named(popSenderLinks->addAction("Close Sender Link"), "CloseSenderLink1");
  popReceiverLinks = Named(new QMenu(this), "popReceiverLinks");
  CloseReceiverLink1 = Named(popReceiverLinks->addAction("Close Receiver Link"), "CloseReceiverLink1");

  auto popup = [this](QListWidget* aList, QMenu* aMenu) {
    connect(aList, &QWidget::customContextMenuRequested, this,
            [this, aList, aMenu](const QPoint& aPos) { ListContextMenu(aList, aMenu, aPos); });
  };
  popup(listSessions, popSessions);
  popup(listSenderLinks, popSenderLinks);
  popup(listReceiverLinks, popReceiverLinks);
}

void TfrmDallow::ConnectHandlers() {
  // Window handlers.
  auto on = [this](QAbstractButton* aButton, void (TfrmDallow::*aHandler)()) {
    connect(aButton, &QAbstractButton::clicked, this,
            [this, aHandler] { Guard([this, aHandler] { (this->*aHandler)(); }); });
  };
  on(btnStart, &TfrmDallow::btnStartClick);
  on(btnStop, &TfrmDallow::btnStopClick);
  on(btnAbout, &TfrmDallow::btnAboutClick);
  on(btnSessionOpen, &TfrmDallow::btnSessionOpenClick);
  on(btnNewSenderLink, &TfrmDallow::btnNewSenderLinkClick);
  on(btnNewReceiverLink, &TfrmDallow::btnNewReceiverLinkClick);
  on(btnSendMessage, &TfrmDallow::btnSendMessageClick);
  on(btnGetMessage, &TfrmDallow::btnGetMessageClick);
  on(btnClearLog, &TfrmDallow::btnClearLogClick);
  on(btnSaveProfile, &TfrmDallow::btnSaveProfileClick);
  connect(btnDeleteProfile, &QPushButton::clicked, this,
          [this] { Guard([this] { DeleteProfile(cboProfile->currentText().trimmed()); }); });
  connect(cboProfile, &QComboBox::textActivated, this,
          [this](const QString& aName) { Guard([this, aName] { LoadProfile(aName); }); });
  on(btnSaveLog, &TfrmDallow::btnSaveLogClick);
  // Enter in the message line sends; Ctrl+Enter in the multi-line body; Ctrl+L clears the log.
  connect(fraPublish, &TfraPublish::sendRequested, this,
          [this] { Guard([this] { btnSendMessageClick(); }); });
  auto* clear = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_L), this);  // owned by the window
  connect(clear, &QShortcut::activated, this, [this] { btnClearLogClick(); });
  auto onAction = [this](QAction* aAction, void (TfrmDallow::*aHandler)()) {
    connect(aAction, &QAction::triggered, this,
            [this, aHandler] { Guard([this, aHandler] { (this->*aHandler)(); }); });
  };
  onAction(SessionClose1, &TfrmDallow::SessionClose1Click);
  onAction(CloseSenderLink1, &TfrmDallow::CloseSenderLink1Click);
  onAction(CloseReceiverLink1, &TfrmDallow::CloseReceiverLink1Click);
  connect(chkTrace, &QCheckBox::toggled, this, [this](bool aOn) { FTrace.store(aOn); });
  connect(fraReceived, &TfraReceived::saveRequested, this,
          [this] { Guard([this] { btnSaveReceivedClick(); }); });
  connect(fraReceived, &TfraReceived::republishRequested, this,
          [this] { Guard([this] { btnRepublishClick(); }); });
  // Only the chosen receiver link's messages are shown while one is chosen.
  connect(listReceiverLinks, &QListWidget::itemSelectionChanged, this, [this] {
    const QList<QListWidgetItem*> selected = listReceiverLinks->selectedItems();
    fraReceived->SetLink(selected.isEmpty() ? QString() : selected.first()->text());
  });
  connect(fraReceived, &TfraReceived::countChanged, this, [this](int aTotal) {
    pgcMessages->setTabText(pgcMessages->indexOf(fraReceived), QString("Received Messages (%1)").arg(aTotal));
  });
}

// The settings the window gives its components when it is created.
void TfrmDallow::SetStoredSettings() {
  TzeqWebSocketClient& ws = *FWSClient;
  ws.SetHost(FSettings.Host);
  ws.SetPort(5672);
  // A connect that nobody answers gives up after 10 s instead of blocking the window.
  ws.SetConnectTimeout(10000);
  ws.SetReadTimeout(-1);
  ws.SetWriteTimeout(0);
  ws.SetTLS(false);
  ws.Proxy().SetEnabled(false);
  ws.Proxy().SetPort(8080);
  ws.Proxy().SetProxyType(pxyHTTP);
  ws.HeartBeat().SetEnabled(true);
  ws.HeartBeat().SetInterval(30);
  ws.HeartBeat().SetTimeout(0);
  ws.SetIPVersion(Id_IPv4);
  ws.SetNotifyEvents(neAsynchronous);
  ws.Specifications().SetRFC6455(true);
  ws.Options().SetCleanDisconnect(false);
  ws.Options().SetParameters("/ws");
  ws.Options().SetRaiseDisconnectExceptions(true);
  ws.WatchDog().SetEnabled(false);
  ws.WatchDog().SetInterval(10);
  ws.WatchDog().SetAttempts(0);
  ws.TLSOptions().SetVersion(tlsUndefined);
  ws.TLSOptions().SetIOHandler(iohOpenSSL);
  ws.TLSOptions().OpenSSL_Options().SetAPIVersion(oslAPI_1_0);
  // The broker's certificate is verified unless the user unticks the box.
  ws.TLSOptions().SetVerifyCertificate(true);
  ws.TLSOptions().SetVerifyDepth(0);

  // Bound while the transport still hands notifications to the main thread:
  // the protocol component keeps that mode.
  TzeqWSPClient_AMQP1& amqp = *FAMQP1;
  amqp.SetClient(&ws);
  TzeqAMQP1Options& o = amqp.AMQPOptions();
  o.SetMaxFrameSize(2147483647u);
  o.SetChannelMax(255);
  o.SetCreditSize(300);
  o.SetWindowSize(65535);
  o.SetIdleTimeout(60000);
  o.SetMaxLinksPerSession(1024);
  o.Authentication().SetAuthType(amqp1authSASLExternal);
  o.Authentication().SetUsername(FSettings.User);
  o.Authentication().SetPassword(FSettings.Password);

  txtHost->setText(Q(FSettings.Host));
  txtUser->setText(Q(FSettings.User));
  txtPassword->setText(Q(FSettings.Password));
  txtCAFile->setText(Q(FSettings.CAFile));
}

void TfrmDallow::BindEvents() {
  FWSClient->OnException = [this](TzeqWSConnection* Connection, const std::exception& E) {
    WSClientException(Connection, E);
  };
  TzeqWSPClient_AMQP1& a = *FAMQP1;
  // A WebSocket fault on the open connection reaches the protocol component
  // rather than the client: it is shown as the client's are.
  a.OnException = [this](TzeqWSConnection* Connection, const std::exception& E) {
    if (dynamic_cast<const EzeqWebSocketError*>(&E) != nullptr) WSClientException(Connection, E);
  };
  a.OnAMQPBeforeReadFrame = [this](auto*, TzeqAMQP1Frame* aFrame, bool& Handled) {
    AMQP1AMQPBeforeReadFrame(aFrame, Handled);
  };
  a.OnAMQPBeforeWriteFrame = [this](auto*, TzeqAMQP1Frame* aFrame, bool& Handled) {
    AMQP1AMQPBeforeWriteFrame(aFrame, Handled);
  };
  a.OnAMQPConnect = [this](auto*, TzeqAMQP1FrameOpen* aOpen) { AMQP1AMQPConnect(aOpen); };
  a.OnAMQPSASLAuthentication = [this](auto*, TzeqAMQP1SaslCode aCode, const std::string& aDescription,
                                      bool& Handled) {
    AMQP1AMQPSASLAuthentication(aCode, aDescription, Handled);
  };
  a.OnAMQPMessage = [this](auto*, TzeqAMQP1Session* aSession, TzeqAMQP1ReceiverLink* aLink,
                           TzeqAMQP1Message* aMessage, TzeqAMQP1MessageDeliveryState& aState) {
    AMQP1AMQPMessage(aSession, aLink, aMessage);
    SettleGot(aSession, aLink, aMessage, aState);
  };
  a.OnAMQPMessageSent = [this](auto*, TzeqAMQP1Session* aSession, TzeqAMQP1SenderLink* aLink,
                               const std::string& aMessageId) {
    AMQP1AMQPMessageSent(aSession, aLink, aMessageId);
  };
  a.OnAMQPMessageSentAck = [this](auto*, TzeqAMQP1Session* aSession, TzeqAMQP1SenderLink* aLink,
                                  const std::string& aMessageId, TzeqAMQP1FrameDeliveryStates aDeliveryState,
                                  TzeqAMQP1FrameDisposition* aDisposition) {
    AMQP1AMQPMessageSentAck(aSession, aLink, aMessageId, aDeliveryState, aDisposition);
  };
  a.OnAMQPMessageSendFailed = [this](auto*, TzeqAMQP1Session* aSession, TzeqAMQP1SenderLink* aLink,
                                     const std::string& aMessageId, const std::string& aReason) {
    AMQP1AMQPMessageSendFailed(aSession, aLink, aMessageId, aReason);
  };
  a.OnAMQPSessionOpen = [this](auto*, TzeqAMQP1Session* aSession, TzeqAMQP1FrameBegin* aBegin) {
    AMQP1AMQPSessionOpen(aSession, aBegin);
  };
  a.OnAMQPSessionClose = [this](auto*, TzeqAMQP1Session* aSession, TzeqAMQP1FrameEnd* aEnd) {
    AMQP1AMQPSessionClose(aSession, aEnd);
  };
  a.OnAMQPLinkOpen = [this](auto*, TzeqAMQP1Session* aSession, TzeqAMQP1Link* aLink,
                            TzeqAMQP1FrameAttach* aAttach) { AMQP1AMQPLinkOpen(aSession, aLink, aAttach); };
  a.OnAMQPLinkClose = [this](auto*, TzeqAMQP1Session* aSession, TzeqAMQP1Link* aLink,
                             TzeqAMQP1FrameDetach* aDetach) { AMQP1AMQPLinkClose(aSession, aLink, aDetach); };
  a.OnAMQPClose = [this](auto*, TzeqAMQP1FrameError* aError) { AMQP1AMQPClose(aError); };
  a.OnAMQPException = [this](auto*, const auto& E) { AMQP1AMQPException(E); };
  a.OnAMQPDisconnect = [this](auto*, int aCode) { AMQP1AMQPDisconnect(aCode); };
  a.OnAMQPReconnecting = [this](auto*, int aAttempt, int aDelayMs, const std::string& aHost, int aPort) {
    AMQP1AMQPReconnecting(aAttempt, aDelayMs, aHost, aPort);
  };
  a.OnAMQPReconnect = [this](auto*, int aAttempt, const std::string& aHost, int aPort, int aElapsedMs,
                             int aResent) {
    AMQP1AMQPReconnect(aAttempt, aHost, aPort, aElapsedMs, aResent);
  };
  a.OnAMQPReconnectFailed = [this](auto*, const std::string& aReason) { AMQP1AMQPReconnectFailed(aReason); };
}

// ---------------------------------------------------------------------------
// Helpers

QString TfrmDallow::LogToolTipAt(const QPoint& aPos) const {
  const QString line = memoLog->cursorForPosition(aPos).block().text();
  // Only a line that runs past the visible width needs one.
  if (memoLog->fontMetrics().horizontalAdvance(line) <= memoLog->viewport()->width()) return {};
  constexpr int kMaxTip = 4000;
  return line.size() > kMaxTip ? line.left(kMaxTip) + "..." : line;
}

bool TfrmDallow::eventFilter(QObject* aWatched, QEvent* aEvent) {
  if (lblStatus && aWatched == lblStatus && aEvent->type() == QEvent::Resize) {
    ShowStatus();
    return false;
  }
  // Enter in the profile's name saves the form under it; it never loads the
  // profile of that name over what the user has typed.
  if (cboProfile && (aWatched == cboProfile || aWatched == cboProfile->lineEdit()) &&
      aEvent->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(aEvent)->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
      Guard([this] { btnSaveProfileClick(); });
      return true;
    }
  }
  if (memoLog && aWatched == memoLog->viewport() && aEvent->type() == QEvent::ToolTip) {
    auto* help = static_cast<QHelpEvent*>(aEvent);
    const QString tip = LogToolTipAt(help->pos());
    if (tip.isEmpty())
      QToolTip::hideText();
    else
      QToolTip::showText(help->globalPos(), tip, memoLog->viewport());
    return true;
  }
  // A click on a list view (on an item or on empty space) runs its click
  // handler once the view has updated its selection; changes made by the
  // program do not.
  QListWidget* list = nullptr;
  for (QListWidget* l : {listSessions, listSenderLinks, listReceiverLinks}) {
    if (l && aWatched == l->viewport()) list = l;
  }
  if (list && aEvent->type() == QEvent::MouseButtonPress) {
    auto* mouse = static_cast<QMouseEvent*>(aEvent);
    if (!list->itemAt(mouse->position().toPoint())) list->clearSelection();
  } else if (list && aEvent->type() == QEvent::MouseButtonRelease &&
             static_cast<QMouseEvent*>(aEvent)->button() == Qt::LeftButton) {
    ListClicked(list);
  }
  return QWidget::eventFilter(aWatched, aEvent);
}

void TfrmDallow::ListClicked(QListWidget* aList) {
  void (TfrmDallow::*handler)() = aList == listSessions      ? &TfrmDallow::listSessionsClick
                                  : aList == listSenderLinks ? &TfrmDallow::listSenderLinksClick
                                                             : &TfrmDallow::listReceiverLinksClick;
  Guard([this, handler] { (this->*handler)(); });
}

void TfrmDallow::ListContextMenu(QListWidget* aList, QMenu* aMenu, const QPoint& aPos) {
  // The menu's commands act on the names in the edits: the item under the
  // mouse is chosen first, as a left click chooses it. On empty space the
  // edits stay as they are.
  if (QListWidgetItem* item = aList->itemAt(aPos)) {
    aList->setCurrentItem(item, QItemSelectionModel::ClearAndSelect);
    ListClicked(aList);
  }
  aMenu->popup(aList->viewport()->mapToGlobal(aPos));
}

void TfrmDallow::Guard(const std::function<void()>& aHandler) {
  try {
    aHandler();
  } catch (const std::exception& e) {
    ShowError(Q(ShownLine(e.what())));
  } catch (...) {
    ShowError("Unknown error");
  }
}

void TfrmDallow::ShowError(const QString& aMessage) {
  QString text = aMessage;
  if (!text.isEmpty() && !text.endsWith('.')) text += '.';
  auto* box =
      new QMessageBox(QMessageBox::Critical, QApplication::applicationName(), text, QMessageBox::Ok, this);
  box->setObjectName("dlgError");
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
}

void TfrmDallow::HandOver(std::function<void()> aCall) {
  // One queue for every thread keeps the order of the calls; the main thread
  // is woken once for all that gather before it drains them.
  {
    std::lock_guard<std::mutex> lock(FHandOverLock);
    FHandedOver.push_back(std::move(aCall));
    if (FDrainPending) return;
    FDrainPending = true;
  }
  PostOnMainThread([this, alive = FAliveRef] {
    if (alive.lock()) DrainHandedOver();
  });
}

void TfrmDallow::DrainHandedOver() {
  std::deque<std::function<void()>> round;
  bool more = false;
  {
    std::lock_guard<std::mutex> lock(FHandOverLock);
    const std::size_t n = std::min<std::size_t>(FHandedOver.size(), kMaxHandOverPerRound);
    round.insert(round.end(), std::make_move_iterator(FHandedOver.begin()),
                 std::make_move_iterator(FHandedOver.begin() + static_cast<std::ptrdiff_t>(n)));
    FHandedOver.erase(FHandedOver.begin(), FHandedOver.begin() + static_cast<std::ptrdiff_t>(n));
    more = !FHandedOver.empty();
    // With nothing left, the next call handed over wakes the main thread.
    FDrainPending = more;
  }
  FInRound = true;
  for (std::function<void()>& call : round) {
    try {
      call();
    } catch (const std::exception& e) {
      qWarning("main-thread call failed: %s", e.what());
    } catch (...) {
      qWarning("main-thread call failed");
    }
  }
  FInRound = false;
  FlushRound();
  // The rest after a pause in which the window paints and takes input.
  if (more) QTimer::singleShot(kHandOverIntervalMs, this, [this] { DrainHandedOver(); });
}

void TfrmDallow::FlushRound() {
  if (!FRoundLines.isEmpty()) {
    QStringList timed, lines;
    timed.swap(FRoundLines);
    lines.swap(FRoundLogged);
    // One insertion for the round: the lines hold no line breaks (ShownLine).
    memoLog->appendPlainText(timed.join('\n'));
    for (const QString& l : lines) emit logged(l);
  }
  if (!FRoundRows.empty()) {
    std::vector<TfraReceived::TRow> rows;
    rows.swap(FRoundRows);
    fraReceived->AddRows(std::move(rows));
  }
}

void TfrmDallow::DoLog(const std::string& aText) {
  // The time is the event's, taken on the thread that reports it.
  HandOver([this, aText, at = QTime::currentTime()] { AppendLog(aText, at); });
}

void TfrmDallow::AppendLog(const std::string& aText, const QTime& aAt) {
  // Whatever a line is made of, nothing in it acts on the log, its copy on
  // the clipboard or a saved log: one line, no controls, bounded.
  const QString line = Q(ShownLine(aText));
  const QString timed = aAt.toString("hh:mm:ss.zzz") + " " + line;
  if (FInRound) {
    // Shown, and told, with the rest of the round.
    FRoundLines << timed;
    FRoundLogged << line;
    return;
  }
  memoLog->appendPlainText(timed);
  emit logged(line);
}

TStringList& TfrmDallow::Sessions() {
  if (!FSessions) FSessions = std::make_unique<TStringList>();
  return *FSessions;
}

TStringList& TfrmDallow::SenderLinks() {
  if (!FSenderLinks) FSenderLinks = std::make_unique<TStringList>();
  return *FSenderLinks;
}

TStringList& TfrmDallow::ReceiverLinks() {
  if (!FReceiverLinks) FReceiverLinks = std::make_unique<TStringList>();
  return *FReceiverLinks;
}

void TfrmDallow::DoRefreshSenderLinks(const std::string& aSession) {
  listSenderLinks->clear();
  for (const std::string& link : ValuesOfName(SenderLinks(), aSession)) listSenderLinks->addItem(Q(link));
}

void TfrmDallow::DoRefreshReceiverLinks(const std::string& aSession) {
  listReceiverLinks->clear();
  for (const std::string& link : ValuesOfName(ReceiverLinks(), aSession)) listReceiverLinks->addItem(Q(link));
}

void TfrmDallow::DoDeleteSenderLinks(const std::string& aSession) {
  DeleteName(SenderLinks(), aSession);
}

void TfrmDallow::DoDeleteReceiverLinks(const std::string& aSession) {
  DeleteName(ReceiverLinks(), aSession);
}

std::string TfrmDallow::MessageText(TzeqAMQP1Message* aMessage) {
  if (!aMessage) return std::string();
  TzeqAMQP1MessageApplicationData& data = aMessage->ApplicationData();
  switch (data.ValueType()) {
    case amqp1adtAmqpValue:
      return data.AMQPValue().Value();
    case amqp1adtData:
      return DataSectionText(data.Data().Binary());
    default:
      // Any other body as the codec renders it.
      return MessageBodyText(*aMessage);
  }
}

void TfrmDallow::DoTraceFrame(bool aIn, TzeqAMQP1Frame* aFrame) {
  // One line per frame; a sasl-init shows its mechanism, never its credentials.
  std::string text = FrameToText(aFrame);
  DoLog(aIn ? DallowLog::FrameIn(text) : DallowLog::FrameOut(text));
}

// ---------------------------------------------------------------------------
// Window handlers

void TfrmDallow::FormCreate() {
  std::string stamp = FormatAddressStamp(TDallowClock::Now());
  txtSenderSource->setText(Q(stamp));
  txtReceiverTarget->setText(Q(stamp));
  ShowState();
  RefreshProfiles(QString());
}

void TfrmDallow::FormDestroy() {
  EndWork();
  FSessions.reset();
  FSenderLinks.reset();
  FReceiverLinks.reset();
}

void TfrmDallow::btnStartClick() {
  TzeqWebSocketClient& ws = WSClient();
  FWork.Start();
  ws.SetNotifyEvents(neNoSync);
  // Raw TCP, or AMQP over WebSocket at the path given.
  ws.Specifications().SetRFC6455(chkWebSocket->isChecked());
  AMQP1().Reconnect().SetEnabled(chkReconnect->isChecked());
  if (chkWebSocket->isChecked()) {
    const std::string path = S(txtWSPath->text().trimmed());
    if (path.find_first_of(" \t\r\n") != std::string::npos)
      throw Exception("WebSocket path: " + path + " holds a space or a line break");
    ws.Options().SetParameters(path);
  }

  TzeqAMQP1Authentication& auth = AMQP1().AMQPOptions().Authentication();
  if (!txtUser->text().isEmpty()) {
    auth.SetAuthType(amqp1authSASLPlain);
    auth.SetUsername(S(txtUser->text()));
    auth.SetPassword(S(txtPassword->text()));
  } else {
    auth.SetAuthType(amqp1authSASLAnonymous);
    auth.SetUsername(FSettings.AnonymousLogin);
    auth.SetPassword(FSettings.AnonymousLogin);
  }

  const int idle = FieldInteger("Idle time-out", S(txtIdleTimeout->text()));
  if (idle < 0 || idle > 1073741822)
    throw Exception("Idle time-out: " + S(txtIdleTimeout->text()) + " is out of range");
  AMQP1().AMQPOptions().SetIdleTimeout(static_cast<std::uint32_t>(idle));
  ws.SetPort(chkTLS->isChecked() ? FieldInteger("SSL port", S(txtSSLPort->text()))
                                 : FieldInteger("Default port", S(txtDefaultPort->text())));
  ws.SetHost(S(txtHost->text()));
  ws.SetTLS(chkTLS->isChecked());
  ws.TLSOptions().SetVerifyCertificate(chkVerifyCertificate->isChecked());
  ws.TLSOptions().SetRootCertFile(S(txtCAFile->text()));

  ws.Proxy().SetEnabled(chkProxy->isChecked());
  ws.Proxy().SetUsername(S(txtProxyUsername->text()));
  ws.Proxy().SetPassword(S(txtProxyPassword->text()));
  ws.Proxy().SetHost(S(txtProxyHost->text()));
  if (!txtProxyPort->text().isEmpty())
    ws.Proxy().SetPort(FieldInteger("Proxy port", S(txtProxyPort->text())));

  FPeer = ws.Host() + ":" + std::to_string(ws.Port());
  {
    std::lock_guard<std::mutex> lock(FErrorContextLock);
    FErrorContext =
        TErrorContext{FPeer, ws.TLS(), "tick TLS and use the SSL port", "", "before the broker's open"};
  }
  FWork.Connecting();
  FWaitingFor.clear();
  FLinkRefusal.clear();
  ShowState();
  pnlClientOptions->setEnabled(false);
  // The connect (name resolution, TCP, proxy, TLS) runs on a thread of its
  // own; its failures arrive as exception events, and its end is handed back
  // here. An earlier connect that a Stop cancelled has ended or ends now.
  FWork.Wait(TDallowWork::wkConnect);
  const int serial = FWork.Serial();
  FWork.Run(TDallowWork::wkConnect, [this, serial] {
    if (!FWork.Stopped(serial)) WSClient().SetActive(true);
    HandOver([this, serial] {
      // A connect that failed (or was stopped) leaves the options to the user.
      switch (FWork.ConnectEnded(serial, WSClient().Active())) {
        case TDallowWork::ceFailed:
          pnlClientOptions->setEnabled(true);
          ShowState();
          break;
        case TDallowWork::ceAwaitOpen:
          WatchForOpen(serial);
          break;
        case TDallowWork::ceStale:
          break;
      }
    });
  });
}

void TfrmDallow::EndWork() {
  // A deactivation ends a connect under way and every request that waits on
  // the connection (Get Message among them); woken as each work ends. A
  // connect thread that had not begun its connect yet is ended by the next
  // deactivation.
  FWork.EndWork([this] {
    if (FWSClient) FWSClient->SetActive(false);
  });
}

void TfrmDallow::btnAboutClick() {
  QMessageBox::about(this, "About " + QApplication::applicationName(),
                     QString("<b>%1</b><br>Version %2<br>Qt %3")
                         .arg(QApplication::applicationName().toHtmlEscaped(),
                              QString::fromLatin1(ZEQ_AMQP1_VERSION), QString::fromLatin1(qVersion())));
}

void TfrmDallow::btnStopClick() {
  // What goes wrong from here on is the user's Stop, no reason to show.
  FWork.Stop();
  // A second Stop, or a connection that is not up (a connect under way, or
  // no open from the broker yet): drop at once.
  if (FWork.StopDrops(WSClient().Active())) {
    DropConnection();
    return;
  }
  // A clean end: the sessions settle what the log has shown, the close is
  // written, and the broker's answer drops the transport. The window does not
  // wait for it; the disconnect gives the options back.
  ShowState();
  try {
    TzeqAMQP1MethodOptions_Close options;
    options.SetAwait(false);
    AMQP1().Close(&options);
  } catch (const std::exception& e) {
    DoLog(DallowLog::Exception(e.what()));
    DropConnection();
    return;
  }
  // The close follows the broker's answers to the sessions' ends; one still
  // unanswered after 2 s gets the close anyway, and a broker that has not
  // answered the close 2 s later is dropped.
  QTimer::singleShot(2000, this, [this, serial = FWork.Serial()] {
    if (!FWork.Stopping() || serial != FWork.Serial()) return;
    if (AMQP1().ConnectionState() == amqp1csOpened) {
      try {
        TzeqAMQP1MethodOptions_Close options;
        options.SetAwait(false);
        AMQP1().Close(&options);
      } catch (const std::exception&) {
        DropConnection();
        return;
      }
    }
    QTimer::singleShot(2000, this, [this, serial] {
      if (FWork.Stopping() && serial == FWork.Serial()) DropConnection();
    });
  });
}

TErrorContext TfrmDallow::ErrorContext() {
  std::lock_guard<std::mutex> lock(FErrorContextLock);
  return FErrorContext;
}

void TfrmDallow::WatchForOpen(int aSerial) {
  const int waitMs = WSClient().ConnectTimeout() > 0 ? WSClient().ConnectTimeout() : 10000;
  QTimer::singleShot(waitMs, this, [this, aSerial, waitMs] {
    if (aSerial != FWork.Serial() || FWork.State() != TDallowWork::csConnecting || !WSClient().Active())
      return;
    // Any byte at all (a header, or what stood in its place) says more than a time-out.
    const std::shared_ptr<TzeqWSConnection> connection = AMQP1().WSConnection();
    TzeqWSAMQP1Message* engine = connection ? AMQP1().GetConnectionEngine(connection.get()) : nullptr;
    const bool bytesCame = engine && engine->LastReadTick().time_since_epoch().count() != 0;
    const std::string why = bytesCame
                                ? "no open came from " + FPeer + " within " + std::to_string(waitMs) + " ms"
                                : NoHeaderText(FPeer, waitMs);
    Refuse("Start", why);
    FWork.KeepReason(why);
    FWork.Stop();  // what the drop brings is no reason of its own
    DropConnection();
  });
}

void TfrmDallow::DropConnection() {
  FWaitingFor.clear();
  // No further attempt to make a lost connection again.
  if (FReconnecting || AMQP1().Reconnecting()) AMQP1().CancelReconnect();
  FReconnecting = false;
  if (tmrReconnect) tmrReconnect->stop();
  WSClient().SetActive(false);
  FWork.Dropped(WSClient().Active());
  if (FWork.State() == TDallowWork::csDisconnected) {
    pnlClientOptions->setEnabled(true);
    ShowState();
  }
}

void TfrmDallow::ShowState() {
  const TDallowWork::TState state = FWork.State();
  const bool tls = chkTLS->isChecked();
  QString text;
  switch (state) {
    case TDallowWork::csDisconnected:
      text = "Disconnected";
      if (!FWork.LastReason().empty()) text += "; last disconnect: " + Q(ShownLine(FWork.LastReason()));
      break;
    case TDallowWork::csConnecting:
      text = "Connecting to " + Q(FPeer) + (tls ? " over TLS..." : " over plain TCP...");
      break;
    case TDallowWork::csConnected:
      if (FReconnecting) {
        const auto left =
            std::chrono::ceil<std::chrono::seconds>(FReconnectAt - std::chrono::steady_clock::now());
        text = "Connection to " + Q(FPeer) + " lost; reconnecting to " + Q(FReconnectPeer) +
               (left.count() > 0 ? " in " + QString::number(left.count()) + " s" : QString("...")) +
               (FReconnectAttempt > 0 ? " (attempt " + QString::number(FReconnectAttempt) + ")" : QString());
        break;
      }
      text = "Connected to " + Q(FPeer) +
             (!tls                                ? " over plain TCP"
              : chkVerifyCertificate->isChecked() ? " over TLS, the broker's certificate verified"
                                                  : " over TLS, the broker's certificate NOT verified");
      if (!FWaitingFor.isEmpty()) text += "; waiting for the broker to answer: " + FWaitingFor.join(", ");
      if (!FLinkRefusal.empty()) text += "; " + Q(ShownLine(FLinkRefusal));
      break;
    case TDallowWork::csClosing:
      text = "Closing the connection to " + Q(FPeer) + "...";
      break;
  }
  FStatusText = text;
  ShowStatus();
  btnStart->setEnabled(state == TDallowWork::csDisconnected);
  btnStop->setEnabled(state != TDallowWork::csDisconnected);
}

void TfrmDallow::ShowStatus() {
  const int room = lblStatus->contentsRect().width();
  lblStatus->setText(room > 0 ? lblStatus->fontMetrics().elidedText(FStatusText, Qt::ElideRight, room)
                              : FStatusText);
  lblStatus->setToolTip(FStatusText);
}

void TfrmDallow::Refuse(const std::string& aAction, const std::string& aWhy) {
  DoLog(DallowLog::Refused(aAction, aWhy));
}

bool TfrmDallow::Connected(const std::string& aAction) {
  if (FWork.State() == TDallowWork::csConnecting) {
    Refuse(aAction, "still connecting to " + FPeer);
    return false;
  }
  if (FWork.State() == TDallowWork::csClosing) {
    Refuse(aAction, "the connection is closing");
    return false;
  }
  if (FWork.State() == TDallowWork::csConnected && WSClient().Active()) return true;
  Refuse(aAction, "not connected");
  return false;
}

void TfrmDallow::WaitFor(const QString& aWhat) {
  FLinkRefusal.clear();
  if (!FWaitingFor.contains(aWhat)) FWaitingFor.append(aWhat);
  ShowState();
}

void TfrmDallow::Answered(const QString& aWhat) {
  if (FWaitingFor.removeAll(aWhat) > 0) ShowState();
}

namespace {

// The profiles live in the user's configuration folder
// (~/.config/amqp1-client/profiles.ini); no password is ever written there.
std::unique_ptr<QSettings> ProfileStore() {
  return std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope, "amqp1-client", "profiles");
}

}  // namespace

QStringList TfrmDallow::ProfileNames() const {
  auto store = ProfileStore();
  store->beginGroup("profiles");
  QStringList names = store->childGroups();
  names.sort(Qt::CaseInsensitive);
  return names;
}

void TfrmDallow::RefreshProfiles(const QString& aCurrent) {
  cboProfile->clear();
  cboProfile->addItems(ProfileNames());
  cboProfile->setCurrentText(aCurrent);
}

void TfrmDallow::btnSaveProfileClick() {
  if (cboProfile->currentText().trimmed().isEmpty()) throw Exception("Profile: a name is needed to save one");
  SaveProfile(cboProfile->currentText().trimmed());
}

void TfrmDallow::SaveProfile(const QString& aName) {
  auto store = ProfileStore();
  store->beginGroup("profiles/" + aName);
  store->remove("");
  for (QLineEdit* edit : {txtHost, txtDefaultPort, txtSSLPort, txtCAFile, txtIdleTimeout, txtWSPath,
                          txtProxyHost, txtProxyPort, txtProxyUsername, txtUser})
    store->setValue(edit->objectName(), edit->text());
  for (QCheckBox* box : {chkTLS, chkVerifyCertificate, chkWebSocket, chkReconnect, chkProxy, chkTrace})
    store->setValue(box->objectName(), box->isChecked());
  store->endGroup();
  store->sync();
  if (store->status() != QSettings::NoError) throw Exception("Profile: cannot write " + S(store->fileName()));
  RefreshProfiles(aName);
  DoLog("#profile-saved: " + S(aName));
}

bool TfrmDallow::LoadProfile(const QString& aName) {
  if (!ProfileNames().contains(aName)) return false;
  auto store = ProfileStore();
  store->beginGroup("profiles/" + aName);
  for (QLineEdit* edit : {txtHost, txtDefaultPort, txtSSLPort, txtCAFile, txtIdleTimeout, txtWSPath,
                          txtProxyHost, txtProxyPort, txtProxyUsername, txtUser})
    edit->setText(store->value(edit->objectName(), edit->text()).toString());
  for (QCheckBox* box : {chkTLS, chkVerifyCertificate, chkWebSocket, chkReconnect, chkProxy, chkTrace})
    box->setChecked(store->value(box->objectName(), box->isChecked()).toBool());
  // A password is never stored: the one typed for another profile is not kept.
  txtPassword->clear();
  txtProxyPassword->clear();
  return true;
}

void TfrmDallow::DeleteProfile(const QString& aName) {
  if (aName.isEmpty() || !ProfileNames().contains(aName)) return;
  auto store = ProfileStore();
  store->remove("profiles/" + aName);
  store->sync();
  RefreshProfiles(QString());
}

void TfrmDallow::btnClearLogClick() {
  memoLog->clear();
}

void TfrmDallow::btnSaveLogClick() {
  const QString file = QFileDialog::getSaveFileName(this, "Save the log", "amqp1-client.log",
                                                    "Logs (*.log *.txt);;All files (*)");
  if (!file.isEmpty()) SaveLog(file);
}

bool TfrmDallow::SaveLog(const QString& aPath) {
  QFile file(aPath);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text) ||
      file.write((memoLog->toPlainText() + "\n").toUtf8()) < 0) {
    Refuse("Save Log", "cannot write " + S(aPath) + ": " + S(file.errorString()));
    return false;
  }
  return true;
}

void TfrmDallow::btnSessionOpenClick() {
  if (!Connected("Open Session")) return;
  if (txtSession->text().isEmpty()) return Refuse("Open Session", "no session name");
  // Not awaited: the broker's begin (or end) is the session's answer, and
  // the status line lists the session until it comes.
  TzeqAMQP1MethodOptions_SessionOpen options;
  options.SetAwait(false);
  if (!AMQP1().CreateSession(S(txtSession->text()), &options))
    return Refuse("Open Session", "the session " + S(txtSession->text()) + " could not be opened");
  WaitFor("session " + txtSession->text());
}

void TfrmDallow::btnNewSenderLinkClick() {
  if (!Connected("New Sender Link")) return;
  TzeqAMQP1MethodOptions_CreateSenderLink options;
  options.SetAwait(false);
  switch (cboLinkSendMode->currentIndex()) {
    case 0:
      options.SetSndSettleMode(amqp1ssmUnsettled);
      break;
    case 1:
      options.SetSndSettleMode(amqp1ssmSettled);
      break;
    default:
      options.SetSndSettleMode(amqp1ssmMixed);
      break;
  }
  if (!AMQP1().CreateSenderLink(S(txtSession->text()), S(txtSenderLink->text()), S(txtSenderSource->text()),
                                &options))
    return Refuse("New Sender Link", "no link " + S(txtSenderLink->text()) + " attached: no open session " +
                                         S(txtSession->text()) + ", or a link of that name exists there");
  WaitFor("link " + txtSenderLink->text());
}

void TfrmDallow::btnNewReceiverLinkClick() {
  if (!Connected("New Receiver Link")) return;
  TzeqAMQP1MethodOptions_CreateReceiverLink options;
  options.SetAwait(false);
  switch (cboLinkReadMode->currentIndex()) {
    case 0:
      options.SetReadMode(amqp1srmAuto);
      break;
    case 1:
      options.SetReadMode(amqp1srmManual);
      break;
    default:
      break;
  }
  if (!AMQP1().CreateReceiverLink(S(txtSession->text()), S(txtReceiverLink->text()),
                                  S(txtReceiverTarget->text()), &options))
    return Refuse("New Receiver Link", "no link " + S(txtReceiverLink->text()) +
                                           " attached: no open session " + S(txtSession->text()) +
                                           ", or a link of that name exists there");
  WaitFor("link " + txtReceiverLink->text());
}

void TfrmDallow::btnSendMessageClick() {
  if (!Connected("Send Message")) return;
  if (txtSession->text().isEmpty() || txtSenderLink->text().isEmpty())
    return Refuse("Send Message", "no session or sender link chosen");
  std::string id = FormatMessageId(TDallowClock::Now());
  std::unique_ptr<TzeqAMQP1Message> message = PublishMessage(id);
  // Never waits: a link whose queue for credit is full refuses at once (an
  // exception line says how full).
  TzeqAMQP1MethodOptions_SendMessage options;
  options.SetSettled(true);
  options.SetTimeout(0);
  if (!AMQP1().SendMessage(S(txtSession->text()), S(txtSenderLink->text()), message.get(), &options))
    Refuse("Send Message",
           "no open sender link " + S(txtSenderLink->text()) + " in session " + S(txtSession->text()));
}

std::unique_ptr<TzeqAMQP1Message> TfrmDallow::PublishMessage(const std::string& aMessageId) {
  return fraPublish->Message(aMessageId);
}

void TfrmDallow::btnGetMessageClick() {
  if (!Connected("Get Message")) return;
  if (FWork.Running(TDallowWork::wkGet)) return Refuse("Get Message", "a Get Message still waits");
  const std::string session = S(txtSession->text());
  if (session.empty()) return Refuse("Get Message", "no session chosen");
  const QString source = txtGetSource->text().trimmed();
  const std::string address = S(source.isEmpty() ? txtReceiverTarget->text() : source);
  const int count = spnGetCount->value();
  const int wait = spnGetTimeout->value();
  const bool browse = chkBrowse->isChecked();
  const TGetOutcome outcome = fraGet->Outcome();
  // A receiver link of its own, in manual read mode: nothing comes but what
  // is asked for, one message at a time, and what it shows is settled with
  // the outcome chosen (in the message event) before the next is asked for.
  const std::string link = "get-" + std::to_string(++FGetNumber);
  FGetLinks.insert(link);
  {
    std::lock_guard<std::mutex> lock(FGetLock);
    FGetSession = session;
    FGetLink = link;
    FGetOutcome = outcome;
    FGetBrowse = browse;
    FGetDeferred.clear();
  }
  // The work runs on a thread of its own; its end is handed back here; the
  // button is busy until then.
  btnGetMessage->setEnabled(false);
  FWork.Run(TDallowWork::wkGet, [this, session, link, address, count, wait, browse, outcome] {
    bool attached = false;
    int taken = 0;
    bool early = false;
    std::string error;
    try {
      TzeqAMQP1MethodOptions_CreateReceiverLink options;
      options.SetAwait(true);
      options.SetReadMode(amqp1srmManual);
      options.SetBrowse(browse);
      attached = AMQP1().CreateReceiverLink(session, link, address, &options) != nullptr;
      if (attached) {
        const auto start = std::chrono::steady_clock::now();
        taken = TakeMessages(count, wait,
                             [&](int aLeftMs) { return AMQP1().GetMessage(session, link, aLeftMs); });
        // Fewer well before the time-out: the link, its session or the
        // connection went meanwhile.
        early = taken < count && std::chrono::steady_clock::now() - start + std::chrono::milliseconds(100) <
                                     std::chrono::milliseconds(wait);
      }
    } catch (const std::exception& e) {
      error = e.what();
    }
    // A link the broker refused (it would not browse): the link's close
    // says why, in the log and the status line.
    const bool refused = error.rfind("The Link " + link + " has been refused", 0) == 0;
    std::vector<std::uint32_t> deferred;
    {
      std::lock_guard<std::mutex> lock(FGetLock);
      FGetLink.clear();
      deferred.swap(FGetDeferred);
    }
    SettleDeferred(session, deferred, outcome);
    // What came for credit still open goes back to the broker with the link.
    if (attached) {
      try {
        TzeqAMQP1MethodOptions_CloseLink options;
        options.SetAwait(true);
        AMQP1().CloseLink(session, link, &options);
      } catch (const std::exception&) {
        // The link, its session or the connection went meanwhile.
      }
    }
    HandOver(
        [this, session, link, address, count, wait, browse, outcome, attached, taken, early, error, refused] {
          btnGetMessage->setEnabled(true);
          if (refused) return;
          const std::string from = " from " + address + " in session " + session;
          if (!error.empty())
            ShowError(Q(ShownLine(AwaitErrorText(error, "a message on receiver link " + link, wait))));
          else if (!attached)
            Refuse("Get Message", "no link attached" + from + ": no open session " + session);
          else if (taken == 0 && early)
            Refuse("Get Message", "the link " + link + from + " ended before a message came");
          else if (taken == 0)
            Refuse("Get Message", "no message within " + std::to_string(wait) + " ms" + from);
          else
            DoLog(GetLine(taken, count, address,
                          browse ? "browsed, left with the broker" : GetOutcomeText(outcome)) +
                  (early           ? "; the link ended before more came"
                   : taken < count ? "; no more within " + std::to_string(wait) + " ms"
                                   : std::string()));
        });
  });
}

void TfrmDallow::SettleGot(TzeqAMQP1Session* aSession, TzeqAMQP1ReceiverLink* aLink,
                           TzeqAMQP1Message* aMessage, TzeqAMQP1MessageDeliveryState& aState) {
  if (!aSession || !aLink || !aMessage) return;
  std::lock_guard<std::mutex> lock(FGetLock);
  if (FGetLink.empty() || FGetBrowse || aLink->ID() != FGetLink || aSession->ID() != FGetSession) return;
  const TGetOutcome outcome = FGetOutcome;
  // A message given back at once would be the next one taken again: those
  // given back are settled when the Get has taken what it takes.
  TzeqAMQP1Delivery* delivery = aMessage->Delivery();
  if ((outcome == goRelease || outcome == goRequeue) && delivery && !delivery->Settled()) {
    delivery->SetSettledLater(true);
    FGetDeferred.push_back(delivery->DeliveryId());
    return;
  }
  switch (outcome) {
    case goAccept:
      aState.SetState(amqp1mdtsAccepted);
      break;
    case goReject:
      aState.SetState(amqp1mdtsRejected);
      break;
    case goRelease:
      aState.SetState(amqp1mdtsReleased);
      break;
    case goRequeue:
      // The broker counts a failed delivery and may hand it out again.
      aState.SetState(amqp1mdtsModified);
      aState.Modified().SetDeliveryFailed(true);
      break;
  }
}

void TfrmDallow::SettleDeferred(const std::string& aSession, const std::vector<std::uint32_t>& aDeliveries,
                                TGetOutcome aOutcome) {
  if (aDeliveries.empty()) return;
  const std::shared_ptr<TzeqWSConnection> connection = AMQP1().WSConnection();
  TzeqWSAMQP1Message* engine = connection ? AMQP1().GetConnectionEngine(connection.get()) : nullptr;
  // Without the connection the broker has them back anyway.
  if (!engine) return;
  TzeqAMQP1FrameReleased released;
  TzeqAMQP1FrameModified modified;
  modified.SetDeliveryFailed(true);
  TzeqAMQP1DeliveryState* state = aOutcome == goRequeue ? static_cast<TzeqAMQP1DeliveryState*>(&modified)
                                                        : static_cast<TzeqAMQP1DeliveryState*>(&released);
  for (const std::uint32_t id : aDeliveries)
    if (!engine->SettleDelivery(aSession, id, state)) return;
}

void TfrmDallow::btnSaveReceivedClick() {
  const QString file = QFileDialog::getSaveFileName(this, "Save the messages", "messages.jsonl",
                                                    "JSON lines (*.jsonl *.json);;All files (*)");
  if (!file.isEmpty()) SaveReceived(file);
}

bool TfrmDallow::SaveReceived(const QString& aPath) {
  QString error;
  int written = 0;
  if (!fraReceived->SaveMessages(aPath, error, &written)) {
    Refuse("Save Messages", S(error));
    return false;
  }
  DoLog("#messages-saved: " + std::to_string(written) + " to " + S(aPath) +
        (error.isEmpty() ? std::string() : "; " + S(error)));
  return true;
}

void TfrmDallow::btnRepublishClick() {
  if (!Connected("Re-publish")) return;
  if (txtSession->text().isEmpty() || txtSenderLink->text().isEmpty())
    return Refuse("Re-publish", "no session or sender link chosen");
  int missing = 0;
  const std::vector<std::string> messages = fraReceived->ChosenMessages(false, &missing);
  if (messages.empty())
    return Refuse("Re-publish",
                  missing > 0 ? "the chosen messages are too old to be kept whole" : "no message chosen");
  // Each message whole, as it came (every section, types kept), never
  // waiting for credit, as Send Message sends.
  for (const std::string& json : messages) {
    std::unique_ptr<TzeqAMQP1Message> message = MessageFromJSONText(json);
    // The log's lines for it name its own message-id.
    message->SetMessageId(message->HasProperties() && !message->Properties().MessageId().empty()
                              ? message->Properties().MessageId()
                              : FormatMessageId(TDallowClock::Now()));
    TzeqAMQP1MethodOptions_SendMessage options;
    options.SetSettled(true);
    options.SetTimeout(0);
    if (!AMQP1().SendMessage(S(txtSession->text()), S(txtSenderLink->text()), message.get(), &options))
      return Refuse("Re-publish", "no open sender link " + S(txtSenderLink->text()) + " in session " +
                                      S(txtSession->text()));
  }
}

void TfrmDallow::SessionClose1Click() {
  if (txtSession->text().isEmpty()) return Refuse("Close Session", "no session chosen");
  AMQP1().CloseSession(S(txtSession->text()), nullptr);
}

void TfrmDallow::CloseSenderLink1Click() {
  if (txtSession->text().isEmpty() || txtSenderLink->text().isEmpty())
    return Refuse("Close Sender Link", "no session or sender link chosen");
  AMQP1().CloseLink(S(txtSession->text()), S(txtSenderLink->text()), nullptr);
}

void TfrmDallow::CloseReceiverLink1Click() {
  if (txtSession->text().isEmpty() || txtReceiverLink->text().isEmpty())
    return Refuse("Close Receiver Link", "no session or receiver link chosen");
  AMQP1().CloseLink(S(txtSession->text()), S(txtReceiverLink->text()), nullptr);
}

void TfrmDallow::listSessionsClick() {
  QList<QListWidgetItem*> selected = listSessions->selectedItems();
  if (selected.isEmpty()) {
    listSenderLinks->clear();
    listReceiverLinks->clear();
    return;
  }
  txtSession->setText(selected.first()->text());
  DoRefreshSenderLinks(S(txtSession->text()));
  DoRefreshReceiverLinks(S(txtSession->text()));
}

void TfrmDallow::listSenderLinksClick() {
  txtSenderLink->clear();
  QList<QListWidgetItem*> selected = listSenderLinks->selectedItems();
  if (!selected.isEmpty()) txtSenderLink->setText(selected.first()->text());
}

void TfrmDallow::listReceiverLinksClick() {
  txtReceiverLink->clear();
  QList<QListWidgetItem*> selected = listReceiverLinks->selectedItems();
  if (!selected.isEmpty()) txtReceiverLink->setText(selected.first()->text());
}

void TfrmDallow::tblMessagesSelectionChanged() {
  fraReceived->ShowDetails();
}

void TfrmDallow::DoAddReceived(TfraReceived::TRow aRow) {
  // Added in bulk at the end of the round (FlushRound).
  aRow.Time = QTime::currentTime().toString("hh:mm:ss.zzz");
  FRoundRows.push_back(std::move(aRow));
  if (!FInRound) FlushRound();
}

// ---------------------------------------------------------------------------
// Event handlers (any thread)

void TfrmDallow::AMQP1AMQPBeforeReadFrame(TzeqAMQP1Frame* aFrame, bool& Handled) {
  Handled = false;
  if (FTrace.load()) DoTraceFrame(true, aFrame);
}

void TfrmDallow::AMQP1AMQPBeforeWriteFrame(TzeqAMQP1Frame* aFrame, bool& Handled) {
  Handled = false;
  if (FTrace.load()) DoTraceFrame(false, aFrame);
  // A close this side writes with an error ends the connection for that
  // reason: the status line names it, not the loss that follows.
  if (auto* close = dynamic_cast<TzeqAMQP1FrameClose*>(aFrame->Body().Command());
      close && !close->IsEmptyError() && !close->Error().Condition().empty()) {
    {
      std::lock_guard<std::mutex> lock(FErrorContextLock);
      if (FErrorContext.CloseWritten.empty()) FErrorContext.CloseWritten = close->Error().Condition();
    }
    NoteReason(OwnCloseText(close->Error().Condition(), close->Error().Description()));
  }
}

void TfrmDallow::AMQP1AMQPConnect(TzeqAMQP1FrameOpen* aOpen) {
  {
    std::lock_guard<std::mutex> lock(FErrorContextLock);
    FErrorContext.Stage = "on the open connection";
  }
  // Connected before the line shows: whoever reads it may act on it.
  HandOver([this, line = DallowLog::Connect(aOpen ? aOpen->Properties() : std::string()),
            at = QTime::currentTime()] {
    if (FWork.Opened()) ShowState();  // not when a Stop came first
    AppendLog(line, at);
  });
}

void TfrmDallow::NoteReason(const std::string& aReason) {
  // The first reason of a connection the user did not end is the one shown.
  HandOver([this, aReason] {
    if (FWork.NoteReason(aReason)) ShowState();
  });
}

void TfrmDallow::AMQP1AMQPSASLAuthentication(TzeqAMQP1SaslCode aCode, const std::string& aDescription,
                                             bool&) {
  DoLog(DallowLog::SASLAuthentication(aDescription));
  // A refused login is why the connection ends: the status line says so.
  if (aCode != amqp1sascOk) NoteReason("SASL authentication failed: " + aDescription);
}

void TfrmDallow::AMQP1AMQPClose(TzeqAMQP1FrameError* aError) {
  if (aError) {
    DoLog(DallowLog::Close(aError->Condition(), aError->Description(), aError->Info()));
    if (!aError->Condition().empty())
      NoteReason("the broker closed the connection: " + PeerText(aError->Condition()) +
                 (aError->Description().empty() ? "" : " " + PeerText(aError->Description())));
  } else {
    DoLog(DallowLog::Close("", "", ""));
  }
}

void TfrmDallow::ClearEndpoints() {
  Sessions().Clear();
  ReceiverLinks().Clear();
  SenderLinks().Clear();
  listSessions->clear();
  listSenderLinks->clear();
  listReceiverLinks->clear();
}

void TfrmDallow::AMQP1AMQPDisconnect(int) {
  // A loss the protocol component makes good: the lists empty and fill
  // again as the sessions and links come back; the options stay the
  // connection's.
  if (AMQP1().Reconnecting()) {
    HandOver([this] {
      ClearEndpoints();
      FReconnecting = true;
      FReconnectAttempt = 0;
      FReconnectPeer = FPeer;
      FReconnectAt = std::chrono::steady_clock::now();
      ShowState();
    });
    DoLog(DallowLog::Disconnect());
    return;
  }
  // Queued behind every line handed over before it (message lines from the
  // session threads among them), also when raised on the main thread: the
  // disconnect line is the last of its connection.
  HandOver([this] {
    ClearEndpoints();
    // The end of a Stop, or of a connection the broker or the network
    // ended: the options are the user's again, and the status says why.
    if (FWork.Disconnected(NoAnswerText(FPeer, chkTLS->isChecked(), "tick TLS and use the SSL port")))
      Refuse("Start", FWork.LastReason());
    DropConnection();
  });
  DoLog(DallowLog::Disconnect());
}

void TfrmDallow::AMQP1AMQPReconnecting(int aAttempt, int aDelayMs, const std::string& aHost, int aPort) {
  HandOver([this, aAttempt, aDelayMs, peer = aHost + ":" + std::to_string(aPort)] {
    if (!FReconnecting) return;  // stopped meanwhile
    FReconnectAttempt = aAttempt;
    FReconnectPeer = peer;
    FReconnectAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(aDelayMs);
    if (!tmrReconnect) {
      tmrReconnect = new QTimer(this);
      tmrReconnect->setInterval(1000);
      connect(tmrReconnect, &QTimer::timeout, this, [this] {
        if (!FReconnecting) tmrReconnect->stop();
        ShowState();
      });
    }
    tmrReconnect->start();
    ShowState();
  });
  DoLog("#reconnecting: attempt " + std::to_string(aAttempt) + " to " + aHost + ":" + std::to_string(aPort) +
        " in " + std::to_string(aDelayMs) + " ms");
}

void TfrmDallow::AMQP1AMQPReconnect(int aAttempt, const std::string& aHost, int aPort, int aElapsedMs,
                                    int aResent) {
  // What the protocol component made again, as it recorded it (the lists
  // fill from the open events, which may still be on their way).
  const auto joined = [](const std::vector<std::string>& aNames) {
    std::string text;
    for (const std::string& name : aNames) text += (text.empty() ? "" : ", ") + name;
    return text;
  };
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f", aElapsedMs / 1000.0);
  const std::string line =
      "#reconnected: " + aHost + ":" + std::to_string(aPort) + " after " + seconds + " s, attempt " +
      std::to_string(aAttempt) + "; sessions again: " + joined(AMQP1().ReconnectSessions()) +
      "; links again: " + joined(AMQP1().ReconnectLinks()) +
      (aResent > 0 ? "; " + std::to_string(aResent) + " messages sent again" : std::string());
  HandOver([this, line, at = QTime::currentTime()] {
    FReconnecting = false;
    if (tmrReconnect) tmrReconnect->stop();
    AppendLog(line, at);
    ShowState();
  });
}

void TfrmDallow::AMQP1AMQPReconnectFailed(const std::string& aReason) {
  HandOver([this, aReason, at = QTime::currentTime()] {
    AppendLog("#reconnect-failed: " + ShownLine(aReason), at);
    FReconnecting = false;
    if (tmrReconnect) tmrReconnect->stop();
    FWork.NoteReason("the connection was lost and not made again: " + aReason);
    if (FWork.Disconnected(NoAnswerText(FPeer, chkTLS->isChecked(), "tick TLS and use the SSL port")))
      Refuse("Start", FWork.LastReason());
    DropConnection();
  });
}

void TfrmDallow::AMQP1AMQPException(const std::exception& E) {
  // The message as it is, with what happened and where.
  const std::string text = ExceptionText(E, ErrorContext());
  DoLog(DallowLog::Exception(text));
  NoteReason(text);
}

void TfrmDallow::WSClientException(TzeqWSConnection*, const std::exception& E) {
  // The line names where the window was connecting to (read on the main
  // thread, where Start sets it).
  HandOver([this, message = std::string(E.what()), at = QTime::currentTime()] {
    AppendLog(DallowLog::ClientException(ConnectErrorText(message, FPeer, chkTLS->isChecked())), at);
  });
  NoteReason(E.what());
}

void TfrmDallow::AMQP1AMQPSessionOpen(TzeqAMQP1Session* aSession, TzeqAMQP1FrameBegin*) {
  // Copies only: the session may be gone by the time the main thread runs this.
  std::string name = aSession->ID();
  std::uint16_t channel = aSession->Channel();
  HandOver([this, name, channel] {
    Answered("session " + Q(name));
    Sessions().AddPair(name, std::to_string(channel));
    listSessions->addItem(Q(name));
    DoRefreshSenderLinks(name);
    DoRefreshReceiverLinks(name);
  });
  DoLog(DallowLog::SessionOpen(name, channel));
}

void TfrmDallow::AMQP1AMQPSessionClose(TzeqAMQP1Session* aSession, TzeqAMQP1FrameEnd* aEnd) {
  std::string name = aSession->ID();
  std::uint16_t channel = aSession->Channel();
  std::string condition = aEnd ? aEnd->Error().Condition() : std::string();
  DoLog(DallowLog::SessionClose(name, channel, condition));
  HandOver([this, name] {
    Answered("session " + Q(name));
    for (QListWidgetItem* item :
         listSessions->findItems(Q(name), Qt::MatchExactly | Qt::MatchCaseSensitive)) {
      delete item;
    }
    DoDeleteSenderLinks(name);
    DoDeleteReceiverLinks(name);
    DoRefreshSenderLinks(std::string());
    DoRefreshReceiverLinks(std::string());
  });
}

void TfrmDallow::AMQP1AMQPLinkOpen(TzeqAMQP1Session* aSession, TzeqAMQP1Link* aLink, TzeqAMQP1FrameAttach*) {
  std::string session = aSession->ID();
  std::string link = aLink->ID();
  TzeqAMQP1LinkMode mode = aLink->Mode();
  DoLog(DallowLog::LinkOpen(link));
  HandOver([this, session, link, mode] {
    Answered("link " + Q(link));
    if (mode == amqp1lnkReceiver) {
      ReceiverLinks().AddPair(session, link);
      DoRefreshReceiverLinks(session);
    } else if (mode == amqp1lnkSender) {
      SenderLinks().AddPair(session, link);
      DoRefreshSenderLinks(session);
    }
  });
}

void TfrmDallow::AMQP1AMQPLinkClose(TzeqAMQP1Session* aSession, TzeqAMQP1Link* aLink, TzeqAMQP1FrameDetach*) {
  std::string session = aSession->ID();
  std::string link = aLink->ID();
  TzeqAMQP1LinkMode mode = aLink->Mode();
  // A link the broker refused (it attached with no terminus, or detached
  // before any attach): the status line says so, with the broker's error.
  const bool refused = aLink->Refused();
  const std::string why = refused ? aLink->RefusalText() : std::string();
  DoLog(DallowLog::LinkClose(link));
  HandOver([this, session, link, mode, refused, why] {
    Answered("link " + Q(link));
    if (refused) {
      FLinkRefusal = "the link " + link + " was refused" + (why.empty() ? "" : ": " + why);
      // Get Message's own link: nothing is taken.
      const bool got = mode == amqp1lnkReceiver && FGetLinks.count(link) > 0;
      if (got) FLinkRefusal += "; nothing taken";
      Refuse(got                        ? "Get Message"
             : mode == amqp1lnkReceiver ? "New Receiver Link"
                                        : "New Sender Link",
             FLinkRefusal);
      ShowState();
    }
    if (mode == amqp1lnkReceiver) {
      if (DeletePair(ReceiverLinks(), session, link)) DoRefreshReceiverLinks(session);
    } else if (mode == amqp1lnkSender) {
      if (DeletePair(SenderLinks(), session, link)) DoRefreshSenderLinks(session);
    }
  });
}

void TfrmDallow::AMQP1AMQPMessage(TzeqAMQP1Session*, TzeqAMQP1ReceiverLink* aLink,
                                  TzeqAMQP1Message* aMessage) {
  DoLog(DallowLog::Message(MessageText(aMessage)));
  if (!aMessage) return;
  // Everything the table shows is copied here: the message is gone once the
  // handler returns.
  // The table shows one line per cell: the peer's texts escaped and cut.
  const std::string link = PeerText(aLink ? aLink->Name() : std::string());
  std::string id, subject;
  if (aMessage->HasProperties()) {
    id = PeerText(aMessage->Properties().MessageId());
    subject = PeerText(aMessage->Properties().Subject());
  }
  const std::string body = SafeText(MessageBodyLine(*aMessage), 200);
  // A large message's details are cut: the table keeps a thousand of them.
  std::string details = MessageDetailsText(*aMessage);
  if (details.size() > kMaxDetailsBytes)
    details = details.substr(0, kMaxDetailsBytes) + "\n... (cut: " + std::to_string(details.size()) +
              " bytes in all)";
  // The whole message, for Copy, Save and Re-publish.
  std::string json = MessageJSONText(*aMessage);
  HandOver([this, row = TfraReceived::TRow{QString(), Q(link), Q(id), Q(subject), Q(body), Q(details),
                                           std::move(json)}]() mutable { DoAddReceived(std::move(row)); });
}

void TfrmDallow::AMQP1AMQPMessageSent(TzeqAMQP1Session*, TzeqAMQP1SenderLink*,
                                      const std::string& aMessageId) {
  DoLog(DallowLog::MessageSent(aMessageId));
}

void TfrmDallow::AMQP1AMQPMessageSendFailed(TzeqAMQP1Session*, TzeqAMQP1SenderLink*,
                                            const std::string& aMessageId, const std::string& aReason) {
  DoLog(DallowLog::MessageFailed(aMessageId, aReason));
}

void TfrmDallow::AMQP1AMQPMessageSentAck(TzeqAMQP1Session*, TzeqAMQP1SenderLink*,
                                         const std::string& aMessageId,
                                         TzeqAMQP1FrameDeliveryStates aDeliveryState,
                                         TzeqAMQP1FrameDisposition* aDisposition) {
  const std::string line = DallowLog::MessageSentAck(aMessageId, aDeliveryState, aDisposition);
  if (!line.empty()) DoLog(line);
}
