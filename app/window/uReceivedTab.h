// The page "Received Messages": a row per message received (Time, Link,
// Message-Id, Subject, Body), the chosen one's sections in the details, and
// the tools for them: a filter by text (the count says how many are shown
// of how many), Clear, Copy and Save (whole messages as JSON lines, one per
// line, as amqp1-cli receive --format json writes them and amqp1-cli send
// --from reads them) and Re-publish (asked of the window, which owns the
// connection).
#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>
#include <cstddef>
#include <string>
#include <vector>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTableWidget;

class TfraReceived : public QWidget {
  Q_OBJECT

 public:
  struct TRow {
    QString Time, Link, MessageId, Subject, Body, Details;
    std::string JSON;  // the whole message, one line
  };
  // The last kMaxRows messages are kept; the newest kMaxDetailsKept keep
  // their details, and as many of the newest as fit in kMaxMessageBytes
  // keep their whole message for Copy, Save and Re-publish.
  static constexpr int kMaxRows = 50000;
  static constexpr int kMaxDetailsKept = 1000;
  static constexpr std::size_t kMaxMessageBytes = 64u << 20;

  explicit TfraReceived(QWidget* aParent = nullptr);

  QTableWidget* tblMessages = nullptr;
  QPlainTextEdit* memoMessageDetails = nullptr;
  QLineEdit* txtFilter = nullptr;
  QLabel* lblReceivedCount = nullptr;  // "3 shown of 10"
  QPushButton* btnClearReceived = nullptr;
  QPushButton* btnCopyReceived = nullptr;
  QPushButton* btnSaveReceived = nullptr;
  QPushButton* btnRepublish = nullptr;

  // Adds rows at the end (the oldest go beyond kMaxRows); the table follows
  // the newest row unless the user has scrolled away from the end.
  void AddRows(std::vector<TRow>&& aRows);
  // Only the messages of link aLink (all for an empty one) and those that
  // hold the filter's text are shown.
  void SetLink(const QString& aLink);
  void ApplyFilter();
  void Clear();
  int Total() const;
  int Shown() const;
  // The whole messages of the chosen rows that are shown, in table order;
  // with none chosen, of every row shown when aAllWhenNone. aMissing: rows
  // too old to keep their message.
  std::vector<std::string> ChosenMessages(bool aAllWhenNone, int* aMissing = nullptr) const;
  // Writes ChosenMessages(true) to aPath, one per line; false with aError.
  bool SaveMessages(const QString& aPath, QString& aError, int* aWritten = nullptr) const;
  // Puts ChosenMessages(false) on the clipboard as lines; how many.
  int CopyMessages() const;
  void ShowDetails();

 signals:
  // The number of rows changed (Total()).
  void countChanged(int aTotal);
  // The user asked to save (Save...), or to send the chosen messages again.
  void saveRequested();
  void republishRequested();

 private:
  bool RowMatches(int aRow) const;
  void ShowCount();
  QString FLink;
  // Rows before this one no longer keep their whole message.
  int FMessagesFrom = 0;
  std::size_t FMessageBytes = 0;
};
