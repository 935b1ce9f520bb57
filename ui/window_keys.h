// SPDX-License-Identifier: MIT

#pragma once

class QWidget;

// Gives `window` the platform's keys for closing a window and for quitting (Ctrl+W and Ctrl+Q
// on most desktops). Closing takes the way of the window manager's close button; quitting
// closes every window in the same way.
void add_close_and_quit_keys(QWidget* window);
