// SPDX-License-Identifier: MIT

#include "ui/window_keys.h"

#include <QApplication>
#include <QKeySequence>
#include <QShortcut>
#include <QWidget>

void add_close_and_quit_keys(QWidget* window)
{
    auto* close_shortcut = new QShortcut(QKeySequence::Close, window);
    close_shortcut->setObjectName(QStringLiteral("close_shortcut"));
    QObject::connect(close_shortcut, &QShortcut::activated, window, &QWidget::close);
    auto* quit_shortcut = new QShortcut(QKeySequence::Quit, window);
    quit_shortcut->setObjectName(QStringLiteral("quit_shortcut"));
    QObject::connect(quit_shortcut, &QShortcut::activated, qApp, &QApplication::closeAllWindows);
}
