#include "uLogPanel.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "uDallowWidgets.h"

using namespace dallow;

TfraLog::TfraLog(QObject* aEvents, int aMaxLines, QWidget* aParent) : QWidget(aParent) {
  setObjectName("pnlLog");
  auto* logLayout = new QVBoxLayout(this);
  logLayout->setContentsMargins(0, 0, 0, 0);
  memoLog = Named(new QPlainTextEdit(this), "memoLog");
  memoLog->setReadOnly(true);
  memoLog->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  memoLog->setLineWrapMode(QPlainTextEdit::NoWrap);
  memoLog->setMaximumBlockCount(aMaxLines);  // the oldest lines go first
  memoLog->viewport()->setMouseTracking(true);
  memoLog->viewport()->installEventFilter(aEvents);  // a long line's whole text as its tooltip
  logLayout->addWidget(memoLog, 1);
  auto* statusRow = new QHBoxLayout;
  btnClearLog = Named(new QPushButton("&Clear", this), "btnClearLog");
  btnClearLog->setToolTip("Clear the log (Ctrl+L)");
  btnSaveLog = Named(new QPushButton("Sa&ve...", this), "btnSaveLog");
  lblStatus = Named(new QLabel(this), "lblStatus");
  lblStatus->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // However long the status, it never widens the window: it is cut to the
  // room it has (see ShowStatus).
  lblStatus->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  lblStatus->setMinimumWidth(0);
  lblStatus->installEventFilter(aEvents);
  statusRow->addWidget(btnClearLog);
  statusRow->addWidget(btnSaveLog);
  statusRow->addWidget(lblStatus, 1);
  logLayout->addLayout(statusRow);
}
