// SPDX-License-Identifier: MIT

#include "ui/window_accessibility.h"

#include "ui/chat_window.h"
#include "ui/login_window.h"

#include <QAccessible>
#include <QAccessibleWidget>

namespace {

QAccessibleInterface* window_interface(const QString& class_name, QObject* object)
{
    if (class_name == QLatin1StringView(LoginWindow::staticMetaObject.className()) ||
        class_name == QLatin1StringView(ChatWindow::staticMetaObject.className()))
        return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Window);
    return nullptr;
}

} // namespace

void install_window_accessibility()
{
    QAccessible::installFactory(window_interface);
}
