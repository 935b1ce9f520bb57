// SPDX-License-Identifier: MIT

#pragma once

// Makes assistive technologies see the login and chat windows as windows (a frame, in AT-SPI's
// words) rather than as plain panes, which is what Qt makes of a top-level QWidget. Call once,
// after the QApplication is made. It also makes the chat window's status line a status bar.
void install_window_accessibility();
