// SPDX-License-Identifier: MIT

#pragma once

#include "app/user.h"

#include <QWidget>

class QLineEdit;

// The first window: takes a username and a password, checks them against the user directory,
// confirms with a ping that the chat server will serve the account, and then gives way to the
// chat window.
class LoginWindow : public QWidget
{
    Q_OBJECT

public:
    // A top-level window, destroyed when closed, with the keyboard focus in the username field.
    // `users` must outlive both this window and the chat window that follows it.
    explicit LoginWindow(const UserDirectory& users);

    // Run by the "Login" button and by Return (or the keypad's Enter) anywhere in the window.
    void try_login();

private:
    const UserDirectory& users;
    QLineEdit* username_var = nullptr;
    QLineEdit* password_var = nullptr;
};
