// SPDX-License-Identifier: MIT

#pragma once

#include <QString>

#include <stdexcept>

// The one failure of an exchange with the chat server; its text is shown to the user as is.
class ChatClientError : public std::runtime_error
{
public:
    explicit ChatClientError(const QString& text)
        : std::runtime_error(text.toStdString())
    {}

    QString text() const { return QString::fromStdString(what()); }
};
