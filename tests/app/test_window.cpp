// The real window, driven by clicks and key presses (Qt's offscreen platform)
// against RabbitMQ (plain, and behind TLS with a CA made for the test) and
// the Qpid Proton test broker (for the outcomes RabbitMQ never gives).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QClipboard>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSpinBox>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSet>
#include <QSettings>
#include <QShortcut>
#include <QStyle>
#include <QStyleOptionButton>
#include <QPushButton>
#include <QTabBar>
#include <QScreen>
#include <QScrollBar>
#include <QTabWidget>
#include <QTextBlock>
#include <QTimer>
#include <QTextCursor>
#include <QTableWidget>
#include <QTest>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../peers/zeqTestPeers.h"
#include "uDallow.h"
#include "uMainThread.h"
#include "wire.h"
#include "zeqAMQP1_MessageJSON.h"

namespace {

using zeq::testpeers::PeerDir;
using zeq::testpeers::PeerMissing;
using zeq::testpeers::PeerPort;

constexpr int kWaitMs = 20000;

std::string TlsFrontCA() {
  return PeerDir("app_tls") + "/ca.pem";
}

int FreePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(s);
  return ntohs(a.sin_port);
}

// A listener that never accepts nor answers: the kernel completes the TCP
// handshake, and then nothing comes, as from a hung broker or a TLS port
// behind a black hole.
class SilentListener {
 public:
  SilentListener() {
    FSocket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(FSocket, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(FSocket, 8);
    socklen_t n = sizeof a;
    ::getsockname(FSocket, reinterpret_cast<sockaddr*>(&a), &n);
    FPort = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(FSocket); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int Port() const { return FPort; }
  int Socket() const { return FSocket; }

 private:
  int FSocket = -1;
  int FPort = 0;
};

// A peer that takes one connection and runs a script of raw bytes on it, on
// a thread of its own.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::function<void(ScriptedPeer&)> aScript) : FListener() {
    FThread = std::thread([this, script = std::move(aScript)] {
      pollfd p{FListener.Socket(), POLLIN, 0};
      if (::poll(&p, 1, kAcceptWaitMs) <= 0) return;
      FSocket = ::accept(FListener.Socket(), nullptr, nullptr);
      if (FSocket >= 0) script(*this);
    });
  }
  ~ScriptedPeer() {
    FStop = true;
    FThread.join();
    if (FSocket >= 0) ::close(FSocket);
  }
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;
  int Port() const { return FListener.Port(); }
  // Exactly aCount bytes; false when the connection ends first (or after 5 s).
  bool Read(std::size_t aCount) {
    std::size_t got = 0;
    for (int waited = 0; got < aCount && !FStop && waited < 5000;) {
      pollfd p{FSocket, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) {
        waited += 50;
        continue;
      }
      char buf[65536];
      const ssize_t n = ::recv(FSocket, buf, std::min(sizeof buf, aCount - got), 0);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return got == aCount;
  }
  // One frame; false at the end of the connection.
  bool ReadFrame() {
    unsigned char head[8];
    std::size_t got = 0;
    for (int waited = 0; got < 8 && !FStop && waited < 5000;) {
      pollfd p{FSocket, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) {
        waited += 50;
        continue;
      }
      const ssize_t n = ::recv(FSocket, head + got, 8 - got, 0);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    if (got < 8) return false;
    const std::size_t size =
        (std::size_t{head[0]} << 24) | (std::size_t{head[1]} << 16) | (std::size_t{head[2]} << 8) | head[3];
    return size >= 8 && Read(size - 8);
  }
  void Send(const zeq::TBytes& aBytes) { ::send(FSocket, aBytes.data(), aBytes.size(), MSG_NOSIGNAL); }
  // Ends the connection from this side, as a broker does after a failed login.
  void Shutdown() { ::shutdown(FSocket, SHUT_RDWR); }
  void WaitForEnd() {
    while (ReadFrame()) {
    }
  }

 private:
  static constexpr int kAcceptWaitMs = 10000;
  SilentListener FListener;  // its socket, accepted here
  int FSocket = -1;
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

// A fresh name for queues and sessions, so that tests never share a queue.
std::string Unique(const std::string& aPrefix) {
  static std::atomic<int> counter{0};
  return aPrefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

// One window with the environment's defaults, and the gestures of a user.
class Window {
 public:
  explicit Window(const TDallowSettings& aSettings) : frm(aSettings) {
    frm.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&frm));
  }

  // The log's lines without the time each starts with.
  QStringList Lines() const {
    static const QRegularExpression time("^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d ");
    QStringList lines = frm.memoLog->toPlainText().split('\n');
    for (QString& l : lines) l.remove(time);
    return lines;
  }
  int CountLines(const std::function<bool(const QString&)>& aMatch) const {
    int n = 0;
    if (frm.memoLog->toPlainText().isEmpty()) return 0;
    for (const QString& l : Lines()) n += aMatch(l) ? 1 : 0;
    return n;
  }
  int CountPrefix(const QString& aPrefix) const {
    return CountLines([&](const QString& l) { return l.startsWith(aPrefix); });
  }
  // Waits until a line starting with aPrefix has been logged; returns it.
  QString WaitForLine(const QString& aPrefix, int aTimeoutMs = kWaitMs) {
    QString found;
    auto seen = [&] {
      for (const QString& l : Lines()) {
        if (l.startsWith(aPrefix)) {
          found = l;
          return true;
        }
      }
      return false;
    };
    if (!QTest::qWaitFor(seen, aTimeoutMs)) {
      ADD_FAILURE() << "no log line starting with \"" << aPrefix.toStdString() << "\"; the log:\n"
                    << frm.memoLog->toPlainText().toStdString();
    }
    return found;
  }
  bool WaitForExactLines(const QString& aLine, int aCount, int aTimeoutMs = kWaitMs) {
    bool ok = QTest::qWaitFor(
        [&] { return CountLines([&](const QString& l) { return l == aLine; }) >= aCount; }, aTimeoutMs);
    if (!ok) {
      ADD_FAILURE() << "fewer than " << aCount << " lines \"" << aLine.toStdString() << "\"; the log:\n"
                    << frm.memoLog->toPlainText().toStdString();
    }
    return ok;
  }

  // The error dialog the window shows for a failed handler, if any.
  QMessageBox* ErrorDialog() const {
    QMessageBox* box = frm.findChild<QMessageBox*>("dlgError");
    return box && box->isVisible() ? box : nullptr;
  }
  void ExpectNoError() const {
    if (QMessageBox* box = ErrorDialog()) ADD_FAILURE() << "error dialog: " << box->text().toStdString();
  }

  // A click on a disabled button is lost without a word; like a user, the
  // click waits until the button can be pressed (a Get Message button is
  // busy until its thread has handed back, a little after the message line).
  void Click(QAbstractButton* aButton, bool aMayFail = false) {
    if (!QTest::qWaitFor([&] { return aButton->isEnabled(); }, kWaitMs))
      ADD_FAILURE() << "button " << aButton->objectName().toStdString() << " stayed disabled";
    QTest::mouseClick(aButton, Qt::LeftButton);
    QCoreApplication::processEvents();
    if (!aMayFail) ExpectNoError();
  }
  // A click on the check box's indicator.
  void Toggle(QCheckBox* aBox) {
    QStyleOptionButton option;
    option.initFrom(aBox);
    QRect indicator = aBox->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, aBox);
    bool was = aBox->isChecked();
    QTest::mouseClick(aBox, Qt::LeftButton, {}, indicator.center());
    EXPECT_NE(aBox->isChecked(), was);
  }
  void Type(QLineEdit* aEdit, const QString& aText) {
    QTest::mouseClick(aEdit, Qt::LeftButton);
    QTest::keyClick(aEdit, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(aEdit, Qt::Key_Delete);
    QTest::keyClicks(aEdit, aText);
    EXPECT_EQ(aEdit->text(), aText);
  }
  void Choose(QComboBox* aCombo, int aIndex) {
    QTest::mouseClick(aCombo, Qt::LeftButton);
    QTest::keyClick(aCombo, Qt::Key_Escape);
    while (aCombo->currentIndex() < aIndex) QTest::keyClick(aCombo, Qt::Key_Down);
    while (aCombo->currentIndex() > aIndex) QTest::keyClick(aCombo, Qt::Key_Up);
    EXPECT_EQ(aCombo->currentIndex(), aIndex);
  }
  void ShowPage(QTabWidget* aTabs, int aIndex) {
    QTabBar* bar = aTabs->tabBar();
    QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(aIndex).center());
    EXPECT_EQ(aTabs->currentIndex(), aIndex);
  }
  QStringList Items(QListWidget* aList) const {
    QStringList out;
    for (int i = 0; i < aList->count(); ++i) out << aList->item(i)->text();
    return out;
  }
  void ClickItem(QListWidget* aList, const QString& aCaption) {
    QList<QListWidgetItem*> items = aList->findItems(aCaption, Qt::MatchExactly);
    ASSERT_FALSE(items.isEmpty()) << "no item " << aCaption.toStdString();
    QPoint at = aList->visualItemRect(items.first()).center();
    QTest::mouseClick(aList->viewport(), Qt::LeftButton, {}, at);
    ExpectNoError();
  }
  // Right-click on the list, then a click on aAction in the pop-up menu.
  void PopupCommand(QListWidget* aList, QAction* aAction) {
    QPoint at = aList->viewport()->rect().center();
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, aList->viewport()->mapToGlobal(at));
    QApplication::sendEvent(aList->viewport(), &event);
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_NE(menu, nullptr) << "no pop-up menu";
    QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(aAction).center());
    QCoreApplication::processEvents();
    ExpectNoError();
  }

  // A right-click on the item aCaption, as a mouse gives it (the press opens
  // the pop-up), then a click on aAction in the menu.
  void RightClickCommand(QListWidget* aList, const QString& aCaption, QAction* aAction) {
    QList<QListWidgetItem*> items = aList->findItems(aCaption, Qt::MatchExactly);
    ASSERT_FALSE(items.isEmpty()) << "no item " << aCaption.toStdString();
    const QPoint at = aList->visualItemRect(items.first()).center();
    QTest::mousePress(aList->viewport(), Qt::RightButton, {}, at);
    if (!qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
      // A platform that opens context menus on release.
      QContextMenuEvent event(QContextMenuEvent::Mouse, at, aList->viewport()->mapToGlobal(at));
      QApplication::sendEvent(aList->viewport(), &event);
    }
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_NE(menu, nullptr) << "no pop-up menu";
    QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(aAction).center());
    QCoreApplication::processEvents();
    ExpectNoError();
  }

  // Start against 127.0.0.1:aPort without TLS, as the user in the User edit.
  void StartPlain(int aPort, const QString& aUser = "guest", const QString& aPassword = "guest") {
    Type(frm.txtHost, "127.0.0.1");
    if (frm.chkTLS->isChecked()) Toggle(frm.chkTLS);
    Type(frm.txtDefaultPort, QString::number(aPort));
    Type(frm.txtUser, aUser);
    Type(frm.txtPassword, aPassword);
    Click(frm.btnStart);
    WaitForLine("#connect: ");
    EXPECT_FALSE(frm.pnlClientOptions->isEnabled());
  }
  void OpenSession(const QString& aName) {
    Type(frm.txtSession, aName);
    Click(frm.btnSessionOpen);
    WaitForLine("#session-open: " + aName + " [");
  }
  void NewSenderLink(const QString& aName, const QString& aAddress, int aMode = 2) {
    Type(frm.txtSenderLink, aName);
    Type(frm.txtSenderSource, aAddress);
    Choose(frm.cboLinkSendMode, aMode);
    int before = CountLines([&](const QString& l) { return l == "#link-open: " + aName; });
    Click(frm.btnNewSenderLink);
    WaitForExactLines("#link-open: " + aName, before + 1);
  }
  void NewReceiverLink(const QString& aName, const QString& aAddress, int aMode = 0) {
    Type(frm.txtReceiverLink, aName);
    Type(frm.txtReceiverTarget, aAddress);
    Choose(frm.cboLinkReadMode, aMode);
    int before = CountLines([&](const QString& l) { return l == "#link-open: " + aName; });
    Click(frm.btnNewReceiverLink);
    WaitForExactLines("#link-open: " + aName, before + 1);
  }
  // Sends aText on the link in the edits; returns the message id the log reports.
  QString Send(const QString& aText) {
    ShowPage(frm.pgcMessages, 0);
    Type(frm.txtSendMessage, aText);
    int before = CountPrefix("#message-sent: ");
    Click(frm.btnSendMessage);
    bool sent = QTest::qWaitFor([&] { return CountPrefix("#message-sent: ") > before; }, kWaitMs);
    EXPECT_TRUE(sent) << "no #message-sent line; the log:\n" << frm.memoLog->toPlainText().toStdString();
    QString id;
    int n = 0;
    for (const QString& l : Lines()) {
      if (l.startsWith("#message-sent: ") && n++ == before) id = l.mid(15);
    }
    return id;
  }

  TfrmDallow frm;
};

TDallowSettings RabbitSettings() {
  TDallowSettings s;
  s.Host = "localhost";
  s.User = "guest";
  s.Password = "guest";
  s.CAFile = TlsFrontCA();
  return s;
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rabbit = PeerPort("rabbitmq");
    if (rabbit == 0) GTEST_SKIP() << PeerMissing("rabbitmq");
  }
  int rabbit = 0;
};

// ---------------------------------------------------------------------------
// Connect and disconnect

TEST_F(WindowTest, StartWithDefaultsConnectsWithTLSVerifiedAndStopDisconnects) {
  int tls = PeerPort("app_tls");
  ASSERT_NE(tls, 0) << PeerMissing("app_tls");
  // The defaults come from the environment.
  ::setenv("AMQP1_HOST", "localhost", 1);
  ::setenv("AMQP1_USER", "guest", 1);
  ::setenv("AMQP1_PASSWORD", "guest", 1);
  ::setenv("AMQP1_CA_FILE", TlsFrontCA().c_str(), 1);
  Window w(TDallowSettings::FromEnvironment());
  TfrmDallow& f = w.frm;
  EXPECT_EQ(f.txtHost->text(), "localhost");
  EXPECT_EQ(f.txtUser->text(), "guest");
  EXPECT_EQ(f.txtPassword->echoMode(), QLineEdit::Password);
  EXPECT_TRUE(f.chkTLS->isChecked());
  EXPECT_TRUE(f.chkVerifyCertificate->isChecked());
  EXPECT_EQ(f.txtCAFile->text().toStdString(), TlsFrontCA());
  // The only change: the TLS port of this test's TLS front instead of 5671.
  w.Type(f.txtSSLPort, QString::number(tls));
  w.Click(f.btnStart);
  EXPECT_EQ(f.lblStatus->text(), "Connecting to localhost:" + QString::number(tls) + " over TLS...");
  ASSERT_TRUE(QTest::qWaitFor([&] { return f.WSClient().Active(); }, kWaitMs));
  EXPECT_TRUE(f.WSClient().TLS());
  EXPECT_TRUE(f.WSClient().TLSOptions().VerifyCertificate());
  w.WaitForLine("#sasl-authentication: ");
  w.WaitForLine("#connect: ");
  EXPECT_FALSE(f.pnlClientOptions->isEnabled());
  EXPECT_EQ(w.CountPrefix("#exception"), 0);

  w.Click(f.btnStop);
  w.WaitForLine("#disconnect");
  EXPECT_TRUE(f.pnlClientOptions->isEnabled());
  EXPECT_EQ(f.Sessions().Count(), 0);
}

TEST_F(WindowTest, FailedCertificateVerificationIsOneExceptionLineThatSaysWhy) {
  int tls = PeerPort("app_tls");
  ASSERT_NE(tls, 0) << PeerMissing("app_tls");
  TDallowSettings s = RabbitSettings();
  s.CAFile.clear();  // the system's roots do not know the test CA
  Window w(s);
  w.Type(w.frm.txtSSLPort, QString::number(tls));
  w.Click(w.frm.btnStart);
  QString line = w.WaitForLine("#exception:");
  EXPECT_TRUE(line.contains("certificate", Qt::CaseInsensitive)) << line.toStdString();
  EXPECT_TRUE(line.contains(QString("(localhost:%1) - the broker's certificate is not trusted").arg(tls)))
      << line.toStdString();
  EXPECT_EQ(w.CountPrefix("#exception:"), 1);
  EXPECT_EQ(w.CountPrefix("#connect"), 0);
  EXPECT_TRUE(w.frm.pnlClientOptions->isEnabled());
  EXPECT_FALSE(w.frm.WSClient().Active());
}

// ---------------------------------------------------------------------------
// Sessions, links, send and receive in every mode

struct Modes {
  int send;  // 0 Unsettled, 1 Settled, 2 Mixed
  int read;  // 0 Auto, 1 Manual
};

class WindowModesTest : public WindowTest, public ::testing::WithParamInterface<Modes> {};

std::string ModesName(const ::testing::TestParamInfo<Modes>& aInfo) {
  static const char* send[] = {"Unsettled", "Settled", "Mixed"};
  static const char* read[] = {"Auto", "Manual"};
  return std::string(send[aInfo.param.send]) + read[aInfo.param.read];
}

TEST_P(WindowModesTest, SendAndReceive) {
  const Modes m = GetParam();
  Window w(RabbitSettings());
  TfrmDallow& f = w.frm;
  w.StartPlain(rabbit);
  QString session = QString::fromStdString(Unique("session"));
  QString queue = QString::fromStdString("/queue/" + Unique("window"));
  w.OpenSession(session);
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.Items(f.listSessions) == QStringList{session}; }, kWaitMs));
  w.NewReceiverLink("rcv-link", queue, m.read);
  w.NewSenderLink("snd-link", queue, m.send);
  // The lists change on the main thread shortly after the log lines.
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return w.Items(f.listSenderLinks) == QStringList{"snd-link"}; }, kWaitMs));
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return w.Items(f.listReceiverLinks) == QStringList{"rcv-link"}; }, kWaitMs));
  EXPECT_EQ(f.SenderLinks().Strings(0), (session + "=snd-link").toStdString());
  EXPECT_EQ(f.ReceiverLinks().Strings(0), (session + "=rcv-link").toStdString());

  QString first = w.Send("hello from the window");
  QString second = w.Send("");  // an empty text is sent too
  ASSERT_FALSE(first.isEmpty());
  ASSERT_FALSE(second.isEmpty());
  // Only Unsettled waits for the broker's outcome: Mixed sends without
  // options, which is pre-settled.
  if (m.send == 0) {
    w.WaitForLine("#msg-accepted: " + first);
    w.WaitForLine("#msg-accepted: " + second);
  }

  if (m.read == 1) {
    // Manual: nothing arrives until Get Message asks for one message at a time.
    w.ShowPage(f.pgcMessages, 1);
    w.Click(f.btnGetMessage);
    w.WaitForExactLines("hello from the window", 1);
    w.Click(f.btnGetMessage);
  }
  w.WaitForExactLines("hello from the window", 1);
  // The empty message shows as an empty line after the first one.
  bool empty = QTest::qWaitFor(
      [&] {
        QStringList lines = w.Lines();
        int at = lines.indexOf("hello from the window");
        return at >= 0 && lines.mid(at + 1).contains(QString());
      },
      kWaitMs);
  EXPECT_TRUE(empty) << f.memoLog->toPlainText().toStdString();
  EXPECT_EQ(w.CountPrefix("#exception"), 0);
}

INSTANTIATE_TEST_SUITE_P(EveryMode, WindowModesTest,
                         ::testing::Values(Modes{0, 0}, Modes{1, 0}, Modes{2, 0}, Modes{0, 1}, Modes{1, 1},
                                           Modes{2, 1}),
                         ModesName);

// The WebSocket choice: the rhea test broker's WebSocket server at a path,
// a message sent and received through it, and Stop closing it cleanly.
TEST_F(WindowTest, WebSocketConnectionSendsAndReceives) {
  const std::string wsPort = [] {
    std::ifstream in(PeerDir("rhea_broker") + "/ws/port");
    std::string port;
    in >> port;
    return port;
  }();
  ASSERT_FALSE(wsPort.empty()) << PeerMissing("rhea_broker");
  Window w(RabbitSettings());
  TfrmDallow& f = w.frm;
  if (!f.chkWebSocket->isChecked()) w.Toggle(f.chkWebSocket);
  w.Type(f.txtWSPath, "/amqp");
  w.StartPlain(std::stoi(wsPort));
  EXPECT_EQ(f.WSClient().Connection()->Transport(), zeq::trpRFC6455);
  EXPECT_EQ(f.WSClient().Options().Parameters(), "/amqp");
  const QString queue = QString::fromStdString(Unique("window-ws"));
  w.OpenSession("ws");
  w.NewReceiverLink("rcv-ws", queue, 0);
  w.NewSenderLink("snd-ws", queue, 0);
  const QString id = w.Send("over a WebSocket");
  w.WaitForLine("#msg-accepted: " + id);
  w.WaitForExactLines("over a WebSocket", 1);
  w.Click(f.btnStop);
  w.WaitForLine("#disconnect");
  EXPECT_EQ(w.CountPrefix("#exception"), 0) << f.memoLog->toPlainText().toStdString();
}

// Every outcome a broker can report: the Proton test broker rejects, releases
// or modifies what is sent to "reject/...", "release/..." and "modify/...".
// It offers SASL ANONYMOUS only: an empty User edit logs in anonymously.
TEST_F(WindowTest, OutcomeLines) {
  int proton = PeerPort("proton_broker");
  ASSERT_NE(proton, 0) << PeerMissing("proton_broker");
  TDallowSettings s;
  s.AnonymousLogin = "anonymous";
  Window w(s);
  w.StartPlain(proton, "", "");
  EXPECT_EQ(w.frm.AMQP1().AMQPOptions().Authentication().AuthType(), zeq::amqp1authSASLAnonymous);
  EXPECT_EQ(w.frm.AMQP1().AMQPOptions().Authentication().Username(), "anonymous");
  w.OpenSession("outcomes");
  struct Row {
    const char* address;
    const char* line;
  };
  const Row rows[] = {{"accept/q", "#msg-accepted: "},
                      {"reject/q", "#msg-rejected: "},
                      {"release/q", "#msg-released: "},
                      {"modify/q", "#msg-modified: "}};
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.address);
    w.NewSenderLink(QString("snd-%1").arg(n++), r.address, 0);
    QString id = w.Send("outcome");
    w.WaitForLine(QString(r.line) + id);
  }
}

// Whole messages: the publish tab's body, properties and application
// properties go out; each received message gets a row, and choosing it shows
// all its sections in the details pane. A file is sent as a data section.
TEST_F(WindowTest, ReceivedMessagesShowTheirSectionsInTheDetails) {
  Window w(RabbitSettings());
  TfrmDallow& f = w.frm;
  w.StartPlain(rabbit);
  const QString queue = QString::fromStdString("/queue/" + Unique("details"));
  w.OpenSession("details");
  w.NewReceiverLink("rcv-link", queue);
  w.NewSenderLink("snd-link", queue, 0);
  w.ShowPage(f.pgcMessages, 0);
  QTest::mouseClick(f.memoSendBody->viewport(), Qt::LeftButton);
  QTest::keyClicks(f.memoSendBody, "first line");
  QTest::keyClick(f.memoSendBody, Qt::Key_Return);
  QTest::keyClicks(f.memoSendBody, "second line");
  w.Type(f.txtMessageId, "m-1");
  w.Type(f.txtSubject, "the subject");
  w.Type(f.txtTTL, "60000");
  f.tblAppProperties->setItem(0, 0, new QTableWidgetItem("k"));
  f.tblAppProperties->setItem(0, 1, new QTableWidgetItem("7"));
  f.tblAppProperties->setItem(1, 0, new QTableWidgetItem("flag"));
  f.tblAppProperties->setItem(1, 1, new QTableWidgetItem("true"));
  const QString id = w.Send("ignored: the multi-line body goes out");
  w.WaitForLine("#msg-accepted: " + id);
  ASSERT_TRUE(QTest::qWaitFor([&] { return f.tblMessages->rowCount() == 1; }, kWaitMs));
  EXPECT_EQ(f.tblMessages->item(0, 1)->text(), "rcv-link");
  EXPECT_EQ(f.tblMessages->item(0, 2)->text(), "m-1");
  EXPECT_EQ(f.tblMessages->item(0, 3)->text(), "the subject");
  EXPECT_EQ(f.tblMessages->item(0, 4)->text(), "first line\\nsecond line");

  w.ShowPage(f.pgcMessages, 2);
  QTest::mouseClick(f.tblMessages->viewport(), Qt::LeftButton, {},
                    f.tblMessages->visualItemRect(f.tblMessages->item(0, 2)).center());
  const QString details = f.memoMessageDetails->toPlainText();
  for (const char* part : {"\"message_id\": \"m-1\"", "\"subject\": \"the subject\"", "\"k\": 7",
                           "\"flag\": true", "\"ttl\": 60000", "\"value\": \"first line\\nsecond line\""})
    EXPECT_TRUE(details.contains(part)) << part << " in\n" << details.toStdString();
  EXPECT_TRUE(details.endsWith("Body as text:\nfirst line\nsecond line")) << details.toStdString();

  // A body from a file: its bytes as a data section, shown as hexadecimal.
  const QString file = QString(ZEQ_BINARY_DIR) + "/window_body_" + QString::number(getpid());
  std::ofstream(file.toStdString(), std::ios::binary) << std::string("\x00\xff\x01", 3);
  w.ShowPage(f.pgcMessages, 0);
  w.Type(f.txtSendFile, file);
  w.Send("");
  ASSERT_TRUE(QTest::qWaitFor([&] { return f.tblMessages->rowCount() == 2; }, kWaitMs));
  EXPECT_EQ(f.tblMessages->item(1, 4)->text(), "0x00ff01");
  f.tblMessages->selectRow(1);
  EXPECT_TRUE(f.memoMessageDetails->toPlainText().contains("\"data\": ["))
      << f.memoMessageDetails->toPlainText().toStdString();
  EXPECT_TRUE(f.memoMessageDetails->toPlainText().endsWith("Body as text:\n00 ff 01"));
  // A large body: its details are cut, the table keeps a bounded amount.
  std::ofstream(file.toStdString(), std::ios::binary | std::ios::trunc) << std::string(400 * 1024, 'x');
  w.Send("");
  ASSERT_TRUE(QTest::qWaitFor([&] { return f.tblMessages->rowCount() == 3; }, kWaitMs));
  f.tblMessages->selectRow(2);
  const QString cut = f.memoMessageDetails->toPlainText();
  EXPECT_LT(cut.size(), 300 * 1024);
  EXPECT_TRUE(cut.endsWith(" bytes in all)")) << cut.right(100).toStdString();
  QFile::remove(file);

  // A bad TTL names its field and sends nothing.
  w.Type(f.txtSendFile, "");
  w.Type(f.txtTTL, "56x1");
  const int sent = w.CountPrefix("#message-sent: ");
  w.Click(f.btnSendMessage, true);
  QMessageBox* box = w.ErrorDialog();
  ASSERT_NE(box, nullptr);
  EXPECT_TRUE(box->text().startsWith("TTL: '56x1'")) << box->text().toStdString();
  box->close();
  QTest::qWait(200);
  EXPECT_EQ(w.CountPrefix("#message-sent: "), sent);
}

// Profiles: the options saved under a name come back when it is chosen; no
// password is ever written.
TEST(WindowProfiles, SaveChooseAndDeleteWithoutPasswords) {
  Window w{TDallowSettings()};
  TfrmDallow& f = w.frm;
  w.Type(f.txtHost, "broker.example");
  w.Type(f.txtSSLPort, "5999");
  w.Type(f.txtUser, "alice");
  w.Type(f.txtPassword, "secret-pw");
  w.Type(f.txtProxyPassword, "proxy-pw");
  if (!f.chkProxy->isChecked()) w.Toggle(f.chkProxy);
  if (!f.chkWebSocket->isChecked()) w.Toggle(f.chkWebSocket);
  w.Type(f.txtWSPath, "/amqp/ws");
  f.cboProfile->setCurrentText("work");
  w.Click(f.btnSaveProfile);
  EXPECT_TRUE(f.ProfileNames().contains("work"));
  EXPECT_EQ(f.cboProfile->findText("work"), 0);

  w.Type(f.txtHost, "elsewhere");
  w.Type(f.txtSSLPort, "1");
  w.Type(f.txtUser, "bob");
  w.Toggle(f.chkProxy);
  w.Toggle(f.chkWebSocket);
  w.Type(f.txtWSPath, "/other");
  QTest::mouseClick(f.cboProfile, Qt::LeftButton);
  QTest::keyClick(f.cboProfile, Qt::Key_Escape);
  f.cboProfile->setCurrentIndex(0);
  emit f.cboProfile->textActivated("work");
  EXPECT_EQ(f.txtHost->text(), "broker.example");
  EXPECT_EQ(f.txtSSLPort->text(), "5999");
  EXPECT_EQ(f.txtUser->text(), "alice");
  EXPECT_TRUE(f.chkProxy->isChecked());
  EXPECT_TRUE(f.chkWebSocket->isChecked());
  EXPECT_EQ(f.txtWSPath->text(), "/amqp/ws");
  EXPECT_EQ(f.txtPassword->text(), "");  // typed again for each connection

  QSettings store(QSettings::IniFormat, QSettings::UserScope, "amqp1-client", "profiles");
  QFile file(store.fileName());
  ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << store.fileName().toStdString();
  const QByteArray saved = file.readAll();
  EXPECT_TRUE(saved.contains("broker.example"));
  EXPECT_FALSE(saved.contains("secret-pw"));
  EXPECT_FALSE(saved.contains("proxy-pw"));

  // Saving without a name says so; Delete removes the profile.
  f.cboProfile->setCurrentText("");
  w.Click(f.btnSaveProfile, true);
  QMessageBox* box = w.ErrorDialog();
  ASSERT_NE(box, nullptr);
  EXPECT_TRUE(box->text().startsWith("Profile: a name is needed")) << box->text().toStdString();
  box->close();
  f.cboProfile->setCurrentText("work");
  w.Click(f.btnDeleteProfile);
  EXPECT_FALSE(f.ProfileNames().contains("work"));
  EXPECT_FALSE(f.LoadProfile("work"));
}

// Saving a profile under the name it was saved with keeps the form as it
// stands (the passwords among it) and stores the edits, by the button and by
// Enter in the name alike.
TEST(WindowProfiles, SavingUnderItsOwnNameKeepsTheForm) {
  Window w{TDallowSettings()};
  TfrmDallow& f = w.frm;
  const struct {
    const char* Name;
    std::function<void()> Save;
  } rows[] = {
      {"the Save button", [&] { w.Click(f.btnSaveProfile); }},
      {"Enter in the name",
       [&] {
         w.Type(f.cboProfile->lineEdit(), "mine");
         QWidget* focus = QApplication::focusWidget();
         QTest::keyClick(focus ? focus : f.cboProfile, Qt::Key_Return);
         QCoreApplication::processEvents();
         w.ExpectNoError();
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    w.Type(f.txtHost, "first.example");
    w.Type(f.txtPassword, "pw-1");
    f.cboProfile->setCurrentText("mine");
    w.Click(f.btnSaveProfile);
    ASSERT_TRUE(f.ProfileNames().contains("mine"));

    w.Type(f.txtHost, "second.example");
    w.Type(f.txtUser, "carol");
    w.Type(f.txtPassword, "pw-2");
    w.Type(f.txtProxyPassword, "proxy-2");
    row.Save();
    EXPECT_EQ(f.txtHost->text(), "second.example");
    EXPECT_EQ(f.txtUser->text(), "carol");
    EXPECT_EQ(f.txtPassword->text(), "pw-2");
    EXPECT_EQ(f.txtProxyPassword->text(), "proxy-2");
    EXPECT_EQ(f.cboProfile->currentText(), "mine");
    QSettings store(QSettings::IniFormat, QSettings::UserScope, "amqp1-client", "profiles");
    EXPECT_EQ(store.value("profiles/mine/txtHost").toString(), "second.example");
    EXPECT_EQ(store.value("profiles/mine/txtUser").toString(), "carol");
    QFile file(store.fileName());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray saved = file.readAll();
    EXPECT_FALSE(saved.contains("pw-2"));
    EXPECT_FALSE(saved.contains("proxy-2"));
    f.DeleteProfile("mine");
  }
}

// ---------------------------------------------------------------------------
// Closing from the pop-up menus, and the edge cases of the bookkeeping

TEST_F(WindowTest, CloseLinksAndSessionFromThePopupMenus) {
  Window w(RabbitSettings());
  TfrmDallow& f = w.frm;
  w.StartPlain(rabbit);
  QString queue = QString::fromStdString("/queue/" + Unique("close"));
  w.OpenSession("s1");
  // Link names are unique within a session, whatever the role.
  w.NewSenderLink("x", queue);
  w.NewReceiverLink("r", queue);
  w.NewSenderLink("y", queue);
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.Items(f.listSenderLinks) == QStringList{"x", "y"}; }, kWaitMs));
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.Items(f.listReceiverLinks) == QStringList{"r"}; }, kWaitMs));

  // Clicking a list item fills the edit the menus use.
  w.ClickItem(f.listSenderLinks, "x");
  EXPECT_EQ(f.txtSenderLink->text(), "x");
  w.PopupCommand(f.listSenderLinks, f.CloseSenderLink1);
  w.WaitForLine("#link-close: x");
  EXPECT_TRUE(QTest::qWaitFor([&] { return w.Items(f.listSenderLinks) == QStringList{"y"}; }, kWaitMs));
  EXPECT_EQ(w.Items(f.listReceiverLinks), QStringList{"r"});
  EXPECT_EQ(f.ReceiverLinks().Count(), 1);

  // A click on empty space clears the edit.
  QTest::mouseClick(f.listReceiverLinks->viewport(), Qt::LeftButton, {},
                    f.listReceiverLinks->viewport()->rect().bottomRight() - QPoint(3, 3));
  EXPECT_EQ(f.txtReceiverLink->text(), "");
  w.ClickItem(f.listReceiverLinks, "r");
  EXPECT_EQ(f.txtReceiverLink->text(), "r");

  // Closing the session takes its links off both lists; its Sessions entry stays.
  w.ClickItem(f.listSessions, "s1");
  EXPECT_EQ(f.txtSession->text(), "s1");
  w.PopupCommand(f.listSessions, f.SessionClose1);
  w.WaitForLine("#session-close: s1 [");
  EXPECT_TRUE(QTest::qWaitFor([&] { return f.listSessions->count() == 0; }, kWaitMs));
  EXPECT_EQ(f.listSenderLinks->count(), 0);
  EXPECT_EQ(f.listReceiverLinks->count(), 0);
  EXPECT_EQ(f.SenderLinks().Count(), 0);
  EXPECT_EQ(f.ReceiverLinks().Count(), 0);
  EXPECT_EQ(f.Sessions().Count(), 1);
  EXPECT_EQ(f.Sessions().Names(0), "s1");
}

// A right-click acts on the item under the mouse, whichever item was chosen
// before: it chooses that item first, as a left click does.
TEST_F(WindowTest, RightClickActsOnTheItemUnderTheMouse) {
  Window w(RabbitSettings());
  TfrmDallow& f = w.frm;
  w.StartPlain(rabbit);
  const QString queue = QString::fromStdString("/queue/" + Unique("right"));
  w.OpenSession("s-a");
  w.OpenSession("s-b");  // the links below are s-b's
  w.NewSenderLink("snd-a", queue);
  w.NewSenderLink("snd-b", queue);
  w.NewReceiverLink("rcv-a", queue);
  w.NewReceiverLink("rcv-b", queue);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return f.listReceiverLinks->count() == 2 && f.listSenderLinks->count() == 2; }, kWaitMs));
  const struct {
    QListWidget* List;
    QAction* Command;
    QLineEdit* Edit;
    const char* Chosen;  // left-clicked first
    const char* Target;  // then right-clicked
    const char* Line;    // what the command logs for the target
  } rows[] = {
      {f.listReceiverLinks, f.CloseReceiverLink1, f.txtReceiverLink, "rcv-b", "rcv-a", "#link-close: rcv-a"},
      {f.listSenderLinks, f.CloseSenderLink1, f.txtSenderLink, "snd-b", "snd-a", "#link-close: snd-a"},
      {f.listSessions, f.SessionClose1, f.txtSession, "s-b", "s-a", "#session-close: s-a ["},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Target);
    w.ClickItem(row.List, row.Chosen);
    ASSERT_EQ(row.Edit->text(), row.Chosen);
    w.RightClickCommand(row.List, row.Target, row.Command);
    EXPECT_EQ(row.Edit->text(), row.Target);
    w.WaitForLine(row.Line);
    EXPECT_TRUE(QTest::qWaitFor([&] { return w.Items(row.List) == QStringList{row.Chosen}; }, kWaitMs))
        << w.Items(row.List).join(',').toStdString();
  }
  EXPECT_EQ(w.CountPrefix("#link-close: "), 2);
  EXPECT_EQ(w.CountPrefix("#session-close: "), 1);
}

enum EdgeCase {
  ecNonNumericPort,
  ecClosedPort,
  ecSessionListedTwice,
  ecSendWithoutLinkName,
  ecLinkNeverListed
};

class WindowEdgeTest : public WindowTest, public ::testing::WithParamInterface<EdgeCase> {};

std::string EdgeCaseName(const ::testing::TestParamInfo<EdgeCase>& aInfo) {
  static const char* names[] = {"NonNumericPort", "ClosedPort", "SessionListedTwice", "SendWithoutLinkName",
                                "LinkNeverListed"};
  return names[aInfo.param];
}

TEST_P(WindowEdgeTest, Behaves) {
  Window w(RabbitSettings());
  TfrmDallow& f = w.frm;
  switch (GetParam()) {
    case ecNonNumericPort: {
      // The standard integer-conversion error, no connect, the options stay enabled.
      w.Type(f.txtSSLPort, "56x1");
      w.Click(f.btnStart, true);
      QMessageBox* box = w.ErrorDialog();
      ASSERT_NE(box, nullptr);
      EXPECT_EQ(box->text(), "SSL port: '56x1' is not a valid integer value.");
      w.Click(box->button(QMessageBox::Ok), true);
      EXPECT_EQ(w.ErrorDialog(), nullptr);
      EXPECT_FALSE(f.WSClient().Active());
      EXPECT_TRUE(f.pnlClientOptions->isEnabled());
      EXPECT_EQ(f.memoLog->toPlainText(), "");
      break;
    }
    case ecClosedPort: {
      if (f.chkTLS->isChecked()) w.Toggle(f.chkTLS);
      w.Type(f.txtHost, "127.0.0.1");
      w.Type(f.txtDefaultPort, QString::number(FreePort()));
      w.Click(f.btnStart);
      w.WaitForLine("#exception:");
      QCoreApplication::processEvents();
      EXPECT_EQ(w.CountPrefix("#exception:"), 1);
      EXPECT_EQ(w.CountPrefix("#exception: "), 0);  // the transport's line has no blank
      // It names where the window was connecting to.
      EXPECT_TRUE(
          w.WaitForLine("#exception:").endsWith(QString("(127.0.0.1:%1)").arg(f.txtDefaultPort->text())))
          << w.WaitForLine("#exception:").toStdString();
      EXPECT_TRUE(f.pnlClientOptions->isEnabled());
      break;
    }
    case ecSessionListedTwice: {
      // Each session-open adds an entry, also for a name listed before.
      w.StartPlain(rabbit);
      w.OpenSession("twice");
      w.ClickItem(f.listSessions, "twice");
      w.PopupCommand(f.listSessions, f.SessionClose1);
      w.WaitForLine("#session-close: twice [");
      EXPECT_TRUE(QTest::qWaitFor([&] { return f.listSessions->count() == 0; }, kWaitMs));
      int opened = w.CountPrefix("#session-open: twice [");
      w.Click(f.btnSessionOpen);
      EXPECT_TRUE(QTest::qWaitFor([&] { return w.CountPrefix("#session-open: twice [") > opened; }, kWaitMs));
      EXPECT_TRUE(QTest::qWaitFor([&] { return f.listSessions->count() == 1; }, kWaitMs));
      ASSERT_EQ(f.Sessions().Count(), 2);
      EXPECT_EQ(f.Sessions().Names(0), "twice");
      EXPECT_EQ(f.Sessions().Names(1), "twice");
      break;
    }
    case ecSendWithoutLinkName: {
      w.StartPlain(rabbit);
      w.OpenSession("quiet");
      w.NewSenderLink("snd", QString::fromStdString("/queue/" + Unique("quiet")));
      w.Type(f.txtSenderLink, "");
      w.Type(f.txtSendMessage, "never sent");
      w.Click(f.btnSendMessage);
      // A send that does happen afterwards is the first one logged.
      w.Type(f.txtSenderLink, "snd");
      QString id = w.Send("sent");
      EXPECT_FALSE(id.isEmpty());
      EXPECT_EQ(w.CountPrefix("#message-sent: "), 1);
      break;
    }
    case ecLinkNeverListed: {
      // A link-close for a link the window never listed changes nothing:
      // close a link by name that belongs to another session's bookkeeping.
      w.StartPlain(rabbit);
      QString queue = QString::fromStdString("/queue/" + Unique("never"));
      w.OpenSession("a");
      w.NewSenderLink("l", queue);
      w.OpenSession("b");
      w.NewSenderLink("m", queue);
      // Forget session a's link, as if its open had never been seen, then close it.
      ASSERT_TRUE(DeletePair(f.SenderLinks(), "a", "l"));
      w.Type(f.txtSession, "a");
      w.Type(f.txtSenderLink, "l");
      w.PopupCommand(f.listSenderLinks, f.CloseSenderLink1);
      w.WaitForLine("#link-close: l");
      QCoreApplication::processEvents();
      ASSERT_EQ(f.SenderLinks().Count(), 1);
      EXPECT_EQ(f.SenderLinks().Strings(0), "b=m");
      EXPECT_EQ(w.Items(f.listSenderLinks), QStringList{"m"});  // the view of session b, unchanged
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EdgeCases, WindowEdgeTest,
                         ::testing::Values(ecNonNumericPort, ecClosedPort, ecSessionListedTwice,
                                           ecSendWithoutLinkName, ecLinkNeverListed),
                         EdgeCaseName);

// ---------------------------------------------------------------------------
// A broker that goes away

// A relay of our own from aPort to aTarget (socat); true once it listens.
bool StartRelay(QProcess& aRelay, int aPort, int aTarget) {
  aRelay.start("socat", {QString("TCP-LISTEN:%1,bind=127.0.0.1,reuseaddr").arg(aPort),
                         QString("TCP:127.0.0.1:%1").arg(aTarget)});
  if (!aRelay.waitForStarted(5000)) return false;
  return QTest::qWaitFor(
      [&] {
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(aPort));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Binding fails while socat listens there.
        int one = 1;
        ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        bool taken = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
        ::close(s);
        return taken;
      },
      5000);
}

TEST_F(WindowTest, BrokerThatGoesAway) {
  // A relay of our own between the window and RabbitMQ, killed mid-session.
  int port = FreePort();
  QProcess relay;
  ASSERT_TRUE(StartRelay(relay, port, rabbit)) << "socat is not installed, or does not listen";

  Window w(RabbitSettings());
  TfrmDallow& f = w.frm;
  w.StartPlain(port);
  QString queue = QString::fromStdString("/queue/" + Unique("away"));
  w.OpenSession("doomed");
  w.NewSenderLink("snd", queue);
  w.NewReceiverLink("rcv", queue);
  relay.kill();
  relay.waitForFinished(5000);
  w.WaitForLine("#disconnect");
  EXPECT_EQ(f.Sessions().Count(), 0);
  EXPECT_EQ(f.SenderLinks().Count(), 0);
  EXPECT_EQ(f.ReceiverLinks().Count(), 0);
  EXPECT_EQ(f.listSessions->count(), 0);
  EXPECT_EQ(f.listSenderLinks->count(), 0);
  EXPECT_EQ(f.listReceiverLinks->count(), 0);
  // The options are the user's again at once, Start is enabled, and the
  // status line says why the connection went.
  EXPECT_TRUE(QTest::qWaitFor([&] { return f.pnlClientOptions->isEnabled(); }, kWaitMs));
  EXPECT_TRUE(f.btnStart->isEnabled());
  EXPECT_FALSE(f.btnStop->isEnabled());
  EXPECT_TRUE(f.lblStatus->text().startsWith("Disconnected; last disconnect: "))
      << f.lblStatus->text().toStdString();
}

// With Reconnect ticked, a broker that goes away and comes back: the status
// line names the broker it tries again, the session and the links come back
// into their lists, the log says what was made again, and messages flow.
TEST_F(WindowTest, ReconnectsByItselfWhenTheBrokerComesBack) {
  int port = FreePort();
  QProcess relay;
  ASSERT_TRUE(StartRelay(relay, port, rabbit)) << "socat is not installed, or does not listen";
  Window w(RabbitSettings());
  TfrmDallow& f = w.frm;
  f.chkReconnect->setChecked(true);
  w.StartPlain(port);
  const QString queue = QString::fromStdString("/queue/" + Unique("again"));
  w.OpenSession("s");
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.Items(f.listSessions) == QStringList{"s"}; }, kWaitMs));
  w.NewSenderLink("snd", queue, 0);
  w.NewReceiverLink("rcv", queue);
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.Items(f.listReceiverLinks) == QStringList{"rcv"}; }, kWaitMs));
  relay.kill();  // the broker goes away (its connections with it)
  relay.waitForFinished(5000);
  const QString lost = "Connection to 127.0.0.1:" + QString::number(port) +
                       " lost; reconnecting to 127.0.0.1:" + QString::number(port);
  ASSERT_TRUE(QTest::qWaitFor([&] { return f.lblStatus->toolTip().startsWith(lost); }, kWaitMs))
      << f.lblStatus->toolTip().toStdString();
  w.WaitForLine("#reconnecting: attempt 2");  // the first attempt found nobody
  EXPECT_TRUE(f.btnStop->isEnabled());
  EXPECT_FALSE(f.pnlClientOptions->isEnabled());
  QProcess back;
  ASSERT_TRUE(StartRelay(back, port, rabbit));
  const QString line = w.WaitForLine("#reconnected: 127.0.0.1:" + QString::number(port), 30000);
  EXPECT_TRUE(line.contains("sessions again: s")) << line.toStdString();
  EXPECT_TRUE(line.contains("snd") && line.contains("rcv")) << line.toStdString();
  // The lists fill from the open events, which may come just after the line.
  EXPECT_TRUE(QTest::qWaitFor([&] { return w.Items(f.listSessions) == QStringList{"s"}; }, kWaitMs));
  EXPECT_TRUE(QTest::qWaitFor([&] { return w.Items(f.listSenderLinks) == QStringList{"snd"}; }, kWaitMs));
  EXPECT_TRUE(QTest::qWaitFor([&] { return w.Items(f.listReceiverLinks) == QStringList{"rcv"}; }, kWaitMs));
  EXPECT_TRUE(f.lblStatus->toolTip().startsWith("Connected to ")) << f.lblStatus->toolTip().toStdString();
  const QString id = w.Send("after the reconnect");
  w.WaitForLine("#msg-accepted: " + id);
  w.WaitForExactLines("after the reconnect", 1);
  w.Click(f.btnStop);
  EXPECT_TRUE(QTest::qWaitFor([&] { return f.btnStart->isEnabled(); }, kWaitMs));
}

// The status line follows the connection; actions that cannot be done say
// why; Enter sends, Ctrl+L clears, the log keeps a bounded number of lines
// and can be saved.
// Start, Stop and Get Message never wait on the main thread: a connect to a
// broker that does not answer shows "Connecting", refuses what needs a
// connection, and a Stop ends it at once, in the TCP connect's AMQP
// handshake and in a TLS handshake alike.
TEST_F(WindowTest, ConnectingToASilentPeerNeitherFreezesNorOutlivesStop) {
  SilentListener silent;
  Window w(RabbitSettings());
  TfrmDallow& f = w.frm;
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain TCP");
    w.Type(f.txtHost, "127.0.0.1");
    if (f.chkTLS->isChecked() != tls) w.Toggle(f.chkTLS);
    w.Type(tls ? f.txtSSLPort : f.txtDefaultPort, QString::number(silent.Port()));
    QElapsedTimer clock;
    clock.start();
    w.Click(f.btnStart);
    EXPECT_LT(clock.elapsed(), 1000) << "Start waited for the connect";
    const QString peer = "127.0.0.1:" + QString::number(silent.Port());
    EXPECT_EQ(f.lblStatus->text(), "Connecting to " + peer + (tls ? " over TLS..." : " over plain TCP..."));
    EXPECT_FALSE(f.btnStart->isEnabled());
    EXPECT_TRUE(f.btnStop->isEnabled());
    EXPECT_FALSE(f.pnlClientOptions->isEnabled());
    QTest::qWait(300);  // the connect is under way: TCP is up, the peer says nothing
    w.Type(f.txtSession, "early");
    w.Click(f.btnSessionOpen);
    w.WaitForLine("#error: Open Session: still connecting to " + peer);

    clock.restart();
    w.Click(f.btnStop);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !f.WSClient().Connecting() && !f.WSClient().Active(); }, 100))
        << "the connect outlived Stop by " << clock.elapsed() << " ms";
    EXPECT_EQ(f.lblStatus->text(), "Disconnected");
    EXPECT_TRUE(f.btnStart->isEnabled());
    EXPECT_TRUE(f.pnlClientOptions->isEnabled());
    QTest::qWait(100);  // what the stopped connect reports is no reason to show
    EXPECT_EQ(f.lblStatus->text(), "Disconnected");
  }
}

// A peer that takes the connection and never sends a protocol header: the
// window gives up within its connect time-out and says so, in the log and
// in the status line (not two minutes later, in words of the state machine).
TEST(WindowSilentPeer, NoProtocolHeaderEndsWithinTheConnectTimeOut) {
  SilentListener silent;
  Window w(TDallowSettings{});
  TfrmDallow& f = w.frm;
  f.WSClient().SetConnectTimeout(800);
  w.Type(f.txtHost, "127.0.0.1");
  if (f.chkTLS->isChecked()) w.Toggle(f.chkTLS);
  w.Type(f.txtDefaultPort, QString::number(silent.Port()));
  QElapsedTimer clock;
  clock.start();
  w.Click(f.btnStart);
  const QString why =
      "no protocol header came from 127.0.0.1:" + QString::number(silent.Port()) + " within 800 ms";
  EXPECT_TRUE(w.WaitForLine("#error: Start: " + why).startsWith("#error: Start: " + why));
  EXPECT_LT(clock.elapsed(), 3000);
  EXPECT_TRUE(QTest::qWaitFor([&] { return f.btnStart->isEnabled(); }, kWaitMs));
  EXPECT_TRUE(f.lblStatus->text().startsWith("Disconnected; last disconnect: " + why))
      << f.lblStatus->text().toStdString();
  EXPECT_TRUE(f.pnlClientOptions->isEnabled());
  EXPECT_FALSE(f.WSClient().Active());
}

// A scripted broker's side of the start: SASL ANONYMOUS accepted, headers
// exchanged, the open sent and the client's open read; false at the end.
bool PeerHandshake(ScriptedPeer& p) {
  using namespace zeq::testcommon;
  if (!p.Read(8)) return false;
  p.Send(Cat({kSASLHeader, Frame(1, 0, Described(0x40, List8({SymArray8({"ANONYMOUS"})})))}));
  if (!p.ReadFrame()) return false;
  p.Send(Frame(1, 0, Described(0x44, List8({UByte(0)}))));
  if (!p.Read(8)) return false;
  p.Send(
      Cat({kAMQPHeader, Frame(0, 0, Described(0x10, List8({Str8("peer"), Null(), Null(), UShort(255)})))}));
  return p.ReadFrame();
}

// The window connected without TLS to a scripted peer on aPort.
void StartScripted(Window& w, int aPort, const QString& aIdleTimeout = "60000") {
  TfrmDallow& f = w.frm;
  w.Type(f.txtHost, "127.0.0.1");
  if (f.chkTLS->isChecked()) w.Toggle(f.chkTLS);
  w.Type(f.txtDefaultPort, QString::number(aPort));
  w.Type(f.txtIdleTimeout, aIdleTimeout);
  w.Click(f.btnStart);
}

// What a hostile or broken peer does shows in the log and the status line
// as one clean, bounded line each, and the status line names why the
// connection ended, whichever side ended it.
TEST(WindowScriptedPeer, ErrorsAndThePeersTextsShowCleanlyWithTheirReason) {
  using namespace zeq::testcommon;
  const std::string hostile = "\x1b[2J\x07\r\n\xff\xc0\xaf\xc2\x85";
  const auto handshake = PeerHandshake;
  const std::string description = "description " + hostile + std::string(1 << 20, 'd');
  const auto n = static_cast<std::uint32_t>(description.size());
  const zeq::TBytes hostileClose = Frame(
      0, 0,
      Described(
          0x18,
          List({Described(
              0x1d, List({Sym8("amqp:internal-error" + hostile),
                          Cat({{0xb1, static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)},
                               Text(description)}),
                          Null()}))})));
  const struct {
    const char* Name;
    std::function<void(ScriptedPeer&)> Script;
    QString Line;    // a log line that starts so
    QString Reason;  // what the status line names after "last disconnect: "
    QString IdleTimeout = "60000";
  } rows[] = {
      {"a TLS alert instead of a protocol header",
       [](ScriptedPeer& p) {
         if (p.Read(8)) p.Send({0x15, 0x03, 0x01, 0x00, 0x02, 0x02, 0x46});
         p.WaitForEnd();
       },
       "#exception: Invalid Version Negotiation. (0x15 0x03 0x01 0x00 0x02 0x02 0x46 came from 127.0.0.1:",
       "Invalid Version Negotiation. (0x15 0x03"},
      {"a frame that runs past its end",
       [&](ScriptedPeer& p) {
         if (!handshake(p)) return;
         p.Send(Frame(0, 0, Described(0x11, {0xc0, 0x40, 0x05, 0x60, 0x00, 0x00})));
         p.WaitForEnd();
       },
       "#exception: The Buffer is too small!!!. (decoding what came from 127.0.0.1:",
       "this side closed the connection: amqp:decode-error"},
      {"a close with a hostile description of 1 MiB",
       [&](ScriptedPeer& p) {
         if (!handshake(p)) return;
         p.Send(hostileClose);
         p.WaitForEnd();
       },
       "#close: amqp:internal-error\\x1b[2J\\x07\\x0d\\x0a\\xff\\xc0\\xaf\\u0085 description ",
       "the broker closed the connection: amqp:internal-error\\x1b[2J"},
      {"a broker that goes silent after the open",
       [&](ScriptedPeer& p) {
         if (handshake(p)) p.WaitForEnd();  // reads what comes, answers nothing
       },
       "#disconnect", "the broker went silent", "300"},
      {"a login the broker refuses",
       [](ScriptedPeer& p) {
         if (!p.Read(8)) return;
         p.Send(Cat({kSASLHeader, Frame(1, 0, Described(0x40, List8({SymArray8({"PLAIN", "ANONYMOUS"})})))}));
         if (!p.ReadFrame()) return;
         p.Send(Frame(1, 0, Described(0x44, List8({UByte(1)}))));  // auth
         p.Shutdown();
       },
       "#sasl-authentication: ", "SASL authentication failed: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    ScriptedPeer peer(row.Script);
    Window w(TDallowSettings{});
    TfrmDallow& f = w.frm;
    const QSize size = f.size();
    w.Toggle(f.chkTrace);
    StartScripted(w, peer.Port(), row.IdleTimeout);
    EXPECT_TRUE(w.WaitForLine(row.Line).startsWith(row.Line))
        << f.memoLog->toPlainText().left(3000).toStdString();
    EXPECT_TRUE(QTest::qWaitFor([&] { return f.btnStart->isEnabled(); }, kWaitMs));
    // The whole status is its tooltip; the line shows what fits, and a long
    // one never widens the window.
    EXPECT_TRUE(f.lblStatus->toolTip().startsWith("Disconnected; last disconnect: " + row.Reason))
        << f.lblStatus->toolTip().left(300).toStdString();
    EXPECT_TRUE(f.lblStatus->text().startsWith("Disconnected; last disconnect: "))
        << f.lblStatus->text().left(300).toStdString();
    EXPECT_LE(f.lblStatus->fontMetrics().horizontalAdvance(f.lblStatus->text()),
              f.lblStatus->contentsRect().width());
    QCoreApplication::processEvents();
    EXPECT_EQ(f.size(), size);
    for (const QString& line : w.Lines() + QStringList{f.lblStatus->text()}) {
      EXPECT_LE(line.toUtf8().size(), 4200) << line.left(200).toStdString();
      for (const QChar c : line)
        EXPECT_NE(c.category(), QChar::Other_Control) << line.left(200).toStdString();
    }
  }
}

// A link the broker refuses (a null terminus in its attach, then its detach
// with an error) is no longer awaited: the status line says it was refused
// and why.
TEST(WindowScriptedPeer, ARefusedLinkSaysSoInTheStatusLine) {
  using namespace zeq::testcommon;
  const struct {
    const char* Link;
    bool Receiver;
    std::string Condition, Description;
    QString Status;  // what the status line ends with
  } rows[] = {
      {"rcv-x", true, "amqp:not-found", "no such node",
       "; the link rcv-x was refused: amqp:not-found no such node"},
      {"snd-x", false, "amqp:unauthorized-access", "",
       "; the link snd-x was refused: amqp:unauthorized-access"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Link);
    ScriptedPeer peer([&](ScriptedPeer& p) {
      if (!PeerHandshake(p) || !p.ReadFrame()) return;  // the begin
      p.Send(Frame(0, 0, Described(0x11, List8({UShort(0), U(1), U(5000), U(5000)}))));
      if (!p.ReadFrame()) return;  // the attach
      // The peer's role is the other one; its terminus is null.
      p.Send(Frame(0, 0,
                   Described(0x12, List8({Str8(row.Link), U(0), row.Receiver ? False() : True(), Null(),
                                          Null(), Null(), Null()}))));
      p.Send(Frame(0, 0, Described(0x16, List({U(0), True(), ErrorRecord(row.Condition, row.Description)}))));
      p.WaitForEnd();
    });
    Window w(TDallowSettings{});
    TfrmDallow& f = w.frm;
    StartScripted(w, peer.Port());
    w.WaitForLine("#connect: ");
    w.OpenSession("s");
    QElapsedTimer clock;
    clock.start();
    if (row.Receiver) {
      w.Type(f.txtReceiverLink, row.Link);
      w.Click(f.btnNewReceiverLink);
    } else {
      w.Type(f.txtSenderLink, row.Link);
      w.Click(f.btnNewSenderLink);
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return f.lblStatus->toolTip().endsWith(row.Status); }, 2000))
        << f.lblStatus->toolTip().toStdString();
    EXPECT_LT(clock.elapsed(), 2000);
    EXPECT_FALSE(f.lblStatus->toolTip().contains("waiting for the broker"))
        << f.lblStatus->toolTip().toStdString();
    w.WaitForLine(QString(row.Receiver ? "#error: New Receiver Link: " : "#error: New Sender Link: ") +
                  row.Status.mid(2));
    EXPECT_EQ(f.listReceiverLinks->count() + f.listSenderLinks->count(), 0);
  }
}

// A status far wider than the window is cut to it (the whole text as its
// tooltip); the window keeps its size and can still be made smaller.
TEST(WindowScriptedPeer, ALongStatusNeverWidensTheWindow) {
  using namespace zeq::testcommon;
  const std::string description(900, 'w');  // some 7000 pixels, within what is shown of a peer's text
  ScriptedPeer peer([&](ScriptedPeer& p) {
    if (!PeerHandshake(p)) return;
    const auto n = static_cast<std::uint32_t>(description.size());
    const zeq::TBytes str32 =
        Cat({{0xb1, static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
              static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)},
             Text(description)});
    p.Send(Frame(
        0, 0, Described(0x18, List({Described(0x1d, List({Sym8("amqp:internal-error"), str32, Null()}))}))));
    p.WaitForEnd();
  });
  Window w(TDallowSettings{});
  TfrmDallow& f = w.frm;
  // The whole window fits in the screen's room (the test screen is smaller
  // than the window's designed size), and the log shows more than six lines.
  const QRect room = f.screen()->availableGeometry();
  EXPECT_TRUE(room.contains(f.frameGeometry()))
      << f.frameGeometry().width() << "x" << f.frameGeometry().height() << " in " << room.width() << "x"
      << room.height();
  EXPECT_GT(f.memoLog->viewport()->height() / f.memoLog->fontMetrics().lineSpacing(), 6);
  const QSize size = f.size();
  StartScripted(w, peer.Port());
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return f.lblStatus->toolTip().contains(QString::fromStdString(description)); }, kWaitMs))
      << f.lblStatus->toolTip().left(300).toStdString();
  QCoreApplication::processEvents();
  EXPECT_EQ(f.size(), size);
  EXPECT_TRUE(room.contains(f.frameGeometry()));
  EXPECT_TRUE(f.lblStatus->text().endsWith(QChar(0x2026))) << f.lblStatus->text().toStdString();
  EXPECT_LE(f.lblStatus->fontMetrics().horizontalAdvance(f.lblStatus->text()),
            f.lblStatus->contentsRect().width());
  // Smaller than the screen, and smaller again on request.
  const QSize smaller(std::min(900, f.screen()->availableGeometry().width()), 600);
  f.resize(smaller);
  QCoreApplication::processEvents();
  EXPECT_LE(f.width(), smaller.width());
  EXPECT_LE(f.lblStatus->fontMetrics().horizontalAdvance(f.lblStatus->text()),
            f.lblStatus->contentsRect().width());
  EXPECT_TRUE(f.lblStatus->toolTip().contains(QString::fromStdString(description)));
}

TEST_F(WindowTest, StatusLineRefusalsShortcutsAndTheLog) {
  TDallowSettings settings = RabbitSettings();
  settings.GetMessageWaitMs = 1500;
  Window w(settings);
  TfrmDallow& f = w.frm;
  EXPECT_EQ(f.lblStatus->text(), "Disconnected");
  EXPECT_TRUE(f.btnStart->isEnabled());
  EXPECT_FALSE(f.btnStop->isEnabled());
  // Nothing can be done before a connection: each click says so.
  w.Type(f.txtSession, "s");
  w.Click(f.btnSessionOpen);
  w.Click(f.btnNewSenderLink);
  w.Click(f.btnSendMessage);
  w.ShowPage(f.pgcMessages, 1);
  w.Click(f.btnGetMessage);
  for (const char* action : {"Open Session", "New Sender Link", "Send Message", "Get Message"})
    w.WaitForLine(QString("#error: %1: not connected").arg(action));

  w.StartPlain(rabbit);
  EXPECT_TRUE(
      QTest::qWaitFor([&] { return f.lblStatus->text().startsWith("Connected to 127.0.0.1:"); }, kWaitMs));
  EXPECT_TRUE(f.lblStatus->text().endsWith("over plain TCP")) << f.lblStatus->text().toStdString();
  EXPECT_FALSE(f.btnStart->isEnabled());
  EXPECT_TRUE(f.btnStop->isEnabled());
  const QString queue = QString::fromStdString("/queue/" + Unique("keys"));
  w.OpenSession("keys");
  // A link that does not exist, and Get Message on an empty queue, say why.
  w.Type(f.txtSenderLink, "nowhere");
  w.Click(f.btnSendMessage);
  w.WaitForLine("#error: Send Message: no open sender link nowhere in session keys");
  w.NewReceiverLink("rcv", queue, 1);
  w.NewSenderLink("snd", queue, 0);
  w.ShowPage(f.pgcMessages, 1);
  // Get Message waits on a thread of its own: the window goes on, the
  // button is busy until the time-out, which is logged.
  QElapsedTimer clock;
  clock.start();
  w.Click(f.btnGetMessage);
  EXPECT_LT(clock.elapsed(), 1000) << "Get Message waited on the main thread";
  EXPECT_FALSE(f.btnGetMessage->isEnabled());
  w.ShowPage(f.pgcMessages, 0);
  w.Type(f.txtSendMessage, "typed while Get Message waits");
  w.ShowPage(f.pgcMessages, 1);
  w.WaitForLine("#error: Get Message: no message within 1500 ms from " + queue + " in session keys");
  EXPECT_TRUE(f.btnGetMessage->isEnabled());

  // Enter in the message line sends.
  w.ShowPage(f.pgcMessages, 0);
  w.Type(f.txtSendMessage, "by enter");
  const int sent = w.CountPrefix("#message-sent: ");
  QTest::keyClick(f.txtSendMessage, Qt::Key_Return);
  EXPECT_TRUE(QTest::qWaitFor([&] { return w.CountPrefix("#message-sent: ") == sent + 1; }, kWaitMs));

  // Every line starts with the local time; a line too long for the view has
  // its whole text as its tooltip.
  const QStringList raw = f.memoLog->toPlainText().split('\n');
  for (const QString& l : raw)
    EXPECT_TRUE(QRegularExpression("^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d #").match(l).hasMatch())
        << l.toStdString();
  const int connectAt = static_cast<int>(raw.indexOf(QRegularExpression("^.{13}#connect: .*")));
  ASSERT_GE(connectAt, 0);
  QTextCursor onConnect(f.memoLog->document()->findBlockByNumber(connectAt));
  f.memoLog->setTextCursor(onConnect);
  f.memoLog->ensureCursorVisible();
  EXPECT_EQ(f.LogToolTipAt(f.memoLog->cursorRect(onConnect).center()), raw[connectAt]);
  QTextCursor onShort(f.memoLog->document()->lastBlock());
  f.memoLog->setTextCursor(onShort);
  f.memoLog->ensureCursorVisible();
  EXPECT_EQ(f.LogToolTipAt(f.memoLog->cursorRect(onShort).center()), "");

  // Save writes the log as it stands; Ctrl+L clears it.
  const QString file = QString(ZEQ_BINARY_DIR) + "/window_log_" + QString::number(getpid()) + ".log";
  ASSERT_TRUE(f.SaveLog(file));
  QFile saved(file);
  ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
  EXPECT_EQ(QString::fromUtf8(saved.readAll()), f.memoLog->toPlainText() + "\n");
  QFile::remove(file);
  EXPECT_FALSE(f.SaveLog(QString(ZEQ_BINARY_DIR) + "/no/such/folder/x.log"));
  w.WaitForLine("#error: Save Log: cannot write ");
  // Ctrl+L is the window's shortcut for Clear (the offscreen platform
  // delivers no shortcut keys, so its action is run as the key would).
  QShortcut* clear = nullptr;
  for (QShortcut* shortcut : f.findChildren<QShortcut*>())
    if (shortcut->key() == QKeySequence(Qt::CTRL | Qt::Key_L)) clear = shortcut;
  ASSERT_NE(clear, nullptr);
  emit clear->activated();
  EXPECT_EQ(f.memoLog->toPlainText(), "");

  w.Click(f.btnStop);
  EXPECT_TRUE(QTest::qWaitFor([&] { return f.lblStatus->text() == "Disconnected"; }, kWaitMs))
      << f.lblStatus->text().toStdString();
  EXPECT_TRUE(f.pnlClientOptions->isEnabled());
  EXPECT_EQ(f.memoLog->maximumBlockCount(), TfrmDallow::kMaxLogLines);
}

// ---------------------------------------------------------------------------
// Stop keeps the promises made to the log

// amqp1-cli against the test RabbitMQ; its standard output, or nothing when it failed.
struct CliRun {
  int status = -1;
  QStringList out;
  QString err;
};

CliRun RunCli(int aPort, const QStringList& aArgs, int aTimeoutMs = 180000) {
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("AMQP1_PASSWORD", "guest");
  p.setProcessEnvironment(env);
  p.start(AMQP1_CLI, QStringList{aArgs.first(), "--host", "127.0.0.1", "--port", QString::number(aPort),
                                 "--user", "guest"} +
                         aArgs.mid(1));
  CliRun r;
  if (!p.waitForFinished(aTimeoutMs)) {
    p.kill();
    p.waitForFinished();
    return r;
  }
  r.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  const QString out = QString::fromUtf8(p.readAllStandardOutput());
  r.out = out.split('\n', Qt::SkipEmptyParts);
  const QString err = QString::fromUtf8(p.readAllStandardError());
  r.err = err.right(2000);
  return r;
}

// 100,000 messages queued, the window reading them on an Auto link, Stop in
// the middle of the flow, then a new receive of what is left: what the log
// showed and what comes afterwards never overlap and add up to the whole
// queue, and no message line follows "#disconnect".
TEST_F(WindowTest, StopDuringAFlowSettlesExactlyWhatTheLogShowed) {
  constexpr int kTotal = 100000;
  const QString queue = QString::fromStdString("/queue/" + Unique("flow"));
  const CliRun send = RunCli(rabbit, {"send", "--address", queue, "--count", QString::number(kTotal),
                                      "--text", "flow %n", "--timeout", "60000"});
  ASSERT_EQ(send.status, 0) << send.err.toStdString();

  Window w(RabbitSettings());
  TfrmDallow& f = w.frm;
  // Every line in the order the log got it.
  QStringList logged;
  QObject::connect(&f, &TfrmDallow::logged, &f, [&](const QString& aLine) { logged << aLine; });
  auto isMessage = [](const QString& l) { return l.startsWith("flow "); };
  w.StartPlain(rabbit);
  w.OpenSession("flow");
  w.NewReceiverLink("rcv", queue, 0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return logged.count() > 2000; }, 60000));
  w.Click(f.btnStop);
  ASSERT_TRUE(QTest::qWaitFor([&] { return logged.contains("#disconnect"); }, 10000)) << "no #disconnect";
  QTest::qWait(1000);  // anything still on its way would be logged by now
  EXPECT_TRUE(f.pnlClientOptions->isEnabled());
  EXPECT_FALSE(f.WSClient().Active());

  const int disconnectAt = static_cast<int>(logged.indexOf("#disconnect"));
  QSet<QString> shown;
  for (int i = 0; i < logged.size(); ++i) {
    if (!isMessage(logged[i])) continue;
    EXPECT_LT(i, disconnectAt) << "logged after #disconnect: " << logged[i].toStdString();
    EXPECT_FALSE(shown.contains(logged[i])) << "logged twice: " << logged[i].toStdString();
    shown.insert(logged[i]);
  }
  // The broker answered the close (a clean end, not a dropped connection).
  EXPECT_GE(static_cast<int>(logged.indexOf(QRegularExpression("#close:( .*)?"))), 0)
      << logged.mid(std::max(0, disconnectAt - 5), 10).join('\n').toStdString();
  ASSERT_GT(shown.size(), 0);
  ASSERT_LT(shown.size(), kTotal);

  const int left = kTotal - static_cast<int>(shown.size());
  const CliRun rest =
      RunCli(rabbit, {"receive", "--address", queue, "--count", QString::number(left), "--timeout", "5000"});
  EXPECT_EQ(rest.status, 0) << rest.err.toStdString();
  int overlap = 0;
  QSet<QString> later;
  for (const QString& l : rest.out) {
    if (shown.contains(l)) ++overlap;
    later.insert(l);
  }
  EXPECT_EQ(overlap, 0) << "messages the window showed came again";
  EXPECT_EQ(static_cast<int>(later.size()), left);
  const CliRun none = RunCli(rabbit, {"receive", "--address", queue, "--timeout", "1000"});
  EXPECT_EQ(none.status, 1);
  EXPECT_TRUE(none.out.isEmpty()) << none.out.first().toStdString();
}

// A burst of messages to an Auto link: the main thread is never busy for
// long while it arrives, and every message shows, once, in the log and the
// table; nothing else was taken from the queue.
TEST_F(WindowTest, ABurstOfMessagesNeverFreezesTheWindow) {
  constexpr int kTotal = 12000;
  const QString queue = QString::fromStdString("/queue/" + Unique("burst"));
  const CliRun send = RunCli(rabbit, {"send", "--address", queue, "--count", QString::number(kTotal),
                                      "--text", "burst %n", "--timeout", "60000"});
  ASSERT_EQ(send.status, 0) << send.err.toStdString();

  Window w(RabbitSettings());
  TfrmDallow& f = w.frm;
  int messageLines = 0;
  QObject::connect(&f, &TfrmDallow::logged, &f, [&](const QString& aLine) {
    if (aLine.startsWith("burst ")) ++messageLines;
  });
  w.StartPlain(rabbit);
  w.OpenSession("burst");
  w.ShowPage(f.pgcMessages, 2);
  // The largest gap between the ticks of a 10 ms timer while the burst arrives.
  QElapsedTimer clock;
  qint64 last = 0, largestGap = 0;
  QTimer tick;
  QObject::connect(&tick, &QTimer::timeout, [&] {
    const qint64 now = clock.elapsed();
    largestGap = std::max(largestGap, now - last);
    last = now;
  });
  clock.start();
  tick.start(10);
  w.NewReceiverLink("rcv", queue, 0);
  const bool all = QTest::qWaitFor([&] { return f.tblMessages->rowCount() >= kTotal; }, 120000);
  tick.stop();
  ASSERT_TRUE(all) << f.tblMessages->rowCount() << " rows";
  QTest::qWait(500);  // nothing more comes
  EXPECT_LT(largestGap, 200) << "the main thread was busy for " << largestGap << " ms at a time";
  EXPECT_EQ(f.tblMessages->rowCount(), kTotal);
  EXPECT_EQ(messageLines, kTotal);
  QSet<QString> bodies;
  for (int row = 0; row < f.tblMessages->rowCount(); ++row)
    bodies.insert(f.tblMessages->item(row, 4)->text());
  EXPECT_EQ(bodies.size(), kTotal);
  EXPECT_EQ(f.pgcMessages->tabText(2), QString("Received Messages (%1)").arg(kTotal));
  // The table followed the newest row.
  EXPECT_EQ(f.tblMessages->verticalScrollBar()->value(), f.tblMessages->verticalScrollBar()->maximum());
  w.Click(f.btnStop);
  w.WaitForLine("#disconnect");
  const CliRun none = RunCli(rabbit, {"receive", "--address", queue, "--timeout", "1000"});
  EXPECT_EQ(none.status, 1);
  EXPECT_TRUE(none.out.isEmpty()) << none.out.first().toStdString();
}

TEST_F(WindowTest, SecondStopDropsAtOnce) {
  Window w(RabbitSettings());
  TfrmDallow& f = w.frm;
  w.StartPlain(rabbit);
  w.OpenSession("twice");
  w.Click(f.btnStop);
  w.Click(f.btnStop);
  EXPECT_FALSE(f.WSClient().Active());
  EXPECT_TRUE(f.pnlClientOptions->isEnabled());
  w.WaitForLine("#disconnect");
  EXPECT_EQ(w.CountPrefix("#disconnect"), 1);
  // A new Start is not touched by what the first Stop left behind.
  w.Click(f.btnStart);
  w.WaitForExactLines("#disconnect", 1);
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.CountPrefix("#connect: ") == 2; }, kWaitMs));
  QTest::qWait(2500);  // longer than a Stop waits for the broker's close
  EXPECT_TRUE(f.WSClient().Active());
  EXPECT_EQ(w.CountPrefix("#disconnect"), 1);
}

// Get Message beside an Auto link on the same queue: the Get takes over a
// link of its own, and the Auto link goes on receiving.
TEST_F(WindowTest, GetMessageBesideAnAutoLinkLeavesTheLinkReceiving) {
  Window w(RabbitSettings());
  TfrmDallow& f = w.frm;
  w.StartPlain(rabbit);
  const QString queue = QString::fromStdString("/queue/" + Unique("autoget"));
  w.OpenSession("auto");
  w.NewReceiverLink("rcv", queue, 0);
  w.NewSenderLink("snd", queue, 0);
  w.ShowPage(f.pgcMessages, 1);
  w.Type(f.txtGetSource, queue);
  f.spnGetTimeout->setValue(500);
  w.Click(f.btnGetMessage);
  w.WaitForLine("#error: Get Message: no message within 500 ms from " + queue);
  w.WaitForLine("#link-close: get-1");
  for (const char* text : {"first after get", "second after get"}) {
    QString id = w.Send(text);
    w.WaitForLine("#msg-accepted: " + id);
    w.WaitForExactLines(text, 1);
  }
  EXPECT_EQ(w.CountPrefix("#exception"), 0);
  w.ExpectNoError();
}

// The application properties: the last row is always empty, filling it
// adds one, Remove takes the chosen rows away; what is sent is what the
// rows hold.
TEST(WindowPublish, ApplicationPropertiesGrowAndShrink) {
  Window w(TDallowSettings{});
  TfrmDallow& f = w.frm;
  QTableWidget* t = f.tblAppProperties;
  EXPECT_EQ(t->rowCount(), 1);
  for (int row = 0; row < 12; ++row) {
    ASSERT_EQ(t->rowCount(), row + 1);
    t->setItem(row, 0, new QTableWidgetItem(QString("k%1").arg(row)));
    t->setItem(row, 1, new QTableWidgetItem(QString::number(row)));
  }
  EXPECT_EQ(t->rowCount(), 13);  // twelve, and the empty last row
  t->setCurrentCell(0, 0);
  t->selectRow(0);
  w.Click(f.btnRemoveProperty);
  EXPECT_EQ(t->rowCount(), 12);
  EXPECT_EQ(t->item(0, 0)->text(), "k1");
  // Removing the empty last row keeps an empty last row.
  t->clearSelection();
  t->selectRow(t->rowCount() - 1);
  w.Click(f.btnRemoveProperty);
  EXPECT_EQ(t->rowCount(), 12);
  EXPECT_EQ(t->item(11, 0), nullptr);
  std::unique_ptr<zeq::TzeqAMQP1Message> m = f.PublishMessage("id");
  const std::string json = zeq::MessageJSONText(*m);
  EXPECT_EQ(json.find("\"k0\""), std::string::npos) << json;
  for (int row = 1; row < 12; ++row)
    EXPECT_NE(json.find("\"k" + std::to_string(row) + "\":" + std::to_string(row)), std::string::npos)
        << json;
}

// Against the rhea test broker: it browses (distribution-mode copy) except
// for addresses under nocopy/, and puts released and modified messages back.
class RheaWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rhea = PeerPort("rhea_broker");
    if (rhea == 0) GTEST_SKIP() << PeerMissing("rhea_broker");
  }
  // Five messages "msg 0" ... "msg 4" queued at aQueue (ids id-0 ..., property n).
  void Queue(const QString& aQueue, int aCount = 5) {
    const CliRun send =
        RunCli(rhea, {"send", "--address", aQueue, "--count", QString::number(aCount), "--text", "msg %n",
                      "--message-id", "id-%n", "--subject", "subj", "--property", "n=%n"});
    ASSERT_EQ(send.status, 0) << send.err.toStdString();
  }
  // What is left at aQueue (read, so gone afterwards), as bodies.
  QSet<QString> Left(const QString& aQueue) {
    const CliRun rest = RunCli(rhea, {"receive", "--address", aQueue, "--count", "10", "--timeout", "1000"});
    return QSet<QString>(rest.out.begin(), rest.out.end());
  }
  // Get Messages with its choices; waits until the button is free again.
  void Get(Window& w, const QString& aQueue, int aCount, int aOutcome, bool aBrowse, int aTimeoutMs = 5000) {
    TfrmDallow& f = w.frm;
    w.ShowPage(f.pgcMessages, 1);
    w.Type(f.txtGetSource, aQueue);
    f.spnGetCount->setValue(aCount);
    f.spnGetTimeout->setValue(aTimeoutMs);
    if (f.chkBrowse->isChecked()) w.Toggle(f.chkBrowse);
    w.Choose(f.cboGetOutcome, aOutcome);
    if (aBrowse) w.Toggle(f.chkBrowse);
    EXPECT_EQ(f.cboGetOutcome->isEnabled(), !aBrowse);
    w.Click(f.btnGetMessage);
    EXPECT_TRUE(QTest::qWaitFor([&] { return f.btnGetMessage->isEnabled(); }, kWaitMs));
  }
  QStringList Bodies(TfrmDallow& f) {
    QStringList out;
    for (int row = 0; row < f.tblMessages->rowCount(); ++row) out << f.tblMessages->item(row, 4)->text();
    return out;
  }
  int rhea = 0;
};

// Get Messages takes up to Count within the time-out, settles each with the
// outcome chosen, and closes its link: one row per outcome and what the
// broker keeps afterwards.
TEST_F(RheaWindowTest, GetMessagesTakesUpToTheCountWithTheOutcomeChosen) {
  struct Row {
    const char* name;
    int outcome;  // the items' order: Accept, Reject, Release, Requeue
    bool browse;
    const char* how;    // the end of the #get: line
    const char* state;  // the outcome each disposition carries
    QStringList left;   // what the broker keeps of "msg 0" ... "msg 4"
  };
  const QStringList all{"msg 0", "msg 1", "msg 2", "msg 3", "msg 4"};
  // Requeue is the modified outcome with delivery-failed: the broker counts
  // a failed delivery.
  const Row rows[] = {{"accept", 0, false, "accepted", R"({"accepted":{}})", {"msg 3", "msg 4"}},
                      {"reject", 1, false, "rejected", R"({"rejected":{}})", {"msg 3", "msg 4"}},
                      {"release", 2, false, "released", R"({"released":{}})", all},
                      {"requeue", 3, false, "requeued", R"({"modified":{"delivery-failed":true}})", all},
                      {"browse", 0, true, "browsed, left with the broker", "", all}};
  Window w(RabbitSettings());
  TfrmDallow& f = w.frm;
  w.Toggle(f.chkTrace);  // the dispositions written show in the log
  w.StartPlain(rhea);
  w.OpenSession("get");
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const QString queue = QString::fromStdString(Unique(std::string("get-") + r.name));
    Queue(queue);
    w.ShowPage(f.pgcMessages, 2);
    w.Click(f.btnClearReceived);
    EXPECT_EQ(f.tblMessages->rowCount(), 0);
    const qsizetype from = w.Lines().size();
    QElapsedTimer clock;
    clock.start();
    Get(w, queue, 3, r.outcome, r.browse);
    // Three were there: no waiting for the time-out.
    EXPECT_LT(clock.elapsed(), 2000);
    w.WaitForLine(QString("#get: 3 of 3 messages from %1: %2").arg(queue, r.how));
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.tblMessages->rowCount() == 3; }, kWaitMs));
    EXPECT_EQ(Bodies(f), (QStringList{"msg 0", "msg 1", "msg 2"}));
    // One settled disposition per message with the outcome; none for a browse.
    QStringList dispositions;
    for (const QString& l : w.Lines().mid(from))
      if (l.startsWith("#frame-out: disposition ")) dispositions << l;
    EXPECT_EQ(dispositions.size(), r.browse ? 0 : 3) << dispositions.join('\n').toStdString();
    for (const QString& d : dispositions)
      EXPECT_TRUE(d.endsWith(QString("\"settled\":true,\"state\":%1}").arg(r.state))) << d.toStdString();
    const QSet<QString> left = Left(queue);
    EXPECT_EQ(left, QSet<QString>(r.left.begin(), r.left.end()));
  }
  // Fewer than asked for: those there, then the time-out says so.
  const QString few = QString::fromStdString(Unique("get-few"));
  Queue(few, 2);
  Get(w, few, 5, 0, false, 800);
  w.WaitForLine(QString("#get: 2 of 5 messages from %1: accepted; no more within 800 ms").arg(few));
  EXPECT_TRUE(Left(few).isEmpty());

  // A broker that does not confirm copy: the status line and the log say
  // so, and nothing is taken.
  const QString nocopy = QString::fromStdString("nocopy/" + Unique("get"));
  Queue(nocopy);
  w.ShowPage(f.pgcMessages, 2);
  w.Click(f.btnClearReceived);
  Get(w, nocopy, 3, 0, true);
  const QString refused = w.WaitForLine("#error: Get Message: the link get-");
  EXPECT_TRUE(refused.contains("refused")) << refused.toStdString();
  EXPECT_TRUE(refused.endsWith("; nothing taken")) << refused.toStdString();
  EXPECT_TRUE(f.lblStatus->toolTip().contains("refused")) << f.lblStatus->toolTip().toStdString();
  EXPECT_EQ(w.CountPrefix(QString("#get: 0")), 0);
  EXPECT_EQ(f.tblMessages->rowCount(), 0);
  EXPECT_EQ(Left(nocopy), QSet<QString>(all.begin(), all.end()));
  EXPECT_EQ(w.CountPrefix("#exception"), 0);
  w.ExpectNoError();
}

// A Get that waits when the connection ends: it ends with it, at once, and
// says so; its button is free again.
TEST_F(RheaWindowTest, AGetEndsWithItsConnection) {
  Window w(RabbitSettings());
  TfrmDallow& f = w.frm;
  w.StartPlain(rhea);
  w.OpenSession("ends");
  const QString queue = QString::fromStdString(Unique("get-empty"));
  w.ShowPage(f.pgcMessages, 1);
  w.Type(f.txtGetSource, queue);
  f.spnGetCount->setValue(5);
  f.spnGetTimeout->setValue(10000);
  w.Click(f.btnGetMessage);
  w.WaitForLine("#link-open: get-1");
  QElapsedTimer clock;
  clock.start();
  w.Click(f.btnStop);
  w.WaitForLine("#error: Get Message: the link get-1 from " + queue +
                " in session ends ended before a message came");
  EXPECT_LT(clock.elapsed(), 2000);
  EXPECT_TRUE(QTest::qWaitFor([&] { return f.btnGetMessage->isEnabled(); }, 2000));
  w.WaitForLine("#disconnect");
  EXPECT_EQ(w.CountPrefix("#get: "), 0);
}

// The received messages' tools: the filter and its count, Save (the lines
// amqp1-cli receive --format json writes for the same messages), Copy,
// Re-publish (the whole message, to another address) and Clear.
TEST_F(RheaWindowTest, ReceivedMessagesFilterSaveCopyRepublishAndClear) {
  const QString queue = QString::fromStdString(Unique("tools"));
  const QString other = QString::fromStdString(Unique("tools-again"));
  Queue(queue, 3);
  Window w(RabbitSettings());
  TfrmDallow& f = w.frm;
  w.StartPlain(rhea);
  w.OpenSession("tools");
  Get(w, queue, 3, 0, true);  // browsed: the broker keeps them for the comparison
  ASSERT_TRUE(QTest::qWaitFor([&] { return f.tblMessages->rowCount() == 3; }, kWaitMs));
  w.ShowPage(f.pgcMessages, 2);
  EXPECT_EQ(f.lblReceivedCount->text(), "3 shown of 3");
  EXPECT_EQ(f.pgcMessages->tabText(2), "Received Messages (3)");

  struct FilterRow {
    const char* text;
    int shown;
  };
  for (const FilterRow& r : {FilterRow{"msg 1", 1}, FilterRow{"ID-2", 1}, FilterRow{"subj", 3},
                             FilterRow{"nothing like it", 0}, FilterRow{"", 3}}) {
    SCOPED_TRACE(r.text);
    if (QString(r.text).isEmpty())
      f.txtFilter->clear();
    else
      w.Type(f.txtFilter, r.text);
    EXPECT_EQ(f.lblReceivedCount->text(), QString("%1 shown of 3").arg(r.shown));
    int visible = 0;
    for (int row = 0; row < 3; ++row) visible += f.tblMessages->isRowHidden(row) ? 0 : 1;
    EXPECT_EQ(visible, r.shown);
  }

  // Save with none chosen: every message shown, one whole message a line.
  const QString file = QString(ZEQ_BINARY_DIR) + "/window_saved_" + QString::number(getpid()) + ".jsonl";
  ASSERT_TRUE(f.SaveReceived(file));
  w.WaitForLine("#messages-saved: 3 to " + file);
  QFile saved(file);
  ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
  const QStringList lines = QString::fromUtf8(saved.readAll()).split('\n', Qt::SkipEmptyParts);
  QFile::remove(file);
  ASSERT_EQ(lines.size(), 3);
  const CliRun cli = RunCli(rhea, {"receive", "--address", queue, "--count", "3", "--format", "json"});
  ASSERT_EQ(cli.status, 0) << cli.err.toStdString();
  EXPECT_EQ(lines, cli.out);
  for (const QString& line : lines) {
    // Read back exactly as amqp1-cli send --from reads it.
    std::unique_ptr<zeq::TzeqAMQP1Message> m = zeq::MessageFromJSONText(line.toStdString());
    EXPECT_EQ(QString::fromStdString(zeq::MessageJSONText(*m)), line);
  }

  // Copy: the chosen row's line.
  f.tblMessages->selectRow(1);
  w.Click(f.btnCopyReceived);
  EXPECT_EQ(QApplication::clipboard()->text(), lines[1] + "\n");

  // Re-publish the chosen message through a sender link to another address.
  w.NewSenderLink("again", other, 0);
  w.ShowPage(f.pgcMessages, 2);
  f.tblMessages->selectRow(2);
  w.Click(f.btnRepublish);
  w.WaitForLine("#msg-accepted: id-2");
  const CliRun again = RunCli(rhea, {"receive", "--address", other, "--count", "1", "--format", "json"});
  ASSERT_EQ(again.status, 0) << again.err.toStdString();
  ASSERT_EQ(again.out.size(), 1);
  const QJsonObject sent = QJsonDocument::fromJson(lines[2].toUtf8()).object();
  const QJsonObject came = QJsonDocument::fromJson(again.out[0].toUtf8()).object();
  for (const char* section : {"properties", "application_properties", "body"})
    EXPECT_EQ(came.value(section), sent.value(section)) << section << ": " << again.out[0].toStdString();

  w.Click(f.btnClearReceived);
  EXPECT_EQ(f.tblMessages->rowCount(), 0);
  EXPECT_EQ(f.lblReceivedCount->text(), "0 shown of 0");
  EXPECT_EQ(f.pgcMessages->tabText(2), "Received Messages (0)");
  EXPECT_EQ(w.CountPrefix("#exception"), 0);
}

// ---------------------------------------------------------------------------
// The screenshot of the README

TEST_F(WindowTest, Screenshot) {
  Window w(RabbitSettings());
  TfrmDallow& f = w.frm;
  // As large as designed, unless the screen has less room.
  const QRect room = f.screen()->availableGeometry();
  EXPECT_TRUE(room.contains(f.frameGeometry()));
  EXPECT_TRUE(f.size() == QSize(1068, 871) ||
              f.frameGeometry().size() == QSize(1068, 871).boundedTo(room.size()))
      << f.width() << "x" << f.height();
  w.Toggle(f.chkTrace);  // the log shows each frame with its fields
  w.StartPlain(rabbit);
  QString queue = QString::fromStdString("/queue/" + Unique("shot"));
  w.OpenSession("session");
  w.NewReceiverLink("rcv-link", queue);
  w.NewSenderLink("snd-link", queue);
  w.Type(f.txtSubject, "greeting");
  w.Type(f.txtContentType, "text/plain");
  f.tblAppProperties->setItem(0, 0, new QTableWidgetItem("attempt"));
  f.tblAppProperties->setItem(0, 1, new QTableWidgetItem("1"));
  w.Send("Hello, AMQP 1.0");
  w.WaitForExactLines("Hello, AMQP 1.0", 1);
  w.ClickItem(f.listSessions, "session");
  QCoreApplication::processEvents();
  QString dir = QString(ZEQ_BINARY_DIR) + "/docs";
  QDir().mkpath(dir);
  // The publish tab, then the received message with its details.
  auto save = [&](const QString& aName) {
    QString file = dir + "/" + aName;
    QPixmap shot = f.grab();
    ASSERT_FALSE(shot.isNull());
    ASSERT_TRUE(shot.save(file, "PNG"));
    EXPECT_EQ(QImage(file).size(), shot.size());
  };
  save("window.png");
  w.ShowPage(f.pgcMessages, 2);
  ASSERT_TRUE(QTest::qWaitFor([&] { return f.tblMessages->rowCount() == 1; }, kWaitMs));
  f.tblMessages->selectRow(0);
  QCoreApplication::processEvents();
  save("window-messages.png");
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // Profiles go to a folder of the test's own, never the user's configuration.
  const QString config = QString(ZEQ_BINARY_DIR) + "/window_config_" + QString::number(getpid());
  QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, config);
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  QApplication::setApplicationName("AMQP 1.0.0 Client");
  TQtMainThreadDispatcher dispatcher;
  const int status = RUN_ALL_TESTS();
  QDir(config).removeRecursively();
  return status;
}
