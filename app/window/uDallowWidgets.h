// Small helpers that build the window's controls, shared by its parts.
#pragma once

#include <QFont>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QString>
#include <QWidget>

namespace dallow {

// aWidget with the object name aName (the control's name in the window).
template <class T>
T* Named(T* aWidget, const char* aName) {
  aWidget->setObjectName(QString::fromLatin1(aName));
  return aWidget;
}

// A bold heading, aPointSizeDelta points larger than the text around it.
inline QLabel* Heading(const QString& aText, int aPointSizeDelta, QWidget* aParent) {
  auto* label = new QLabel(aText, aParent);
  QFont font = label->font();
  font.setBold(true);
  font.setPointSize(font.pointSize() + aPointSizeDelta);
  label->setFont(font);
  return label;
}

// A thin line between groups of controls.
inline QFrame* Separator(QWidget* aParent) {
  auto* line = new QFrame(aParent);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  return line;
}

// A password edit that shows "*" for each character.
inline void MaskPassword(QLineEdit* aEdit) {
  aEdit->setEchoMode(QLineEdit::Password);
  aEdit->setStyleSheet("lineedit-password-character: 42");
}

// A pane whose content keeps the room it needs and scrolls when the window
// is smaller than that.
inline QScrollArea* Scrolled(QWidget* aContent) {
  auto* area = new QScrollArea(aContent->parentWidget());
  area->setWidget(aContent);
  area->setWidgetResizable(true);
  area->setFrameShape(QFrame::NoFrame);
  return area;
}

}  // namespace dallow
