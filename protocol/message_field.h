// SPDX-License-Identifier: MIT

#pragma once

#include <QJsonValue>
#include <QString>

// One member of a message record as the server sent it: absent, or a JSON value. Text, by far
// the usual kind, is held as a plain QString, which costs a fraction of a QJsonValue to make;
// conversations run to many thousands of records, each read again whenever one changes.
class MessageField
{
public:
    // An absent member.
    MessageField() = default;
    MessageField(const QJsonValue& value);
    static MessageField from_text(QString text);

    bool is_absent() const { return !is_string && json.isUndefined(); }
    // Absent or null, which count alike.
    bool is_null() const { return !is_string && (json.isUndefined() || json.isNull()); }
    bool is_text() const { return is_string; }
    // The text of a text member; empty for any other.
    const QString& text() const { return string; }
    // The member as a JSON value, Undefined when absent.
    QJsonValue value() const { return is_string ? QJsonValue(string) : json; }

private:
    QString string;
    QJsonValue json = QJsonValue::Undefined;
    bool is_string = false;
};
