// SPDX-License-Identifier: MIT

#include "ui/find_bar.h"

#include <QAction>
#include <QBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShortcut>
#include <QTextDocument>
#include <QToolButton>

// Runs a text search over a QPlainTextEdit, with the view's own cursor marking where the search
// stands. Typing, the buttons and the keys all end in find_next(), which searches on from that
// cursor, goes round the end once and writes the result label. Typing first moves the cursor back
// to the start of the match. Closing leaves the view's selection alone and tells the owner through
// closed().
FindBar::FindBar(QPlainTextEdit* view, QWidget* parent)
    : QWidget(parent)
    , view(view)
{
    setObjectName(QStringLiteral("find_bar"));
    find_entry = new QLineEdit(this);
    find_entry->setObjectName(QStringLiteral("find_entry"));
    find_entry->setAccessibleName(tr("Find"));
    find_entry->setPlaceholderText(tr("Find in conversation"));
    find_entry->setClearButtonEnabled(true);
    // Qt's clear button has neither a name nor a tool tip of its own.
    for (auto* clear : find_entry->findChildren<QToolButton*>()) {
        clear->setAccessibleName(tr("Clear"));
        clear->setToolTip(tr("Clear"));
    }
    setFocusProxy(find_entry);

    previous = new QPushButton(tr("Previous"), this);
    previous->setObjectName(QStringLiteral("find_previous"));
    // An auto-default button would take Enter as a click; with that off, Enter can reach
    // keyPressEvent() and find a match.
    previous->setAutoDefault(false);
    next = new QPushButton(tr("Next"), this);
    next->setObjectName(QStringLiteral("find_next"));
    next->setAutoDefault(false);
    close = new QPushButton(tr("Close"), this);
    close->setObjectName(QStringLiteral("find_close"));
    close->setAutoDefault(false);
    find_result_var = new QLabel(this);
    find_result_var->setObjectName(QStringLiteral("find_result_var"));
    find_result_var->setTextFormat(Qt::PlainText);

    // clicked() passes a checked flag, which a direct connection would hand to find_next() as
    // `backward`.
    connect(previous, &QPushButton::clicked, this, [this] { find_next(true); });
    connect(next, &QPushButton::clicked, this, [this] { find_next(false); });
    connect(close, &QPushButton::clicked, this, &FindBar::close_bar);
    connect(find_entry, &QLineEdit::textChanged, this, &FindBar::find_as_typed);

    // A shortcut of a hidden widget is off, so Escape belongs to the bar only while it shows,
    // wherever the focus is in the window.
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    escape->setObjectName(QStringLiteral("find_escape"));
    escape->setContext(Qt::WindowShortcut);
    connect(escape, &QShortcut::activated, this, &FindBar::close_bar);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 6, 0, 0);
    row->setSpacing(6);
    row->addWidget(find_entry, 1);
    row->addWidget(find_result_var);
    row->addWidget(previous);
    row->addWidget(next);
    row->addWidget(close);
    // Hidden explicitly, or showing the parent would show the bar too.
    hide();
}

void FindBar::open()
{
    show();
    find_entry->setFocus(Qt::ShortcutFocusReason);
    find_entry->selectAll();
}

void FindBar::close_bar()
{
    find_result_var->clear();
    // Hidden before the signal, so that the focus the receiver sets is not moved again by hiding.
    hide();
    emit closed();
}

void FindBar::forget_results()
{
    find_result_var->clear();
    QTextCursor cursor = view->textCursor();
    cursor.clearSelection();
    view->setTextCursor(cursor);
}

void FindBar::chain_tab_order(QWidget* before, QWidget* after)
{
    // Each call puts its second widget right after its first, so the chain is built from front to
    // back.
    QWidget::setTabOrder(before, find_entry);
    QWidget::setTabOrder(find_entry, previous);
    QWidget::setTabOrder(previous, next);
    QWidget::setTabOrder(next, close);
    QWidget::setTabOrder(close, after);
}

bool FindBar::find_next(bool backward)
{
    const QString text = find_entry->text();
    if (text.isEmpty())
        return false;
    const QTextDocument::FindFlags flags =
        backward ? QTextDocument::FindBackward : QTextDocument::FindFlags();
    // The search starts behind the selection, or before it when going backward, so a repeated call
    // moves off the current match.
    bool found = view->find(text, flags);
    if (!found) {
        // Round the end to the other end, the user's selection kept if nothing matches.
        const QTextCursor kept = view->textCursor();
        view->moveCursor(backward ? QTextCursor::End : QTextCursor::Start);
        found = view->find(text, flags);
        if (!found)
            view->setTextCursor(kept);
    }
    find_result_var->setText(found ? QString() : tr("Not found"));
    return found;
}

void FindBar::find_as_typed()
{
    if (!isVisible())
        return;
    if (find_entry->text().isEmpty()) {
        forget_results();
        return;
    }
    // The match grows or shrinks in place while it still matches.
    QTextCursor from = view->textCursor();
    // Dropping the selection makes the search start at the match itself: with "ab" selected from
    // 10 to 12, typing "c" searches from 10 and can find "abc" there, where a search from 12 would
    // miss it.
    from.setPosition(from.selectionStart());
    view->setTextCursor(from);
    find_next(false);
}

void FindBar::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_F3:
        find_next(event->modifiers() & Qt::ShiftModifier);
        return;
    default:
        // The base class ignores the key, which passes it on to the parent widget.
        QWidget::keyPressEvent(event);
    }
}
