// The page "Publish Messages": the one-line text and Send Message, a
// multi-line body, a file sent as a data section, the common properties and
// the application properties (a table that grows: its last row is always
// empty, and filling its key adds a new one).
#pragma once

#include <QWidget>
#include <memory>
#include <string>

#include "zeqAMQP1_Message.h"

class QCheckBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTableWidget;
class QToolButton;

class TfraPublish : public QWidget {
  Q_OBJECT

 public:
  explicit TfraPublish(QWidget* aParent = nullptr);

  QPushButton* btnSendMessage = nullptr;
  QLineEdit* txtSendMessage = nullptr;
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
  // Removes the chosen rows of the application properties.
  QPushButton* btnRemoveProperty = nullptr;

  // The message the page describes, with aMessageId unless the page names
  // one; raises with the field named for a value that cannot be sent.
  std::unique_ptr<zeq::TzeqAMQP1Message> Message(const std::string& aMessageId) const;
  void RemoveChosenProperties();

 signals:
  // Enter in the line, or Ctrl+Enter in the body.
  void sendRequested();

 private:
  // Keeps exactly one empty row at the end of the properties.
  void KeepEmptyLastRow();
};
