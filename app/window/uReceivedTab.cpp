/*
 * Shows received messages in a table with a details pane, and hands them out again for copying,
 * saving or sending. Rows arrive in batches through AddRows, which also drops the oldest rows,
 * details and whole messages to stay within limits. FMessagesFrom and FMessageBytes track which
 * rows still hold a whole message and how large those are together, so code that removes rows or
 * messages must update both. The filter only hides rows; it never removes them.
 */
#include "uReceivedTab.h"

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSplitter>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <set>

#include "uDallowWidgets.h"

using dallow::Named;

namespace {

// Must match the header labels and the cells array in AddRows, which is indexed up to this number.
constexpr int kColumns = 5;
// The whole message (UTF-8 JSON) and its details are kept on the row's first item.
constexpr int kDetailsRole = Qt::UserRole;
constexpr int kMessageRole = Qt::UserRole + 1;

}  // namespace

TfraReceived::TfraReceived(QWidget* aParent) : QWidget(aParent) {
  setObjectName("tsReceived");
  auto* layout = new QVBoxLayout(this);
  auto* tools = new QHBoxLayout;
  txtFilter = Named(new QLineEdit(this), "txtFilter");
  txtFilter->setPlaceholderText("Filter: rows whose link, id, subject or body hold this text");
  txtFilter->setClearButtonEnabled(true);
  lblReceivedCount = Named(new QLabel(this), "lblReceivedCount");
  btnClearReceived = Named(new QPushButton("Clear", this), "btnClearReceived");
  btnCopyReceived = Named(new QPushButton("Copy", this), "btnCopyReceived");
  btnCopyReceived->setToolTip("The chosen messages as JSON lines to the clipboard");
  btnSaveReceived = Named(new QPushButton("Save...", this), "btnSaveReceived");
  btnSaveReceived->setToolTip("The chosen messages (all shown when none is chosen) as a JSON-lines file");
  btnRepublish = Named(new QPushButton("Re-publish", this), "btnRepublish");
  btnRepublish->setToolTip("Send the chosen messages, whole, through the chosen sender link");
  auto* filter = new QHBoxLayout;
  filter->addWidget(txtFilter, 1);
  filter->addWidget(lblReceivedCount);
  layout->addLayout(filter);
  tools->addWidget(btnClearReceived);
  tools->addWidget(btnCopyReceived);
  tools->addWidget(btnSaveReceived);
  tools->addWidget(btnRepublish);
  tools->addStretch(1);
  layout->addLayout(tools);
  auto* split = Named(new QSplitter(Qt::Horizontal, this), "splReceived");
  tblMessages = Named(new QTableWidget(0, kColumns, split), "tblMessages");
  tblMessages->setHorizontalHeaderLabels({"Time", "Link", "Message-Id", "Subject", "Body"});
  tblMessages->horizontalHeader()->setStretchLastSection(true);
  tblMessages->verticalHeader()->setVisible(false);
  tblMessages->setSelectionBehavior(QAbstractItemView::SelectRows);
  tblMessages->setSelectionMode(QAbstractItemView::ExtendedSelection);
  tblMessages->setEditTriggers(QAbstractItemView::NoEditTriggers);
  memoMessageDetails = Named(new QPlainTextEdit(split), "memoMessageDetails");
  memoMessageDetails->setReadOnly(true);
  memoMessageDetails->setLineWrapMode(QPlainTextEdit::NoWrap);
  split->addWidget(tblMessages);
  split->addWidget(memoMessageDetails);
  split->setStretchFactor(0, 3);
  split->setStretchFactor(1, 2);
  layout->addWidget(split, 1);
  // Fills the label for the empty table, before any signal is connected.
  ShowCount();

  connect(txtFilter, &QLineEdit::textChanged, this, [this] { ApplyFilter(); });
  connect(btnClearReceived, &QPushButton::clicked, this, [this] { Clear(); });
  connect(btnCopyReceived, &QPushButton::clicked, this, [this] { CopyMessages(); });
  connect(btnSaveReceived, &QPushButton::clicked, this, [this] { emit saveRequested(); });
  connect(btnRepublish, &QPushButton::clicked, this, [this] { emit republishRequested(); });
  connect(tblMessages, &QTableWidget::itemSelectionChanged, this, [this] { ShowDetails(); });
}

int TfraReceived::Total() const {
  return tblMessages->rowCount();
}

// Walks through all rows, so its cost grows with the table. ShowCount calls it once per batch or
// filter change, not once per row.
int TfraReceived::Shown() const {
  int shown = 0;
  for (int row = 0; row < tblMessages->rowCount(); ++row) shown += tblMessages->isRowHidden(row) ? 0 : 1;
  return shown;
}

void TfraReceived::ShowCount() {
  lblReceivedCount->setText(QString("%1 shown of %2").arg(Shown()).arg(Total()));
}

// A row must pass both tests: its link equals FLink exactly, unless that is empty, and the filter
// text occurs in one of the columns after the time, in any case. The row's items must exist
// already, as they are used without a null check.
bool TfraReceived::RowMatches(int aRow) const {
  if (!FLink.isEmpty() && tblMessages->item(aRow, 1)->text() != FLink) return false;
  const QString text = txtFilter->text();
  if (text.isEmpty()) return true;
  for (int c = 1; c < kColumns; ++c)
    if (tblMessages->item(aRow, c)->text().contains(text, Qt::CaseInsensitive)) return true;
  return false;
}

void TfraReceived::SetLink(const QString& aLink) {
  FLink = aLink;
  ApplyFilter();
}

void TfraReceived::ApplyFilter() {
  // Tens of thousands of rows: one repaint at the end.
  tblMessages->setUpdatesEnabled(false);
  for (int row = 0; row < tblMessages->rowCount(); ++row) tblMessages->setRowHidden(row, !RowMatches(row));
  tblMessages->setUpdatesEnabled(true);
  ShowCount();
}

void TfraReceived::Clear() {
  tblMessages->setRowCount(0);
  memoMessageDetails->clear();
  // Both counters go back to zero with the rows, or the next AddRows would subtract messages that
  // are gone.
  FMessagesFrom = 0;
  FMessageBytes = 0;
  ShowCount();
  emit countChanged(0);
}

// Works in a fixed order: remove the excess at the top, append the new rows, then strip old
// details and messages. The later steps rely on the row numbers left by the earlier ones.
void TfraReceived::AddRows(std::vector<TRow>&& aRows) {
  if (aRows.empty()) return;
  QScrollBar* bar = tblMessages->verticalScrollBar();
  // Read before the table changes, since new rows move the maximum. A user who has scrolled up is
  // not pulled back to the end.
  const bool followEnd = bar->value() >= bar->maximum();
  tblMessages->setUpdatesEnabled(false);
  const int count = static_cast<int>(aRows.size());
  // If kMaxRows were 100, 95 rows and a batch of 10 would give an excess of 5. The second operand
  // keeps it from going beyond the rows present, and a result of zero or less means there is room.
  const int excess = std::min(tblMessages->rowCount() + count - kMaxRows, tblMessages->rowCount());
  if (excess > 0) {
    // Starts at FMessagesFrom because the rows before it gave up their messages, and their bytes,
    // earlier.
    for (int row = FMessagesFrom; row < excess; ++row)
      FMessageBytes -=
          static_cast<std::size_t>(tblMessages->item(row, 0)->data(kMessageRole).toByteArray().size());
    tblMessages->model()->removeRows(0, excess);
    // The remaining rows moved up by excess, so the mark moves with them. With a mark of 3 and an
    // excess of 5 it stops at 0.
    FMessagesFrom = std::max(0, FMessagesFrom - excess);
  }
  const int first = tblMessages->rowCount();
  tblMessages->setRowCount(first + count);
  for (int i = 0; i < count; ++i) {
    TRow& r = aRows[static_cast<std::size_t>(i)];
    const QString* cells[] = {&r.Time, &r.Link, &r.MessageId, &r.Subject, &r.Body};
    for (int c = 0; c < kColumns; ++c) {
      auto* item = new QTableWidgetItem(*cells[c]);  // the table owns its items
      item->setToolTip(*cells[c]);
      tblMessages->setItem(first + i, c, item);
    }
    QTableWidgetItem* head = tblMessages->item(first + i, 0);
    head->setData(kDetailsRole, r.Details);
    const QByteArray json = QByteArray::fromStdString(r.JSON);
    // Counts the size of the same byte array that is stored, so the later subtractions match it
    // exactly.
    FMessageBytes += static_cast<std::size_t>(json.size());
    head->setData(kMessageRole, json);
    // Comes after the cells are set, because RowMatches reads them.
    tblMessages->setRowHidden(first + i, !RowMatches(first + i));
  }
  // Only the newest rows keep their details, and their whole messages as
  // far as they fit.
  const int keepFrom = tblMessages->rowCount() - kMaxDetailsKept;
  // Visits only rows that have just become too old. If kMaxDetailsKept were 100, growing from 105
  // to 115 rows gives a keepFrom of 15, and rows 5 to 14 are cleared; rows 0 to 4 were cleared
  // before.
  for (int row = std::max(0, keepFrom - count); row < keepFrom; ++row)
    tblMessages->item(row, 0)->setData(kDetailsRole, QVariant());
  // Gives up whole messages from the oldest row on until the rest fits. Afterwards no row before
  // FMessagesFrom holds a message. One message larger than the limit is given up too, even as the
  // newest.
  while (FMessageBytes > kMaxMessageBytes && FMessagesFrom < tblMessages->rowCount()) {
    QTableWidgetItem* head = tblMessages->item(FMessagesFrom++, 0);
    FMessageBytes -= static_cast<std::size_t>(head->data(kMessageRole).toByteArray().size());
    head->setData(kMessageRole, QVariant());
  }
  tblMessages->setUpdatesEnabled(true);
  if (followEnd) tblMessages->scrollToBottom();
  ShowCount();
  emit countChanged(Total());
}

void TfraReceived::ShowDetails() {
  const QList<QTableWidgetItem*> selected = tblMessages->selectedItems();
  if (selected.isEmpty()) return memoMessageDetails->clear();
  // With several rows selected, the first item in Qt's list decides which details appear. An
  // invalid value means the details were dropped, which differs from details that are empty text.
  const QVariant details = tblMessages->item(selected.first()->row(), 0)->data(kDetailsRole);
  memoMessageDetails->setPlainText(
      details.isValid() ? details.toString()
                        : QString("Only the newest %1 messages keep their details.").arg(kMaxDetailsKept));
}

// The set removes the repeats that come from selecting whole rows and puts the result in table
// order, whatever order the rows were clicked in. Rows hidden by the filter are left out. If that
// leaves none and aAllWhenNone is set, all shown rows are taken.
std::vector<std::string> TfraReceived::ChosenMessages(bool aAllWhenNone, int* aMissing) const {
  std::set<int> rows;
  for (const QTableWidgetItem* item : tblMessages->selectedItems())
    if (!tblMessages->isRowHidden(item->row())) rows.insert(item->row());
  if (rows.empty() && aAllWhenNone)
    for (int row = 0; row < tblMessages->rowCount(); ++row)
      if (!tblMessages->isRowHidden(row)) rows.insert(row);
  std::vector<std::string> out;
  int missing = 0;
  for (const int row : rows) {
    const QVariant json = tblMessages->item(row, 0)->data(kMessageRole);
    if (json.isValid())
      out.push_back(json.toByteArray().toStdString());
    else
      ++missing;
  }
  if (aMissing) *aMissing = missing;
  return out;
}

// On success aError may still carry a note about messages left out, so the caller must go by the
// return value. aError is not cleared when there is nothing to say, and aWritten is set only on
// success.
bool TfraReceived::SaveMessages(const QString& aPath, QString& aError, int* aWritten) const {
  int missing = 0;
  const std::vector<std::string> lines = ChosenMessages(true, &missing);
  QByteArray bytes;
  for (const std::string& line : lines) bytes += QByteArray::fromStdString(line) + '\n';
  QFile file(aPath);
  // A short write counts as a failure too, not just a file that will not open.
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size()) {
    aError = "cannot write " + aPath + ": " + file.errorString();
    return false;
  }
  if (missing > 0) aError = QString("%1 older messages no longer kept whole were left out").arg(missing);
  if (aWritten) *aWritten = static_cast<int>(lines.size());
  return true;
}

// Unlike SaveMessages it does not fall back to all rows. With nothing to copy the clipboard keeps
// its content and the result is 0. Chosen rows whose message is no longer kept are missing from
// the number returned.
int TfraReceived::CopyMessages() const {
  const std::vector<std::string> lines = ChosenMessages(false);
  QString text;
  for (const std::string& line : lines) text += QString::fromStdString(line) + '\n';
  if (!lines.empty()) QApplication::clipboard()->setText(text);
  return static_cast<int>(lines.size());
}
