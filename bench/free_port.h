// SPDX-License-Identifier: MIT

#pragma once

#include <QtGlobal>

// A loopback port that is free now, for programs that cannot pick one themselves. Throws
// std::runtime_error when there is none.
quint16 free_port();
