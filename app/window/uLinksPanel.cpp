/*
 * Lays out three columns in one grid: a heading in row 0, a sorted list in row 1 and a small form
 * in row 2. The constructor only builds the widgets and sets their first values. Mouse events on
 * the lists go to the aClicks object, and the buttons and edits are public for the panel's user to
 * connect and read.
 */
#include "uLinksPanel.h"

#include <QComboBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>

#include "uDallowWidgets.h"

using namespace dallow;

TfraLinks::TfraLinks(QObject* aClicks, QWidget* aParent) : QWidget(aParent) {
  setObjectName("pnlLinks");
  auto* columns = new QGridLayout(this);
  columns->setContentsMargins(0, 0, 0, 0);

  // Gives the three lists the same behaviour, so a change here reaches them all. It captures by
  // reference, which is fine because it is only called inside the constructor.
  auto makeList = [&](const char* aName) {
    auto* list = Named(new QListWidget(this), aName);
    // A sorted list places a new item by its text, so a row number kept from before an insertion
    // may point at another item afterwards.
    list->setSortingEnabled(true);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    // With this policy a right click shows no menu by itself: the list emits
    // customContextMenuRequested instead.
    list->setContextMenuPolicy(Qt::CustomContextMenu);
    // An item view gets its mouse events on its viewport, so a filter on the list itself would
    // miss the clicks.
    list->viewport()->installEventFilter(aClicks);
    return list;
  };

  // Sessions.
  columns->addWidget(Heading("Sessions", 4, this), 0, 0);
  listSessions = makeList("listSessions");
  columns->addWidget(listSessions, 1, 0);
  auto* sessionBox = new QFormLayout;
  btnSessionOpen = Named(new QPushButton("Open Sess&ion", this), "btnSessionOpen");
  txtSession = Named(new QLineEdit("session", this), "txtSession");
  sessionBox->addRow(btnSessionOpen);
  sessionBox->addRow(txtSession);
  columns->addLayout(sessionBox, 2, 0, Qt::AlignTop);

  // Sender links.
  columns->addWidget(Heading("Sender Links", 4, this), 0, 1);
  listSenderLinks = makeList("listSenderLinks");
  columns->addWidget(listSenderLinks, 1, 1);
  auto* senderBox = new QFormLayout;
  btnNewSenderLink = Named(new QPushButton("New S&ender Link", this), "btnNewSenderLink");
  txtSenderLink = Named(new QLineEdit("snd-link", this), "txtSenderLink");
  txtSenderSource = Named(new QLineEdit(this), "txtSenderSource");
  cboLinkSendMode = Named(new QComboBox(this), "cboLinkSendMode");
  cboLinkSendMode->addItems({"Unsettled", "Settled", "Mixed"});
  cboLinkSendMode->setCurrentIndex(2);
  senderBox->addRow(btnNewSenderLink);
  senderBox->addRow("Name", txtSenderLink);
  senderBox->addRow("Source", txtSenderSource);
  senderBox->addRow("SendMode", cboLinkSendMode);
  columns->addLayout(senderBox, 2, 1, Qt::AlignTop);

  // Receiver links.
  columns->addWidget(Heading("Receiver Links", 4, this), 0, 2);
  listReceiverLinks = makeList("listReceiverLinks");
  columns->addWidget(listReceiverLinks, 1, 2);
  auto* receiverBox = new QFormLayout;
  btnNewReceiverLink = Named(new QPushButton("New &Receiver Link", this), "btnNewReceiverLink");
  txtReceiverLink = Named(new QLineEdit("rcv-link", this), "txtReceiverLink");
  txtReceiverTarget = Named(new QLineEdit(this), "txtReceiverTarget");
  cboLinkReadMode = Named(new QComboBox(this), "cboLinkReadMode");
  cboLinkReadMode->addItems({"Auto", "Manual"});
  cboLinkReadMode->setCurrentIndex(0);
  receiverBox->addRow(btnNewReceiverLink);
  receiverBox->addRow("Name", txtReceiverLink);
  receiverBox->addRow("Target", txtReceiverTarget);
  receiverBox->addRow("ReadMode", cboLinkReadMode);
  columns->addLayout(receiverBox, 2, 2, Qt::AlignTop);
  for (int c = 0; c < 3; ++c) columns->setColumnStretch(c, 1);
  // Only the row of the lists stretches, so they take the spare height.
  columns->setRowStretch(1, 1);
}
