// SPDX-License-Identifier: MIT

#include "app/settings.h"
#include "app/user_directory.h"
#include "common/startup_error.h"
#include "ui/login_window.h"

#include <QApplication>
#include <QProcessEnvironment>

#include <cstdio>
#include <cstdlib>

namespace {

int fail(const StartupError& error)
{
    std::fprintf(stderr, "murmelo: %s\n", error.what());
    return EXIT_FAILURE;
}

} // namespace

int main()
{
    // The settings are fixed first, so that a bad port stops the program even without a display.
    const QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    try {
        load_settings(environment);
    } catch (const StartupError& error) {
        return fail(error);
    }

    // The program reads no command line; Qt gets only the program's name.
    static char name[] = "murmelo";
    static char* arguments[] = {name, nullptr};
    static int argument_count = 1;
    QApplication application(argument_count, arguments);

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
