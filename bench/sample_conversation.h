// SPDX-License-Identifier: MIT

#pragma once

#include "protocol/message_record.h"

#include <QByteArray>

class Store;

// A fetch response line (with its line feed) holding `count` messages of realistic size
// between "mosswren58" and "tolvane": texts of 8 to 200 characters, some non-ASCII, written
// in the protocol's fixed form as the chat server writes them. The first `count` messages are
// the same for every count, so count + 1 is the same conversation with one message more.
QByteArray sample_fetch_response(int count);

// Stores the messages of sample_fetch_response(count) in one transaction, those of
// "mosswren58" as sent by the account `one` to `other`, the others the other way.
void store_sample_conversation(Store& store, qint64 one, qint64 other, int count);
