// SPDX-License-Identifier: MIT

#pragma once

#include <QIcon>

// The program's icon, in every size it comes in, for the windows' title bars and task bars.
QIcon application_icon();

// The name under which the desktop knows the program, for its menu entry and notifications.
QString application_id();
