// SPDX-License-Identifier: MIT

#pragma once

#include "app/user.h"

#include <QFrame>

class MainWindow;
class QLineEdit;

// The first window: takes a username and a password, checks them against the user directory,
// confirms with a ping that the chat server will serve the account, and then gives way to the
// chat window.
class LoginWindow : public QFrame
{
    Q_OBJECT

public:
    // Fills `root` and gives the username field the keyboard focus. `users` must outlive both
    // this window and the chat window that follows it.
    LoginWindow(MainWindow* root, const UserDirectory& users);

    // Run by the "Login" button and by Return (or the keypad's Enter) anywhere in the window.
    void try_login();

private:
    MainWindow* root;
    const UserDirectory& users;
    QLineEdit* username_var = nullptr;
    QLineEdit* password_var = nullptr;
};
