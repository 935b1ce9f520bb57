// SPDX-License-Identifier: MIT

#pragma once

#include <QColor>
#include <QPlainTextDocumentLayout>

// The plain text layout of the conversation view, which lays out only the blocks in sight, with
// three differences:
// - Only the first line of a message starts at the left edge. Every other line of it, wrapped
//   or after a break in its text, hangs by an indent, so no text can make a line of the view
//   look like a message of its own.
// - A block with a word longer than a few lines breaks anywhere: looking for a word boundary in
//   a long word costs the line layout time that grows with the square of the word's length.
// - The line breaks that the line layout would draw as a box (vertical tab, form feed, next
//   line) end the line, as they do in the text, and are not drawn.
// Links are drawn as links, emoji in the desktop's colour emoji font. The characters of the
// document stay as they are.
class ConversationLayout : public QPlainTextDocumentLayout
{
    Q_OBJECT

public:
    explicit ConversationLayout(QTextDocument* document);

    QRectF blockBoundingRect(const QTextBlock& block) const override;

    // The colour of links; lays out the document again.
    void set_link_colour(const QColor& colour);

    // How far the lines after a message's first are set in.
    qreal hanging_indent() const;

protected:
    void documentChanged(int from, int removed, int added) override;

private:
    void lay_out(const QTextBlock& block);

    QColor link_colour;
    // Set while the document's new size is announced, which lays out more blocks.
    bool announcing = false;
};
