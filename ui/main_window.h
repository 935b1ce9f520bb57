// SPDX-License-Identifier: MIT

#pragma once

#include <QWidget>

#include <functional>

class QCloseEvent;

// A top-level window of the program, filled by one login or chat window. The program ends once
// the last main window is gone; the check for that waits for the event loop, so one window can
// replace another without ending the program in between.
class MainWindow : public QWidget
{
    Q_OBJECT

public:
    MainWindow();
    ~MainWindow() override;
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    // Makes `content` fill the window, without margins of its own.
    void set_content(QWidget* content);

    // The window manager's close request runs `handler` instead of closing the window. Without
    // a handler the request closes and destroys the window.
    void set_close_handler(std::function<void()> handler);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    std::function<void()> close_handler;
};
