// SPDX-License-Identifier: MIT

#pragma once

#include "app/user.h"

#include <QByteArray>
#include <QList>

// The accounts the tests log in with: the two of the delivered user directory, and a third for
// tests that need more than one contact.
namespace demo {

inline const User TAVI{QStringLiteral("tolvane"), QStringLiteral("harbor-tide-9052"),
                       QStringLiteral("Tavi")};
inline const User BROM{QStringLiteral("mosswren58"), QStringLiteral("lantern-moss-4417"),
                       QStringLiteral("Brom")};
inline const User IVO{QStringLiteral("quillfen"), QStringLiteral("ink-and-fern"),
                      QStringLiteral("Ivo")};

// The user directory holding exactly `users`.
UserDirectory directory(const QList<User>& users);

// `users` as the text of a users.json file.
QByteArray directory_json(const QList<User>& users);

} // namespace demo
