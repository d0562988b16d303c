// The left panel: Start, Stop and About, the connection's options (with
// named profiles of them) and the trace switch.
#pragma once

#include <QWidget>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QToolButton;

class TfraOptions : public QWidget {
  Q_OBJECT

 public:
  // aKeys filters the key presses of the profile's name (Enter saves).
  TfraOptions(QObject* aKeys, QWidget* aParent = nullptr);

  QPushButton* btnStart = nullptr;
  QPushButton* btnStop = nullptr;
  QToolButton* btnAbout = nullptr;
  QWidget* pnlClientOptions = nullptr;
  QComboBox* cboProfile = nullptr;
  QPushButton* btnSaveProfile = nullptr;
  QPushButton* btnDeleteProfile = nullptr;
  QLineEdit* txtHost = nullptr;
  QLineEdit* txtDefaultPort = nullptr;
  QLineEdit* txtSSLPort = nullptr;
  QCheckBox* chkTLS = nullptr;
  QCheckBox* chkVerifyCertificate = nullptr;
  QLineEdit* txtCAFile = nullptr;
  QToolButton* btnCAFile = nullptr;
  QLineEdit* txtIdleTimeout = nullptr;
  QCheckBox* chkWebSocket = nullptr;
  QCheckBox* chkReconnect = nullptr;
  QLineEdit* txtWSPath = nullptr;
  QCheckBox* chkProxy = nullptr;
  QLineEdit* txtProxyHost = nullptr;
  QLineEdit* txtProxyPort = nullptr;
  QLineEdit* txtProxyUsername = nullptr;
  QLineEdit* txtProxyPassword = nullptr;
  QLineEdit* txtUser = nullptr;
  QLineEdit* txtPassword = nullptr;
  QCheckBox* chkTrace = nullptr;
};
