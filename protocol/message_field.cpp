// SPDX-License-Identifier: MIT

#include "protocol/message_field.h"

MessageField::MessageField(const QJsonValue& value)
{
    if (value.isString()) {
        string = value.toString();
        is_string = true;
    } else {
        json = value;
    }
}

MessageField MessageField::from_text(QString text)
{
    MessageField field;
    field.string = std::move(text);
    field.is_string = true;
    return field;
}
