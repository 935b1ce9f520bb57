// SPDX-License-Identifier: MIT

#include "ui/conversation_view.h"

#include "ui/conversation_layout.h"
#include "ui/conversation_text.h"

#include <QApplication>
#include <QDesktopServices>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QTextOption>
#include <QUrl>

#include <utility>

namespace {

// Shows a conversation as read-only text and opens the links in it by mouse or keyboard. No link
// is stored in the document: each lookup runs find_links() on the block's text again, the same
// search the layout uses to draw links, so what is drawn as a link is what can open. A left press
// remembers the link under it, and the release opens it only if it ends on the same link. Both
// ways in pass the scheme check here before the desktop gets the address.
bool opens(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == u"http" || scheme == u"https" || scheme == u"mailto");
}

} // namespace

ConversationView::ConversationView(QWidget* parent)
    : QPlainTextEdit(parent)
{
    // The layout has to be in place before setDocument(), because QPlainTextEdit accepts only a
    // document laid out by a QPlainTextDocumentLayout.
    auto* text = new QTextDocument(this);
    layout = new ConversationLayout(text);
    text->setDocumentLayout(layout);
    setDocument(text);

    setReadOnly(true);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setFocusPolicy(Qt::StrongFocus);
    setTabChangesFocus(true);
    setUndoRedoEnabled(false);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Words wrap whole where they fit; a word longer than a line breaks anywhere. Every line
    // reads left to right, also one whose first letter is of a right-to-left script.
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    // The layout starts from this default option for each block it lays out, so wrap mode and
    // direction set here reach every line.
    QTextOption option = document()->defaultTextOption();
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    option.setTextDirection(Qt::LeftToRight);
    document()->setDefaultTextOption(option);
    layout->set_link_colour(palette().color(QPalette::Link));
    // Without tracking, move events come only while a button is held, and the pointer would not
    // change over a link.
    viewport()->setMouseTracking(true);
}

QString ConversationView::link_at(const QPoint& position) const
{
    const QTextBlock block = cursorForPosition(position).block();
    if (!block.isValid())
        return {};
    // Line rectangles are relative to their block, so the block's scrolled top left is taken off:
    // with the block's top at y = 40, a point at y = 55 becomes 15.
    const QPointF point =
        QPointF(position) - blockBoundingGeometry(block).translated(contentOffset()).topLeft();
    const QTextLayout* text_layout = block.layout();
    for (int i = 0; i < text_layout->lineCount(); ++i) {
        const QTextLine line = text_layout->lineAt(i);
        // Only a point on the line's text, not in the blank beside it.
        if (!line.naturalTextRect().contains(point))
            continue;
        // Takes the character under the point, not the nearest gap between two, so the right half
        // of a link's last character still counts. A link at 10 of length 5 covers offsets 10 to
        // 14.
        const int offset = line.xToCursor(point.x(), QTextLine::CursorOnCharacter);
        const QString text = block.text();
        for (const TextSpan& link : find_links(text)) {
            if (offset >= link.start && offset < link.start + link.length)
                return text.sliced(link.start, link.length);
        }
        break;
    }
    return {};
}

QString ConversationView::link_at_cursor() const
{
    const int position = textCursor().selectionStart();
    const QTextBlock block = document()->findBlock(position);
    if (!block.isValid())
        return {};
    const int offset = position - block.position();
    const QString text = block.text();
    for (const TextSpan& link : find_links(text)) {
        // The caret right after a link's last character is still on it.
        if (offset >= link.start && offset <= link.start + link.length)
            return text.sliced(link.start, link.length);
    }
    return {};
}

void ConversationView::changeEvent(QEvent* event)
{
    QPlainTextEdit::changeEvent(event);
    // The layout keeps its own copy of the colour, which a new palette does not reach by itself.
    if (event->type() == QEvent::PaletteChange)
        layout->set_link_colour(palette().color(QPalette::Link));
}

void ConversationView::mousePressEvent(QMouseEvent* event)
{
    // A press of any other button also drops a link still waiting for its release.
    pressed_link.clear();
    if (event->button() == Qt::LeftButton) {
        pressed_link = link_at(event->position().toPoint());
        pressed_at = event->position().toPoint();
    }
    QPlainTextEdit::mousePressEvent(event);
}

void ConversationView::mouseMoveEvent(QMouseEvent* event)
{
    QPlainTextEdit::mouseMoveEvent(event);
    const bool over_link =
        event->buttons() == Qt::NoButton && !link_at(event->position().toPoint()).isEmpty();
    viewport()->setCursor(over_link ? Qt::PointingHandCursor : Qt::IBeamCursor);
}

void ConversationView::mouseReleaseEvent(QMouseEvent* event)
{
    // The base class goes first, so that the selection checked below is the one this release
    // leaves.
    QPlainTextEdit::mouseReleaseEvent(event);
    if (event->button() != Qt::LeftButton || pressed_link.isEmpty())
        return;
    const QString link = std::exchange(pressed_link, QString());
    // A press that became a selection opens nothing.
    const bool click = (event->position().toPoint() - pressed_at).manhattanLength() <
                       QApplication::startDragDistance();
    if (!click || textCursor().hasSelection() || link_at(event->position().toPoint()) != link)
        return;
    const QUrl url(link, QUrl::StrictMode);
    if (opens(url))
        QDesktopServices::openUrl(url);
}

void ConversationView::keyPressEvent(QKeyEvent* event)
{
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (enter && event->modifiers() == Qt::NoModifier) {
        // Away from a link the address is empty and has no scheme, so opens() refuses it and the
        // key goes on to the base class.
        const QUrl url(link_at_cursor(), QUrl::StrictMode);
        if (opens(url)) {
            QDesktopServices::openUrl(url);
            return;
        }
    }
    QPlainTextEdit::keyPressEvent(event);
}
