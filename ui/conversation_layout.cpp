// SPDX-License-Identifier: MIT

#include "ui/conversation_layout.h"

#include "ui/conversation_text.h"

#include <QFontMetricsF>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QtMath>

#include <climits>

namespace {

// fontconfig's generic family of the colour emoji fonts (Noto Color Emoji on Debian).
const QString EMOJI_FAMILY = QStringLiteral("emoji");

// Line breaks of the text that the line layout neither breaks at nor draws as blank.
bool is_drawn_break(QChar c)
{
    return c.unicode() == 0x0B || c.unicode() == 0x0C || c.unicode() == 0x85;
}

// Whether the line that starts at `start` is the first of a message: the view starts every
// message on a line of its own with MESSAGE_START, and every line of a message's text after a break
// with blanks.
bool starts_message(QStringView text, qsizetype start)
{
    if (start >= text.size() || text[start] != MESSAGE_START)
        return false;
    if (start == 0)
        return true;
    const char16_t before = text[start - 1].unicode();
    return before == 0x2028 || is_drawn_break(text[start - 1]);
}

} // namespace

ConversationLayout::ConversationLayout(QTextDocument* document)
    : QPlainTextDocumentLayout(document)
{}

QRectF ConversationLayout::blockBoundingRect(const QTextBlock& block) const
{
    if (block.isValid() && block.layout()->lineCount() == 0)
        const_cast<ConversationLayout*>(this)->lay_out(block);
    return QPlainTextDocumentLayout::blockBoundingRect(block);
}

void ConversationLayout::set_link_colour(const QColor& colour)
{
    if (colour == link_colour)
        return;
    link_colour = colour;
    document()->markContentsDirty(0, document()->characterCount());
}

qreal ConversationLayout::hanging_indent() const
{
    return QFontMetricsF(document()->defaultFont()).horizontalAdvance(QStringLiteral("    "));
}

void ConversationLayout::documentChanged(int from, int removed, int added)
{
    QPlainTextDocumentLayout::documentChanged(from, removed, added);
    // A change within one block is laid out at once, the plain way; every other change leaves
    // its blocks to be laid out when they come into sight.
    const QTextBlock block = document()->findBlock(from);
    if (block.isValid() && block.layout()->lineCount() > 0)
        lay_out(block);
}

void ConversationLayout::lay_out(const QTextBlock& block)
{
    QTextDocument* doc = document();
    const qreal margin = doc->documentMargin();
    // The width the view gave the document.
    const qreal width = frameBoundingRect(nullptr).width();
    const qreal available = width > 0 ? width - 2 * margin : qreal(INT_MAX);
    const qreal indent = std::min(hanging_indent(), available / 2);
    const QString text = block.text();

    QTextOption option = doc->defaultTextOption();
    if (has_long_word(text))
        option.setWrapMode(QTextOption::WrapAnywhere);
    QTextLayout* layout = block.layout();
    layout->setTextOption(option);

    QList<QTextLayout::FormatRange> formats;
    for (const TextSpan& link : find_links(text)) {
        QTextLayout::FormatRange range;
        range.start = int(link.start);
        range.length = int(link.length);
        range.format.setForeground(link_colour);
        range.format.setFontUnderline(true);
        formats.append(range);
    }
    // A font that has an emoji in black and white (DejaVu Sans has many) would draw it before
    // the colour font, which the desktop's "emoji" family names.
    for (const TextSpan& emoji : find_emoji(text)) {
        QTextLayout::FormatRange range;
        range.start = int(emoji.start);
        range.length = int(emoji.length);
        range.format.setFontFamilies({EMOJI_FAMILY, doc->defaultFont().family()});
        formats.append(range);
    }
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (!is_drawn_break(text[i]))
            continue;
        QTextLayout::FormatRange range;
        range.start = int(i);
        range.length = 1;
        range.format.setForeground(Qt::transparent);
        formats.append(range);
    }
    layout->setFormats(formats);

    qreal height = 0;
    layout->beginLayout();
    for (;;) {
        QTextLine line = layout->createLine();
        if (!line.isValid())
            break;
        const qsizetype start = line.textStart();
        const qreal x = starts_message(text, start) ? 0 : indent;
        line.setLeadingIncluded(true);
        line.setLineWidth(available - x);
        const qsizetype end = start + line.textLength();
        for (qsizetype i = start; i + 1 < end; ++i) {
            if (is_drawn_break(text[i])) {
                line.setNumColumns(int(i - start + 1), available - x);
                break;
            }
        }
        line.setPosition(QPointF(margin + x, height));
        height += line.height();
        if (line.leading() < 0)
            height += qCeil(line.leading());
    }
    layout->endLayout();

    const int lines_before = doc->lineCount();
    const_cast<QTextBlock&>(block).setLineCount(block.isVisible() ? layout->lineCount() : 0);
    if (doc->lineCount() != lines_before && !announcing) {
        announcing = true;
        emit documentSizeChanged(documentSize());
        announcing = false;
    }
}
