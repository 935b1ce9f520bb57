// SPDX-License-Identifier: MIT

#pragma once

#include "app/user.h"

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

// The places searched for users.json, first found wins: $XDG_CONFIG_HOME/murmelo (default
// ~/.config/murmelo), each folder of $XDG_CONFIG_DIRS (default /etc/xdg) + /murmelo, then the
// copy beside the executable (the build tree's) or in the installed data folder.
QStringList user_directory_candidates(const QProcessEnvironment& environment,
                                      const QString& application_dir);

// The first candidate that exists; throws StartupError when there is none, saying where to put
// one and where the installed example is.
QString locate_user_directory(const QProcessEnvironment& environment,
                              const QString& application_dir);

// Reads a JSON array of {"username", "password", "nickname"} records, where a record may hold
// "password_hash" (an argon2id hash in libsodium's text form) in place of "password". Throws
// StartupError, naming the file and the fault, for an unreadable or malformed file, a missing or
// non-text field, a record with both forms of password, a hash that is not argon2id or takes
// too long to check, an empty username or a username given twice. An empty array is legal.
UserDirectory read_user_directory(const QString& path);
