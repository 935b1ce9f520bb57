// SPDX-License-Identifier: MIT

#include "server/net/connection.h"

// Joins the pieces of one request line, copying into `input` only when the line spans several.
Connection::Piece Connection::take_piece(QByteArrayView piece, QByteArrayView& line)
{
    const qsizetype line_feed = piece.indexOf('\n');
    // The line feed is not counted, so a line of exactly MAX_REQUEST_BYTES still passes.
    if (input.size() + (line_feed < 0 ? piece.size() : line_feed) > MAX_REQUEST_BYTES) {
        drain_after_reply = true;
        return Piece::TooLong;
    }
    if (line_feed < 0) {
        input.append(piece);
        return Piece::More;
    }
    drain_after_reply = line_feed + 1 < piece.size();
    if (input.isEmpty()) {
        line = piece.first(line_feed);
    } else {
        input.append(piece.first(line_feed));
        line = input;
    }
    return Piece::Line;
}
