// SPDX-License-Identifier: MIT

#include "app/user.h"

#include "common/password_hash.h"

// Compares plain text when no hash is held, otherwise verifies the UTF-8 bytes.
bool User::accepts(const QString& typed) const
{
    if (password_hash.isEmpty())
        return password == typed;
    return verify_password(password_hash, typed.toUtf8());
}
