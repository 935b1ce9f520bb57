// SPDX-License-Identifier: MIT

#pragma once

#include <QJsonValue>
#include <QString>

// The text of a JSON number by its value: whole numbers in the range of qint64 in plain
// decimal, exactly, whether the server wrote them with a fraction or not (1 and 1.0 give "1");
// any other number in the shortest form that reads back as the same double. Two numbers give
// the same text exactly when they are equal.
QString json_number_text(const QJsonValue& number);
