// The page "Get Messages": takes up to Count messages from an address
// within the time-out over a receiver link of its own, settles each with the
// outcome chosen, or, with Browse, only looks at them (the broker keeps
// them; nothing is settled).
#pragma once

#include <QWidget>

#include "uDallowWork.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QSpinBox;

class TfraGetMessages : public QWidget {
  Q_OBJECT

 public:
  // aTimeoutMs: the time-out shown at first.
  explicit TfraGetMessages(int aTimeoutMs, QWidget* aParent = nullptr);

  // Where the messages come from; empty: the Target of the receiver links.
  QLineEdit* txtGetSource = nullptr;
  QSpinBox* spnGetCount = nullptr;
  QSpinBox* spnGetTimeout = nullptr;  // milliseconds
  // Items "Accept", "Reject", "Release", "Requeue" (TGetOutcome's order).
  QComboBox* cboGetOutcome = nullptr;
  QCheckBox* chkBrowse = nullptr;
  QPushButton* btnGetMessage = nullptr;

  TGetOutcome Outcome() const;
};
