// SPDX-License-Identifier: MIT

#pragma once

#include <utility>

// Owns one open file descriptor (a socket, the epoll set, a signalfd) and closes it when it
// goes out of scope or is given another one. Move-only, like the descriptor itself.
class FileDescriptor
{
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd)
        : fd(fd)
    {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(FileDescriptor&& other) noexcept
        : fd(std::exchange(other.fd, -1))
    {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept
    {
        if (this != &other)
            reset(std::exchange(other.fd, -1));
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return fd; }
    bool is_open() const { return fd >= 0; }
    // Closes the descriptor held, if any, and holds `replacement` instead.
    void reset(int replacement = -1);

private:
    int fd = -1;
};
