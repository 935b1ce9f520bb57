// SPDX-License-Identifier: MIT

#pragma once

#include <stdexcept>

// A failure of the server's database, with the database's own description of it.
class DatabaseError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};
