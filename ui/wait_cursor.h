// SPDX-License-Identifier: MIT

#pragma once

#include <QGuiApplication>

// Shows the wait cursor over every window of the program while the user-interface thread is
// blocked, and restores the cursor on every path out of the scope.
class WaitCursor
{
public:
    WaitCursor() { QGuiApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { restore(); }
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;

    // Restores the cursor before the end of the scope, for a dialog say.
    void restore()
    {
        if (active)
            QGuiApplication::restoreOverrideCursor();
        active = false;
    }

private:
    bool active = true;
};
