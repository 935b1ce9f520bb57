// SPDX-License-Identifier: MIT

#include "common/system_error.h"

#include <cstring>

// Copies strerror's text at once, as later calls may overwrite it.
QString system_error_text(int error_number)
{
    return QString::fromLocal8Bit(std::strerror(error_number));
}
