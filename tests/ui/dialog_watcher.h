// SPDX-License-Identifier: MIT

#pragma once

#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>

// Reads and closes each modal message box that opens while the watcher lives, from a timer of
// the event loop that the box runs. A box stays open for `hold` before it is closed.
class DialogWatcher : public QObject
{
    Q_OBJECT

public:
    struct Dialog
    {
        QMessageBox::Icon icon;
        QString title;
        QString text;
        Qt::TextFormat format;
    };

    explicit DialogWatcher(std::chrono::milliseconds hold = std::chrono::milliseconds(0));

    const QList<Dialog>& dialogs() const { return seen; }

private:
    void look();

    std::chrono::milliseconds hold;
    QTimer poll;
    QPointer<QMessageBox> current;
    QList<Dialog> seen;
};
