// SPDX-License-Identifier: MIT

#include "ui/find_bar.h"

#include <QBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextDocument>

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

    auto* previous = new QPushButton(tr("Previous"), this);
    previous->setObjectName(QStringLiteral("find_previous"));
    previous->setAutoDefault(false);
    auto* next = new QPushButton(tr("Next"), this);
    next->setObjectName(QStringLiteral("find_next"));
    next->setAutoDefault(false);
    auto* close = new QPushButton(tr("Close"), this);
    close->setObjectName(QStringLiteral("find_close"));
    close->setAutoDefault(false);
    find_result_var = new QLabel(this);
    find_result_var->setObjectName(QStringLiteral("find_result_var"));
    find_result_var->setTextFormat(Qt::PlainText);

    connect(previous, &QPushButton::clicked, this, [this] { find_next(true); });
    connect(next, &QPushButton::clicked, this, [this] { find_next(false); });
    connect(close, &QPushButton::clicked, this, &FindBar::close_bar);
    connect(find_entry, &QLineEdit::textEdited, this, [this] { find_result_var->clear(); });

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 6, 0, 0);
    row->setSpacing(6);
    row->addWidget(find_entry, 1);
    row->addWidget(find_result_var);
    row->addWidget(previous);
    row->addWidget(next);
    row->addWidget(close);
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
    hide();
    view->setFocus(Qt::OtherFocusReason);
}

bool FindBar::find_next(bool backward)
{
    const QString text = find_entry->text();
    if (text.isEmpty())
        return false;
    const QTextDocument::FindFlags flags =
        backward ? QTextDocument::FindBackward : QTextDocument::FindFlags();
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

void FindBar::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Escape:
        close_bar();
        return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_F3:
        find_next(event->modifiers() & Qt::ShiftModifier);
        return;
    default:
        QWidget::keyPressEvent(event);
    }
}
