// SPDX-License-Identifier: MIT

#include "ui/contact_list.h"

#include "ui/contact_row_delegate.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>

namespace {

constexpr int LINES = 18;
constexpr int WIDTH_IN_DIGITS = 20;
constexpr int MOST_DIGITS = 40;

// Keys that select the row they land on even when it is the row already selected.
bool is_selecting_key(const QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_Home:
    case Qt::Key_End:
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
    case Qt::Key_Space:
    case Qt::Key_Select:
        return true;
    default:
        return false;
    }
}

} // namespace

ContactList::ContactList(QWidget* parent)
    : QListWidget(parent)
{
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setDragEnabled(false);
    setUniformItemSizes(true);
    // A name too long for the list is cut short where the list ends, its count kept whole.
    setItemDelegate(new ContactRowDelegate(this));
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
}

QSize ContactList::sizeHint() const
{
    const int line = count() > 0 ? sizeHintForRow(0) : fontMetrics().height();
    const int digit = fontMetrics().horizontalAdvance(QLatin1Char('0'));
    const int rows = count() > 0 ? sizeHintForColumn(0) : 0;
    const int width = std::clamp(rows, WIDTH_IN_DIGITS * digit, MOST_DIGITS * digit);
    const int frame = 2 * frameWidth();
    return {width + frame, LINES * line + frame};
}

int ContactList::selected_row() const
{
    const QModelIndexList selected = selectionModel()->selectedIndexes();
    return selected.isEmpty() ? -1 : selected.first().row();
}

void ContactList::set_unread(int row, qint64 count)
{
    QListWidgetItem* row_item = item(row);
    if (!row_item)
        return;
    // The row's own text, kept beside the one shown while a count is added to it.
    if (!row_item->data(Qt::UserRole).isValid())
        row_item->setData(Qt::UserRole, row_item->text());
    const QString name = row_item->data(Qt::UserRole).toString();
    QFont font = row_item->font();
    font.setBold(count > 0);
    row_item->setFont(font);
    if (count > 0) {
        row_item->setText(tr("%1 (%2)").arg(name, QString::number(count)));
        row_item->setData(Qt::AccessibleDescriptionRole,
                          tr("Unread messages: %1").arg(QString::number(count)));
    } else {
        row_item->setText(name);
        row_item->setData(Qt::AccessibleDescriptionRole, QVariant());
    }
}

void ContactList::mousePressEvent(QMouseEvent* event)
{
    // Only the left button selects, as in other lists of the desktop.
    if (event->button() != Qt::LeftButton)
        return;
    QListWidget::mousePressEvent(event);
    const QModelIndex index = indexAt(event->position().toPoint());
    if (index.isValid() && selected_row() == index.row())
        emit user_selected();
}

void ContactList::mouseDoubleClickEvent(QMouseEvent* event)
{
    // The second press of a double click is one more click on the row.
    mousePressEvent(event);
}

void ContactList::mouseMoveEvent(QMouseEvent* event)
{
    // Dragging with the button held selects the row under the pointer.
    const int before = selected_row();
    QListWidget::mouseMoveEvent(event);
    const int after = selected_row();
    if (after >= 0 && after != before)
        emit user_selected();
}

void ContactList::keyPressEvent(QKeyEvent* event)
{
    const int before = selected_row();
    QListWidget::keyPressEvent(event);
    const int after = selected_row();
    if (after >= 0 && (after != before || is_selecting_key(event)))
        emit user_selected();
}

QItemSelectionModel::SelectionFlags ContactList::selectionCommand(const QModelIndex& index,
                                                                  const QEvent* event) const
{
    // A click beside the rows, or a click or key with Ctrl on the selected row, would clear the
    // selection; the selected row stays instead.
    const QItemSelectionModel::SelectionFlags command = QListWidget::selectionCommand(index, event);
    if (event && (!index.isValid() || command.testAnyFlags(QItemSelectionModel::Deselect |
                                                           QItemSelectionModel::Toggle)))
        return QItemSelectionModel::NoUpdate;
    return command;
}

void ContactList::paintEvent(QPaintEvent* event)
{
    QListWidget::paintEvent(event);
    if (!hasFocus())
        return;
    constexpr int WIDTH = 2;
    const QRect inside = viewport()->rect();
    const QColor highlight = palette().color(QPalette::Highlight);
    QPainter painter(viewport());
    painter.fillRect(QRect(inside.topLeft(), QSize(inside.width(), WIDTH)), highlight);
    painter.fillRect(QRect(inside.left(), inside.bottom() - WIDTH + 1, inside.width(), WIDTH),
                     highlight);
    painter.fillRect(QRect(inside.topLeft(), QSize(WIDTH, inside.height())), highlight);
    painter.fillRect(QRect(inside.right() - WIDTH + 1, inside.top(), WIDTH, inside.height()),
                     highlight);
}

void ContactList::focusInEvent(QFocusEvent* event)
{
    QListWidget::focusInEvent(event);
    viewport()->update();
}

void ContactList::focusOutEvent(QFocusEvent* event)
{
    QListWidget::focusOutEvent(event);
    viewport()->update();
}
