// SPDX-License-Identifier: MIT

#pragma once

#include <stdexcept>
#include <string>

// A fault in the configuration that stops the program before any window opens.
class StartupError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};
