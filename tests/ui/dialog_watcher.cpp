// SPDX-License-Identifier: MIT

#include "tests/ui/dialog_watcher.h"

#include <QApplication>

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
    // A box held for 50 ms is met by about ten polls; only the first records it.
    if (!box || box == current)
        return;
    current = box;
    seen.append({box->icon(), box->windowTitle(), box->text(), box->textFormat()});
    // With the box as context, the call is dropped if the box is deleted first.
    QTimer::singleShot(hold, box, [box] { box->done(QMessageBox::Ok); });
}
