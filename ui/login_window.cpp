// SPDX-License-Identifier: MIT

#include "ui/login_window.h"

#include "app/settings.h"
#include "common/white_space.h"
#include "protocol/chat_client.h"
#include "protocol/chat_client_error.h"
#include "ui/application_icon.h"
#include "ui/chat_window.h"
#include "ui/message_dialog.h"
#include "ui/wait_cursor.h"
#include "ui/window_keys.h"

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QShortcut>

#include <utility>

namespace {

// The login window is destroyed first and the chat window built after it; both happen once the
// handler that logged in has returned, so no code of the login window runs on a destroyed
// object. The login window is hidden, not closed: only closing the last window ends the
// program, so the moment without a window passes unnoticed.
void hand_over(QPointer<LoginWindow> login, const UserDirectory& users, const User& user)
{
    if (login)
        login->hide();
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [login, &users, user] {
            delete login.data();
            auto* chat = new ChatWindow(users, user);
            chat->show();
        },
        Qt::QueuedConnection);
}

} // namespace

LoginWindow::LoginWindow(const UserDirectory& users)
    : users(users)
{
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(tr("Murmelo Login"));
    setFixedSize(360, 180);
    setWindowIcon(application_icon());

    auto* username_label = new QLabel(tr("Username"), this);
    username_label->setObjectName(QStringLiteral("username_label"));
    username_var = new QLineEdit(this);
    username_var->setObjectName(QStringLiteral("username_var"));
    username_label->setBuddy(username_var);

    auto* password_label = new QLabel(tr("Password"), this);
    password_label->setObjectName(QStringLiteral("password_label"));
    password_var = new QLineEdit(this);
    password_var->setObjectName(QStringLiteral("password_var"));
    password_var->setEchoMode(QLineEdit::Password);
    // Qt's password mode shows the platform's bullet unless told which character to show.
    password_var->setStyleSheet(QStringLiteral("lineedit-password-character: 42;"));
    password_label->setBuddy(password_var);

    auto* login_button = new QPushButton(tr("Login"), this);
    login_button->setObjectName(QStringLiteral("login_button"));

    // Rows 1 and 3 only hold the space between the rows of widgets; row 5 takes the height the
    // widgets leave.
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(16, 16, 16, 16);
    // Only the rows and margins named here separate the widgets: no space between the columns.
    grid->setHorizontalSpacing(0);
    grid->setVerticalSpacing(0);
    grid->setColumnStretch(1, 1);
    grid->addWidget(username_label, 0, 0, Qt::AlignLeft | Qt::AlignVCenter);
    grid->addWidget(username_var, 0, 1);
    grid->setRowMinimumHeight(1, 10);
    grid->addWidget(password_label, 2, 0, Qt::AlignLeft | Qt::AlignVCenter);
    grid->addWidget(password_var, 2, 1);
    grid->setRowMinimumHeight(3, 16);
    grid->addWidget(login_button, 4, 0, 1, 2);
    grid->setRowStretch(5, 1);

    connect(login_button, &QPushButton::clicked, this, &LoginWindow::try_login);
    for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* shortcut = new QShortcut(QKeySequence(key), this);
        shortcut->setContext(Qt::WidgetWithChildrenShortcut);
        connect(shortcut, &QShortcut::activated, this, &LoginWindow::try_login);
    }

    // Alt+U and Alt+P reach the fields as mnemonics would, without marking a letter in the
    // labels, whose texts stay as they are in every language.
    const std::pair<QKeyCombination, QLineEdit*> field_keys[] = {
        {Qt::ALT | Qt::Key_U, username_var},
        {Qt::ALT | Qt::Key_P, password_var},
    };
    for (const auto& [key, field] : field_keys) {
        auto* shortcut = new QShortcut(QKeySequence(key), this);
        shortcut->setContext(Qt::WidgetWithChildrenShortcut);
        connect(shortcut, &QShortcut::activated, field,
                [field] { field->setFocus(Qt::ShortcutFocusReason); });
    }

    add_close_and_quit_keys(this);

    username_var->setFocus();
}

void LoginWindow::try_login()
{
    const QString username = trimmed(username_var->text());
    const QString password = trimmed(password_var->text());

    const auto account = users.constFind(username);
    bool accepted = false;
    {
        // A hashed directory's check takes a noticeable moment.
        const WaitCursor wait;
        accepted = account != users.cend() && account->accepts(password);
    }
    if (!accepted) {
        show_message_dialog(this, QMessageBox::Critical, tr("Login failed"),
                            tr("Invalid username or password."));
        return;
    }
    // Every request carries the password, which a hashed directory does not hold.
    User signed_in = *account;
    signed_in.password = password;

    try {
        const WaitCursor wait;
        ping_server(server_endpoint(), signed_in.username, signed_in.password);
    } catch (const ChatClientError& error) {
        show_message_dialog(this, QMessageBox::Critical, tr("Server unavailable"), error.text());
        return;
    }

    hand_over(this, users, signed_in);
}
