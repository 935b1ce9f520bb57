// SPDX-License-Identifier: MIT

#include "ui/main_window.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QVBoxLayout>

namespace {

// Counts the main windows alive, quits the application when a queued check finds none, and sends
// close requests to a handler if one is set.
int open_windows = 0;

void quit_when_none_left()
{
    if (open_windows == 0)
        QCoreApplication::quit();
}

} // namespace

MainWindow::MainWindow()
{
    setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    ++open_windows;
}

MainWindow::~MainWindow()
{
    --open_windows;
    // Queued, so that a window built before the check runs has raised the count again.
    if (QCoreApplication* application = QCoreApplication::instance())
        QMetaObject::invokeMethod(application, &quit_when_none_left, Qt::QueuedConnection);
}

void MainWindow::set_content(QWidget* content)
{
    layout()->addWidget(content);
}

void MainWindow::set_close_handler(std::function<void()> handler)
{
    close_handler = std::move(handler);
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    if (!close_handler) {
        event->accept();
        return;
    }
    // Refused before the handler runs: the window stays unless the handler removes it.
    event->ignore();
    close_handler();
}
