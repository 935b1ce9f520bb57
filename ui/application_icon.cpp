// SPDX-License-Identifier: MIT

#include "ui/application_icon.h"

// Collects one image per size from the built-in resources, whose file names must begin with
// application_id().
QIcon application_icon()
{
    QIcon icon;
    for (const int size : {MURMELO_ICON_SIZES})
        icon.addFile(QStringLiteral(":/icons/%1-%2.png").arg(application_id()).arg(size),
                     QSize(size, size));
    return icon;
}

QString application_id()
{
    return QStringLiteral(MURMELO_APP_ID);
}
