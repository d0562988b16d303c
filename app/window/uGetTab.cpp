/*
 * Builds the form that describes one fetch of messages and reads the chosen outcome back from it.
 * The constructor makes the fields and ties the Browse box to the outcome list. The fields and the
 * button are public for the page's user to read and connect, while Outcome turns the list's row
 * into a TGetOutcome.
 */
#include "uGetTab.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "uDallowWidgets.h"

using dallow::Named;

TfraGetMessages::TfraGetMessages(int aTimeoutMs, QWidget* aParent) : QWidget(aParent) {
  setObjectName("tsGet");
  auto* layout = new QHBoxLayout(this);
  auto* form = new QFormLayout;
  txtGetSource = Named(new QLineEdit(this), "txtGetSource");
  txtGetSource->setPlaceholderText("the Target of the receiver links");
  form->addRow("Address", txtGetSource);
  spnGetCount = Named(new QSpinBox(this), "spnGetCount");
  spnGetCount->setRange(1, 1000000);
  spnGetCount->setValue(1);
  form->addRow("Count", spnGetCount);
  spnGetTimeout = Named(new QSpinBox(this), "spnGetTimeout");
  // The range is set before the value because a QSpinBox clamps what it is given: an aTimeoutMs of
  // 0 shows as 1, and the default maximum of 99 would cut a longer time-out.
  spnGetTimeout->setRange(1, 3600000);
  spnGetTimeout->setSingleStep(1000);
  spnGetTimeout->setSuffix(" ms");
  spnGetTimeout->setValue(aTimeoutMs);
  spnGetTimeout->setToolTip("How long the messages are waited for, in all");
  form->addRow("Time-out", spnGetTimeout);
  cboGetOutcome = Named(new QComboBox(this), "cboGetOutcome");
  cboGetOutcome->addItems({"Accept", "Reject", "Release", "Requeue"});
  // The enumerators serve as row numbers here, so the items above must stay in TGetOutcome's
  // order.
  cboGetOutcome->setItemData(goRelease, "Back to the queue as it was", Qt::ToolTipRole);
  cboGetOutcome->setItemData(goRequeue, "Back to the queue as a failed delivery (modified, delivery-failed)",
                             Qt::ToolTipRole);
  cboGetOutcome->setCurrentIndex(goAccept);
  form->addRow("Outcome", cboGetOutcome);
  chkBrowse = Named(new QCheckBox("Browse (copies: the broker keeps the messages)", this), "chkBrowse");
  form->addRow(chkBrowse);
  btnGetMessage = Named(new QPushButton("&Get Message", this), "btnGetMessage");
  auto* left = new QVBoxLayout;
  left->addWidget(btnGetMessage);
  left->addStretch(1);
  layout->addLayout(left);
  layout->addLayout(form);
  layout->addStretch(1);
  // A browsed message is settled by nobody: no outcome to choose.
  connect(chkBrowse, &QCheckBox::toggled, cboGetOutcome,
          [this](bool aOn) { cboGetOutcome->setEnabled(!aOn); });
}

TGetOutcome TfraGetMessages::Outcome() const {
  // Without a current row the index is -1, which falls back to goAccept. Browse only disables the
  // list, so the last choice is still returned then.
  const int index = cboGetOutcome->currentIndex();
  return index >= goAccept && index <= goRequeue ? static_cast<TGetOutcome>(index) : goAccept;
}
