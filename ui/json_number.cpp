// SPDX-License-Identifier: MIT

#include "ui/json_number.h"

#include <QLocale>

#include <cmath>

QString json_number_text(const QJsonValue& number)
{
    const double value = number.toDouble();
    // toInteger() gives an integer the server wrote exactly, even beyond 2^53.
    if (std::trunc(value) == value && value >= -0x1p63 && value < 0x1p63)
        return QString::number(number.toInteger());
    return QString::number(value, 'g', QLocale::FloatingPointShortest);
}
