/*
 * Collects what the user wants to send and turns it into one message. Send requests from the line
 * and the body edit leave as the signal sendRequested, and Message then reads the fields afresh on
 * each call, so nothing is cached between sends. The properties table keeps itself ready for
 * typing: edits and removals both end in KeepEmptyLastRow. Message throws on a body file it cannot
 * open or a bad TTL, so its caller must be ready to catch.
 */
#include "uPublishTab.h"

#include <QCheckBox>
#include <QFile>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShortcut>
#include <QTableWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <set>

#include "uDallowLogic.h"
#include "uDallowWidgets.h"

using namespace zeq;

using dallow::Named;

namespace {

// The result is UTF-8, whatever the system's locale.
std::string S(const QString& aText) {
  return aText.toStdString();
}

// A cell that was never filled has no item at all, so null counts as empty just like an item
// without text. Blanks do count as text here.
bool RowEmpty(const QTableWidget* aTable, int aRow) {
  for (int c = 0; c < aTable->columnCount(); ++c) {
    const QTableWidgetItem* item = aTable->item(aRow, c);
    if (item && !item->text().isEmpty()) return false;
  }
  return true;
}

}  // namespace

TfraPublish::TfraPublish(QWidget* aParent) : QWidget(aParent) {
  setObjectName("tsPublish");
  auto* publishLayout = new QVBoxLayout(this);
  auto* sendRow = new QHBoxLayout;
  btnSendMessage = Named(new QPushButton("Se&nd Message", this), "btnSendMessage");
  txtSendMessage = Named(new QLineEdit(this), "txtSendMessage");
  sendRow->addWidget(btnSendMessage);
  sendRow->addWidget(txtSendMessage, 1);
  publishLayout->addLayout(sendRow);
  auto* details = new QHBoxLayout;
  auto* bodyBox = new QFormLayout;
  memoSendBody = Named(new QPlainTextEdit(this), "memoSendBody");
  memoSendBody->setPlaceholderText("Multi-line body (sent instead of the line above when not empty)");
  memoSendBody->setMinimumHeight(40);
  bodyBox->addRow("Body", memoSendBody);
  auto* fileRow = new QHBoxLayout;
  txtSendFile = Named(new QLineEdit(this), "txtSendFile");
  txtSendFile->setPlaceholderText("a file's bytes as the body (a data section)");
  btnSendFile = Named(new QToolButton(this), "btnSendFile");
  btnSendFile->setText("...");
  fileRow->addWidget(txtSendFile, 1);
  fileRow->addWidget(btnSendFile);
  bodyBox->addRow("File", fileRow);
  tblAppProperties = Named(new QTableWidget(1, 2, this), "tblAppProperties");
  tblAppProperties->setHorizontalHeaderLabels({"Key", "Value"});
  tblAppProperties->horizontalHeader()->setStretchLastSection(true);
  tblAppProperties->verticalHeader()->setVisible(false);
  tblAppProperties->setMinimumHeight(60);
  tblAppProperties->setToolTip("Type a key in the empty last row to add a property");
  btnRemoveProperty = Named(new QPushButton("Remove", this), "btnRemoveProperty");
  btnRemoveProperty->setToolTip("Remove the chosen application properties");
  auto* propertiesBox = new QVBoxLayout;
  propertiesBox->addWidget(tblAppProperties, 1);
  propertiesBox->addWidget(btnRemoveProperty, 0, Qt::AlignLeft);
  bodyBox->addRow("Application properties", propertiesBox);
  details->addLayout(bodyBox, 3);
  auto* propertyBox = new QFormLayout;
  // Takes the member pointer by reference, because the new edit must end up in the member itself:
  // Message reads the edits through those members.
  auto edit = [&](QLineEdit*& aEdit, const char* aName, const char* aCaption) {
    aEdit = Named(new QLineEdit(this), aName);
    propertyBox->addRow(aCaption, aEdit);
  };
  edit(txtMessageId, "txtMessageId", "Message-id");
  edit(txtCorrelationId, "txtCorrelationId", "Correlation-id");
  edit(txtSubject, "txtSubject", "Subject");
  edit(txtContentType, "txtContentType", "Content-type");
  edit(txtReplyTo, "txtReplyTo", "Reply-to");
  edit(txtTTL, "txtTTL", "TTL (ms)");
  chkDurable = Named(new QCheckBox("Durable", this), "chkDurable");
  propertyBox->addRow(chkDurable);
  details->addLayout(propertyBox, 2);
  publishLayout->addLayout(details, 1);

  // Inserting a row creates no items and so emits no itemChanged, which keeps this handler from
  // calling itself again.
  connect(tblAppProperties, &QTableWidget::itemChanged, this, [this] { KeepEmptyLastRow(); });
  connect(btnRemoveProperty, &QPushButton::clicked, this, [this] { RemoveChosenProperties(); });
  connect(txtSendMessage, &QLineEdit::returnPressed, this, [this] { emit sendRequested(); });
  // Qt tells the main Return key from the Enter key of the number pad, so each needs its own
  // shortcut.
  for (const int key : {Qt::Key_Return, Qt::Key_Enter}) {
    auto* send = new QShortcut(QKeySequence(Qt::CTRL | key), memoSendBody);  // owned by the edit
    // Limits the shortcut to the time when the body edit has the focus.
    send->setContext(Qt::WidgetShortcut);
    connect(send, &QShortcut::activated, this, [this] { emit sendRequested(); });
  }
  connect(btnSendFile, &QToolButton::clicked, this, [this] {
    QString file = QFileDialog::getOpenFileName(this, "Body from a file", txtSendFile->text());
    if (!file.isEmpty()) txtSendFile->setText(file);
  });
}

// Adds a row but never removes one. With one row, typing a key into row 0 makes it non-empty and
// row 1 is inserted after it. Blank rows further up do no harm, as Message skips rows without a
// key.
void TfraPublish::KeepEmptyLastRow() {
  const int rows = tblAppProperties->rowCount();
  if (rows == 0 || !RowEmpty(tblAppProperties, rows - 1)) tblAppProperties->insertRow(rows);
}

void TfraPublish::RemoveChosenProperties() {
  // The set holds each row once, even when both of its cells are selected.
  std::set<int> rows;
  for (const QTableWidgetItem* item : tblAppProperties->selectedItems()) rows.insert(item->row());
  // A cell without an item is not among the selected items, so the current row stands in when
  // nothing was found. It is -1 when there is no current cell.
  if (const int current = tblAppProperties->currentRow(); rows.empty() && current >= 0) rows.insert(current);
  // Goes from the last row to the first, because each removal moves the rows below it up. For rows
  // 1 and 3, removing 1 first would turn 3 into 2 and the wrong row would go next.
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) tblAppProperties->removeRow(*it);
  // A removal does not emit itemChanged, so the empty last row has to be restored by hand.
  KeepEmptyLastRow();
}

std::unique_ptr<TzeqAMQP1Message> TfraPublish::Message(const std::string& aMessageId) const {
  std::unique_ptr<TzeqAMQP1Message> m;
  // A file name wins over both text fields. Otherwise the multi-line body is used, and the single
  // line only when that body is empty.
  if (!txtSendFile->text().isEmpty()) {
    QFile file(txtSendFile->text());
    if (!file.open(QIODevice::ReadOnly))
      throw Exception("Cannot read the body file '" + S(txtSendFile->text()) + "': " + S(file.errorString()));
    const QByteArray bytes = file.readAll();
    m = std::make_unique<TzeqAMQP1Message>();
    m->ApplicationData().AddData(TBytes(bytes.begin(), bytes.end()));
  } else {
    const QString body =
        memoSendBody->toPlainText().isEmpty() ? txtSendMessage->text() : memoSendBody->toPlainText();
    m = std::make_unique<TzeqAMQP1Message>(S(body));
  }
  // Set first as the default: a Message-id typed on the page replaces it in the loop over the
  // properties below.
  m->SetMessageId(aMessageId);
  // The header is touched only when there is something to put in it. A TTL alone also writes the
  // durable flag, as false.
  if (chkDurable->isChecked() || !txtTTL->text().isEmpty()) {
    m->Header().SetDurable(chkDurable->isChecked());
    if (!txtTTL->text().isEmpty()) {
      bool ok = false;
      // Accepts whole numbers from 0 to 4294967295; "-5", "1.5" or "10s" clear ok and end in the
      // exception.
      const uint ttl = txtTTL->text().toUInt(&ok);
      if (!ok) throw Exception("TTL: '" + S(txtTTL->text()) + "' is not a number of milliseconds.");
      m->Header().SetTTL(ttl);
    }
  }
  // Pairs each edit with the setter it feeds, so a further text property needs only one more line
  // here. Empty edits are skipped and their property is not set.
  const struct {
    QLineEdit* Edit;
    void (TzeqAMQP1FrameProperties::*Set)(const std::string&);
  } properties[] = {{txtMessageId, &TzeqAMQP1FrameProperties::SetMessageId},
                    {txtCorrelationId, &TzeqAMQP1FrameProperties::SetCorrelationId},
                    {txtSubject, &TzeqAMQP1FrameProperties::SetSubject},
                    {txtContentType, &TzeqAMQP1FrameProperties::SetContentType},
                    {txtReplyTo, &TzeqAMQP1FrameProperties::SetReplyTo}};
  for (const auto& p : properties)
    if (!p.Edit->text().isEmpty()) (m->Properties().*p.Set)(S(p.Edit->text()));
  TzeqAMQP1Value::TItems items;
  for (int row = 0; row < tblAppProperties->rowCount(); ++row) {
    const QTableWidgetItem* key = tblAppProperties->item(row, 0);
    const QTableWidgetItem* value = tblAppProperties->item(row, 1);
    // A value without a key is dropped silently. The key is trimmed, but the value keeps its
    // blanks.
    if (!key || key->text().trimmed().isEmpty()) continue;
    std::string k = S(key->text().trimmed());
    TzeqAMQP1Value v = PropertyValue(k, value ? S(value->text()) : std::string());
    // The map is built from a flat list in which each key is followed by its value: rows a=1 and
    // b=2 give a, 1, b, 2. Both pushes must stay together and in this order.
    items.push_back(TzeqAMQP1Value::String(k));
    items.push_back(std::move(v));
  }
  if (!items.empty()) m->ApplicationProperties().SetMap(TzeqAMQP1Value::Map(std::move(items)));
  return m;
}
