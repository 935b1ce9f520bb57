// SPDX-License-Identifier: MIT

#pragma once

#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <chrono>

// Reads and closes each modal message box that opens while the watcher lives, from a timer of
// the event loop that the box runs. A box stays open for `hold` before it is closed.
//
// The boxes seen are checked in one line, format included:
//     QCOMPARE(watcher.dialogs(), (DialogWatcher::Dialogs{{QMessageBox::Critical, title, text}}));
class DialogWatcher : public QObject
{
    Q_OBJECT

public:
    struct Dialog
    {
        QMessageBox::Icon icon;
        QString title;
        QString text;
        // The window shows every text as plain text, whatever it holds.
        Qt::TextFormat format = Qt::PlainText;

        friend bool operator==(const Dialog&, const Dialog&) = default;
    };
    using Dialogs = QList<Dialog>;

    explicit DialogWatcher(std::chrono::milliseconds hold = std::chrono::milliseconds(0));

    const Dialogs& dialogs() const { return seen; }

private:
    void look();

    std::chrono::milliseconds hold;
    QTimer poll;
    QPointer<QMessageBox> current;
    Dialogs seen;
};

// How QCOMPARE shows a dialog that differs.
char* toString(const DialogWatcher::Dialog& dialog);
