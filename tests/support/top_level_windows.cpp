// SPDX-License-Identifier: MIT

#include "tests/support/top_level_windows.h"

#include <QApplication>
#include <QList>
#include <QPointer>
#include <QWidget>

void delete_top_level_windows()
{
    // Collected first: deleting one window may delete others with it.
    QList<QPointer<QWidget>> windows;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (!widget->parentWidget())
            windows.append(widget);
    }
    for (const QPointer<QWidget>& window : std::as_const(windows))
        delete window.data();
}
