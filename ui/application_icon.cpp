// SPDX-License-Identifier: MIT

#include "ui/application_icon.h"

QIcon application_icon()
{
    QIcon icon;
    for (const int size : {16, 32, 48, 64, 128, 256})
        icon.addFile(QStringLiteral(":/icons/org.murmelo.Murmelo-%1.png").arg(size),
                     QSize(size, size));
    return icon;
}
