// SPDX-License-Identifier: MIT

#pragma once

#include "server/store/database_error.h"

// The database cannot be reached at the moment (the server went away, the connection broke);
// the store tries to reconnect by itself at a later call.
class DatabaseUnavailable : public DatabaseError
{
public:
    using DatabaseError::DatabaseError;
};
