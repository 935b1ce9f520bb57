// SPDX-License-Identifier: MIT

#include "ui/window_accessibility.h"

#include "ui/chat_window.h"
#include "ui/login_window.h"
#include "ui/status_line.h"

#include <QAccessible>
#include <QAccessibleWidget>

namespace {

// The status line as a status bar, so that screen readers announce what it says; read by its
// text, as Qt reads a label.
class StatusLineInterface : public QAccessibleWidget
{
public:
    explicit StatusLineInterface(StatusLine* line)
        : QAccessibleWidget(line, QAccessible::StatusBar)
    {}

    QString text(QAccessible::Text kind) const override
    {
        if (kind == QAccessible::Name && widget()->accessibleName().isEmpty())
            return static_cast<const StatusLine*>(widget())->text();
        return QAccessibleWidget::text(kind);
    }
};

QAccessibleInterface* window_interface(const QString& class_name, QObject* object)
{
    if (class_name == QLatin1StringView(LoginWindow::staticMetaObject.className()) ||
        class_name == QLatin1StringView(ChatWindow::staticMetaObject.className()))
        return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Window);
    if (class_name == QLatin1StringView(StatusLine::staticMetaObject.className()))
        return new StatusLineInterface(static_cast<StatusLine*>(object));
    return nullptr;
}

} // namespace

void install_window_accessibility()
{
    QAccessible::installFactory(window_interface);
}
