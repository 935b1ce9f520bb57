// SPDX-License-Identifier: MIT

// A second reference for start-up: the login window's widgets in a bare Qt program, without
// settings, user directory or anything else of the client's.
#include <QApplication>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    QWidget window;
    auto* grid = new QGridLayout(&window);
    auto* username = new QLineEdit;
    auto* password = new QLineEdit;
    password->setEchoMode(QLineEdit::Password);
    grid->addWidget(new QLabel(QStringLiteral("Username")), 0, 0);
    grid->addWidget(username, 0, 1);
    grid->addWidget(new QLabel(QStringLiteral("Password")), 1, 0);
    grid->addWidget(password, 1, 1);
    grid->addWidget(new QPushButton(QStringLiteral("Login")), 2, 0, 1, 2);
    window.setFixedSize(360, 180);
    username->setFocus();
    window.show();
    return QApplication::exec();
}
