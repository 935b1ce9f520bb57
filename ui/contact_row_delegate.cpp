// SPDX-License-Identifier: MIT

#include "ui/contact_row_delegate.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QStyle>

#include <algorithm>

namespace {

// A row as wide as the list shows it: the list makes its rows as wide as the widest name, which
// may reach past the list's right edge.
QStyleOptionViewItem visible_part(const QStyleOptionViewItem& option)
{
    QStyleOptionViewItem row = option;
    if (const auto* list = qobject_cast<const QAbstractScrollArea*>(option.widget)) {
        const int right = list->viewport()->rect().right();
        if (row.rect.right() > right)
            row.rect.setRight(std::max(right, row.rect.left()));
    }
    return row;
}

} // namespace

void ContactRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                               const QModelIndex& index) const
{
    QStyleOptionViewItem row = visible_part(option);
    initStyleOption(&row, index);
    row.text = shown_text(option, index);
    const QWidget* widget = option.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &row, painter, widget);
}

QString ContactRowDelegate::shown_text(const QStyleOptionViewItem& option,
                                       const QModelIndex& index) const
{
    QStyleOptionViewItem row = visible_part(option);
    initStyleOption(&row, index);
    // The row's own name, which the list keeps while a count stands after it.
    const QString name = index.data(Qt::UserRole).toString();
    if (name.isEmpty() || !row.text.startsWith(name) || row.text.size() == name.size())
        return row.text;
    const QString count = row.text.sliced(name.size());
    const QWidget* widget = option.widget;
    const QStyle* style = widget ? widget->style() : QApplication::style();
    // The room the style gives the text, less the little it keeps at its ends.
    const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, &row, widget) + 1;
    const int room =
        style->subElementRect(QStyle::SE_ItemViewItemText, &row, widget).width() - 2 * margin;
    if (row.fontMetrics.horizontalAdvance(row.text) <= room)
        return row.text;
    return row.fontMetrics.elidedText(name, Qt::ElideRight,
                                      room - row.fontMetrics.horizontalAdvance(count)) +
           count;
}
