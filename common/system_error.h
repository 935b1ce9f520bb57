// SPDX-License-Identifier: MIT

#pragma once

#include <QString>

// The system's description of an errno value, in the locale's encoding.
QString system_error_text(int error_number);
