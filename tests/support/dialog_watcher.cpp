// SPDX-License-Identifier: MIT

#include "tests/support/dialog_watcher.h"

#include <QApplication>
#include <QMetaEnum>
#include <QTest>

// Checks every 5 ms for an active modal message box, records what it shows and closes it with Ok
// once `hold` has passed.
DialogWatcher::DialogWatcher(std::chrono::milliseconds hold)
    : hold(hold)
{
    poll.setInterval(std::chrono::milliseconds(5));
    connect(&poll, &QTimer::timeout, this, &DialogWatcher::look);
    poll.start();
}

void DialogWatcher::look()
{
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    // An open box is met again by later polls, so `current` keeps it from being recorded twice.
    if (!box || box == current)
        return;
    current = box;
    seen.append({box->icon(), box->windowTitle(), box->text(), box->textFormat()});
    // With the box as the context object, the call is dropped if the box is destroyed first.
    QTimer::singleShot(hold, box, [box] { box->done(QMessageBox::Ok); });
}

char* toString(const DialogWatcher::Dialog& dialog)
{
    const char* icon = QMetaEnum::fromType<QMessageBox::Icon>().valueToKey(dialog.icon);
    const char* format = QMetaEnum::fromType<Qt::TextFormat>().valueToKey(dialog.format);
    return QTest::toString(QStringLiteral("%1 \"%2\": \"%3\" (%4)")
                               .arg(QString::fromLatin1(icon ? icon : "?"), dialog.title,
                                    dialog.text, QString::fromLatin1(format ? format : "?")));
}
