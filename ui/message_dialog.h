// SPDX-License-Identifier: MIT

#pragma once

#include <QMessageBox>
#include <QString>

class QWidget;

// Shows a modal dialog with an OK button and waits until the user closes it. The text is shown
// as plain text, whatever it holds, since it may come from the chat server.
void show_message_dialog(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                         const QString& text);
