// SPDX-License-Identifier: MIT

#include "app/settings.h"
#include "app/translations.h"
#include "app/user_directory.h"
#include "common/password_hash.h"
#include "common/startup_error.h"
#include "ui/application_icon.h"
#include "ui/desktop_notification.h"
#include "ui/login_window.h"
#include "ui/window_accessibility.h"

#include <QApplication>
#include <QProcessEnvironment>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include <unistd.h>

namespace {

// The program reads no command line; Qt gets only the program's name.
char name[] = "murmelo";
char* arguments[] = {name, nullptr};
int argument_count = 1;

int fail(const StartupError& error)
{
    std::fprintf(stderr, "murmelo: %s\n", error.what());
    // Started from a menu, nobody reads standard error: the desktop shows the line as well. The
    // program does not wait for the notification to be shown.
    if (!isatty(STDERR_FILENO)) {
        std::optional<QCoreApplication> application;
        if (!QCoreApplication::instance())
            application.emplace(argument_count, arguments);
        send_desktop_notification(QCoreApplication::translate("main", "Murmelo could not start"),
                                  QString::fromStdString(error.what()));
        flush_desktop_notifications();
    }
    return EXIT_FAILURE;
}

} // namespace

int main()
{
    // The settings are fixed first, so that a bad port stops the program even without a display.
    const QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    try {
        load_settings(environment);
        // A hashed user directory is checked with libsodium.
        initialise_sodium();
    } catch (const StartupError& error) {
        return fail(error);
    }

    QApplication application(argument_count, arguments);
    install_translations();
    install_window_accessibility();
    QApplication::setWindowIcon(application_icon());
    // Ties the windows to the menu entry, for the task bar's icon and the notifications.
    QGuiApplication::setDesktopFileName(application_id());

    UserDirectory users;
    try {
        users = read_user_directory(
            locate_user_directory(environment, QCoreApplication::applicationDirPath()));
    } catch (const StartupError& error) {
        return fail(error);
    }

    // Closing the last window ends the event loop.
    auto* login = new LoginWindow(users);
    login->show();
    return QApplication::exec();
}
