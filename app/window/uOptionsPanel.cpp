/*
 * Builds the left column from top to bottom: the buttons, the form of connection options and the
 * trace box. The constructor sets the first values and handles one action itself, the choice of a
 * CA file. The rest is left to the panel's user through the public fields, with the profile name's
 * key events going to the aKeys object. No field checks its text here, so whoever reads a port or
 * a time-out has to convert it and deal with bad input.
 */
#include "uOptionsPanel.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "uDallowWidgets.h"

using namespace dallow;

TfraOptions::TfraOptions(QObject* aKeys, QWidget* aParent) : QWidget(aParent) {
  setObjectName("pnlLeft");
  auto* leftLayout = new QVBoxLayout(this);
  leftLayout->setContentsMargins(0, 0, 0, 0);
  auto* buttons = new QHBoxLayout;
  // Qt's default Tab order follows the order in which the widgets are created, so moving a
  // creation line also moves its Tab stop.
  btnStart = Named(new QPushButton("&Start", this), "btnStart");
  btnStop = Named(new QPushButton("St&op", this), "btnStop");
  buttons->addWidget(btnStart);
  buttons->addWidget(btnStop);
  btnAbout = Named(new QToolButton(this), "btnAbout");
  btnAbout->setText("?");
  btnAbout->setToolTip("About");
  buttons->addWidget(btnAbout);
  leftLayout->addLayout(buttons);

  // The option fields are children of this one widget, so disabling or hiding it covers them all
  // at once. Start, Stop, About and Trace are children of the panel itself and are not affected.
  pnlClientOptions = Named(new QWidget(this), "pnlClientOptions");
  auto* options = new QFormLayout(pnlClientOptions);
  // Narrower than a label and its field side by side, the label goes above.
  options->setRowWrapPolicy(QFormLayout::WrapLongRows);
  options->setContentsMargins(0, 6, 0, 0);
  options->addRow(Heading("Options", 0, pnlClientOptions));
  auto* profile = new QHBoxLayout;
  cboProfile = Named(new QComboBox(pnlClientOptions), "cboProfile");
  // Must come before the call of lineEdit() below, which returns null for a combo box that is not
  // editable.
  cboProfile->setEditable(true);
  // Enter in the name saves under it (the window filters its keys); only a pick from the
  // list loads a profile.
  cboProfile->setInsertPolicy(QComboBox::NoInsert);
  cboProfile->installEventFilter(aKeys);
  // The combo box and its inner edit are two objects with events of their own, so both get the
  // filter. The handler must expect either of them as the watched object.
  cboProfile->lineEdit()->installEventFilter(aKeys);
  cboProfile->setToolTip("Saved connection options (never a password); type a name and Save to keep these");
  btnSaveProfile = Named(new QPushButton("Save", pnlClientOptions), "btnSaveProfile");
  btnDeleteProfile = Named(new QPushButton("Delete", pnlClientOptions), "btnDeleteProfile");
  profile->addWidget(cboProfile, 1);
  profile->addWidget(btnSaveProfile);
  profile->addWidget(btnDeleteProfile);
  options->addRow("Profile:", profile);
  txtHost = Named(new QLineEdit(pnlClientOptions), "txtHost");
  options->addRow("Host:", txtHost);
  auto* ports = new QHBoxLayout;
  // The two ports are kept side by side, and ticking TLS does not change either text. Which of
  // them applies is for the reader of the fields to decide.
  txtDefaultPort = Named(new QLineEdit("5672", pnlClientOptions), "txtDefaultPort");
  txtSSLPort = Named(new QLineEdit("5671", pnlClientOptions), "txtSSLPort");
  ports->addWidget(new QLabel("Default", pnlClientOptions));
  ports->addWidget(txtDefaultPort);
  ports->addWidget(new QLabel("SSL", pnlClientOptions));
  ports->addWidget(txtSSLPort);
  options->addRow("Port:", ports);
  chkTLS = Named(new QCheckBox("TLS", pnlClientOptions), "chkTLS");
  // TLS and the certificate check both start switched on, so a plain or unchecked connection takes
  // a deliberate click. The two boxes are independent here: clearing TLS leaves the other one
  // ticked.
  chkTLS->setChecked(true);
  options->addRow(chkTLS);
  chkVerifyCertificate = Named(new QCheckBox("Verify certificate", pnlClientOptions), "chkVerifyCertificate");
  chkVerifyCertificate->setChecked(true);
  chkVerifyCertificate->setToolTip("Check the broker's certificate chain and host name");
  options->addRow(chkVerifyCertificate);
  auto* caFile = new QHBoxLayout;
  txtCAFile = Named(new QLineEdit(pnlClientOptions), "txtCAFile");
  txtCAFile->setToolTip(
      "CA certificates (PEM) that the broker's certificate must chain to; "
      "empty for the system's trusted roots");
  btnCAFile = Named(new QToolButton(pnlClientOptions), "btnCAFile");
  btnCAFile->setText("...");
  caFile->addWidget(txtCAFile);
  caFile->addWidget(btnCAFile);
  options->addRow("CA file:", caFile);
  // By the rule in the tooltip, the first value of 60000 allows 120000 ms of silence, which is two
  // minutes.
  txtIdleTimeout = Named(new QLineEdit("60000", pnlClientOptions), "txtIdleTimeout");
  txtIdleTimeout->setToolTip(
      "Milliseconds: the connection is closed when the broker sends nothing for twice this; 0 for no limit");
  options->addRow("Idle time-out (ms):", txtIdleTimeout);
  auto* webSocket = new QHBoxLayout;
  chkWebSocket = Named(new QCheckBox("WebSocket", pnlClientOptions), "chkWebSocket");
  chkWebSocket->setToolTip(
      "AMQP over WebSocket (ws, or wss with TLS) at the path beside; the ports above are "
      "the WebSocket server's");
  txtWSPath = Named(new QLineEdit("/ws", pnlClientOptions), "txtWSPath");
  txtWSPath->setToolTip("The WebSocket path (and query) on the server, for example /amqp");
  webSocket->addWidget(chkWebSocket);
  webSocket->addWidget(new QLabel("Path", pnlClientOptions));
  webSocket->addWidget(txtWSPath, 1);
  options->addRow(webSocket);
  chkReconnect = Named(new QCheckBox("Reconnect", pnlClientOptions), "chkReconnect");
  chkReconnect->setToolTip(
      "Make a lost connection again by itself (a broker restart, a dropped network), with its sessions and "
      "links; messages sent without an outcome are sent again");
  options->addRow(chkReconnect);
  options->addRow(Separator(pnlClientOptions));
  chkProxy = Named(new QCheckBox("Proxy", pnlClientOptions), "chkProxy");
  options->addRow(chkProxy);
  // The proxy's rows carry the same captions as the broker's, "Host:" and "Port:". The object
  // names keep them apart for code that looks widgets up by name.
  txtProxyHost = Named(new QLineEdit(pnlClientOptions), "txtProxyHost");
  options->addRow("Host:", txtProxyHost);
  txtProxyPort = Named(new QLineEdit(pnlClientOptions), "txtProxyPort");
  options->addRow("Port:", txtProxyPort);
  txtProxyUsername = Named(new QLineEdit(pnlClientOptions), "txtProxyUsername");
  options->addRow("Username:", txtProxyUsername);
  txtProxyPassword = Named(new QLineEdit(pnlClientOptions), "txtProxyPassword");
  MaskPassword(txtProxyPassword);
  options->addRow("Password:", txtProxyPassword);
  options->addRow(Separator(pnlClientOptions));
  txtUser = Named(new QLineEdit(pnlClientOptions), "txtUser");
  options->addRow("User", txtUser);
  txtPassword = Named(new QLineEdit(pnlClientOptions), "txtPassword");
  MaskPassword(txtPassword);
  options->addRow("Password", txtPassword);
  leftLayout->addWidget(pnlClientOptions);

  chkTrace = Named(new QCheckBox("Trace", this), "chkTrace");
  chkTrace->setToolTip("Log every frame received and sent");
  leftLayout->addWidget(chkTrace);
  // Takes the spare height at the bottom, so the controls stay together at the top.
  leftLayout->addStretch(1);

  connect(btnCAFile, &QToolButton::clicked, this, [this] {
    // The dialog opens in the folder of the file named now: for /etc/ssl/ca.pem that is /etc/ssl.
    // A relative path is resolved against the working directory first.
    QString start = txtCAFile->text().isEmpty() ? QString() : QFileInfo(txtCAFile->text()).absolutePath();
    QString file = QFileDialog::getOpenFileName(this, "CA file", start,
                                                "Certificates (*.pem *.crt *.cer);;All files (*)");
    // A cancelled dialog returns an empty name, and the path entered before then stays.
    if (!file.isEmpty()) txtCAFile->setText(file);
  });
}
