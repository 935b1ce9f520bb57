// SPDX-License-Identifier: MIT

#include "server/file_descriptor.h"

#include <unistd.h>

void FileDescriptor::reset(int replacement)
{
    // close() releases the descriptor even when it reports an error, so it is never retried.
    if (fd >= 0)
        ::close(fd);
    fd = replacement;
}
