// SPDX-License-Identifier: MIT

// Start-up to the login window shown, against an empty Qt window and against the login
// window's widgets in a bare Qt program, all as real programs on the X display: the time from
// starting the process to the X server mapping its window. Run under Xvfb. Prints lines of
// "name<TAB>value<TAB>unit" with the medians of alternating rounds.
#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int ROUNDS = 15;

// Milliseconds from spawning `program` to its first top-level window being mapped, or -1.
double time_to_window(Display* display, const char* program)
{
    while (XPending(display)) {
        XEvent stale;
        XNextEvent(display, &stale);
    }
    const auto start = Clock::now();
    pid_t pid = 0;
    char* arguments[] = {const_cast<char*>(program), nullptr};
    if (posix_spawn(&pid, program, nullptr, nullptr, arguments, environ) != 0)
        return -1;

    double elapsed = -1;
    pollfd x_connection{ConnectionNumber(display), POLLIN, 0};
    while (elapsed < 0 && Clock::now() - start < std::chrono::seconds(20)) {
        if (!XPending(display)) {
            poll(&x_connection, 1, 100);
            continue;
        }
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == MapNotify)
            elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    return elapsed;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main()
{
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "bench_startup needs an X display; run it under xvfb-run.\n");
        return 1;
    }
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);

    const char* programs[] = {MURMELO_EXECUTABLE, EMPTY_WINDOW_EXECUTABLE,
                              WIDGETS_WINDOW_EXECUTABLE};
    const char* names[] = {"startup_login_window_ms", "startup_empty_window_ms",
                           "startup_same_widgets_ms"};
    std::vector<double> times[3];
    for (int round = 0; round < ROUNDS; ++round) {
        for (int i = 0; i < 3; ++i)
            times[i].push_back(time_to_window(display, programs[i]));
    }
    for (int i = 0; i < 3; ++i) {
        if (std::count(times[i].begin(), times[i].end(), -1.0)) {
            std::fprintf(stderr, "the window of %s never appeared\n", programs[i]);
            return 1;
        }
        std::printf("%s\t%.1f\tms\n", names[i], median(times[i]));
    }
    XCloseDisplay(display);
    return 0;
}
