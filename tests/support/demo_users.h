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

// Plain accounts for the tests of several servers on one store, which need a few senders and
// readers beyond the delivered ones.
inline const User ADA{QStringLiteral("ada"), QStringLiteral("ada-secret-1"), QStringLiteral("Ada")};
inline const User BO{QStringLiteral("bo"), QStringLiteral("bo-secret-2"), QStringLiteral("Bo")};
inline const User CY{QStringLiteral("cy"), QStringLiteral("cy-secret-3"), QStringLiteral("Cy")};
inline const User DI{QStringLiteral("di"), QStringLiteral("di-secret-4"), QStringLiteral("Di")};

// The user directory holding exactly `users`.
UserDirectory directory(const QList<User>& users);

// `users` as the text of a users.json file.
QByteArray directory_json(const QList<User>& users);

} // namespace demo
