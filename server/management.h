// SPDX-License-Identifier: MIT

#pragma once

#include "common/password_hash.h"

#include <QString>
#include <QStringList>
#include <QTextStream>

#include <functional>

class Store;

// The commands that manage the accounts without editing the database by hand. Each reports
// what it did on `out` and throws StartupError, saying what is wrong, when it cannot do it.

// Checks a username or nickname before it is stored; returns the reason it cannot be, or an
// empty text. Usernames are 1 to 64 characters without white space or control characters;
// nicknames 1 to 64 characters without control characters.
QString username_problem(const QString& username);
QString nickname_problem(const QString& nickname);

void add_user(Store& store, const QString& username, const QString& nickname,
              const QByteArray& password, HashCost cost, QTextStream& out);
void set_password(Store& store, const QString& username, const QByteArray& password, HashCost cost,
                  QTextStream& out);
// Adds the accounts of a user directory in the client's format and updates the ones that
// exist already, hashing every password; all of them or none.
void import_users(Store& store, const QString& file, HashCost cost, QTextStream& out);

// Writes on `out` a user directory in the client's hashed form for `usernames`, in their
// order. Each password is read with `read_password_of`, checked against the database so that
// the directory agrees with the server, and hashed afresh (a salt of its own, libsodium's
// interactive cost, which the client checks quickly); no password is written.
void write_user_directory(Store& store, const QStringList& usernames,
                          const std::function<QByteArray(const QString&)>& read_password_of,
                          QTextStream& out);

enum class Typing
{
    Twice, // a new password: typed again, to catch a typo
    Once,  // a password that is checked against the database
};

// One password from standard input: typed without echo on a terminal (`typing` says how
// often), otherwise the next line without its line ending. Throws StartupError for an empty
// or unreadable one.
QByteArray read_password(const QString& username, Typing typing = Typing::Twice);
