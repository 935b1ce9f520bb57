// SPDX-License-Identifier: MIT

#pragma once

#include "server/auth/password_hash.h"

#include <QString>
#include <QTextStream>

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

// One password from standard input: typed twice without echo on a terminal, otherwise the
// first line without its line ending. Throws StartupError for an empty or unreadable one.
QByteArray read_password(const QString& username);
