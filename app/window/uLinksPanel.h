// The three columns of the page "AMQP 1.0.0": the open sessions, and the
// sender and receiver links of the chosen session, each with the button
// and the edits that open one.
#pragma once

#include <QWidget>

class QComboBox;
class QLineEdit;
class QListWidget;
class QPushButton;

class TfraLinks : public QWidget {
  Q_OBJECT

 public:
  // aClicks filters the mouse on the lists (a click runs its handler).
  TfraLinks(QObject* aClicks, QWidget* aParent = nullptr);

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
};
