// SPDX-License-Identifier: MIT

#include "ui/message_dialog.h"

// Runs a message box from the stack in a nested event loop, destroying it on return.
void show_message_dialog(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                         const QString& text)
{
    QMessageBox box(icon, title, text, QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}
