// SPDX-License-Identifier: MIT

#include "protocol/message_field.h"

// Each factory sets the string and its kind together; from_json() needs text already canonical,
// since equality compares the strings.
MessageField MessageField::from_text(QString text)
{
    MessageField field;
    field.string = std::move(text);
    field.kind = Kind::Text;
    return field;
}

MessageField MessageField::from_json(QString canonical)
{
    MessageField field;
    field.string = std::move(canonical);
    field.kind = Kind::Json;
    return field;
}
