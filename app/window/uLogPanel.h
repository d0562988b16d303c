// The log pane: the log, Clear and Save under it, and the status line.
#pragma once

#include <QWidget>

class QLabel;
class QPlainTextEdit;
class QPushButton;

class TfraLog : public QWidget {
  Q_OBJECT

 public:
  // aEvents filters the log's tooltips and the status line's resizes;
  // the log keeps the newest aMaxLines lines.
  TfraLog(QObject* aEvents, int aMaxLines, QWidget* aParent = nullptr);

  QPlainTextEdit* memoLog = nullptr;
  QPushButton* btnClearLog = nullptr;
  QPushButton* btnSaveLog = nullptr;
  QLabel* lblStatus = nullptr;
};
