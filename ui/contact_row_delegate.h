// SPDX-License-Identifier: MIT

#pragma once

#include <QStyledItemDelegate>

// Draws a contact's row with its unread count always whole: a name too long for the row is cut
// short before the count, never the count itself (see ContactList::set_unread()).
class ContactRowDelegate : public QStyledItemDelegate
{
    Q_OBJECT

public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;

    // The text that paint() draws for `index` in a row laid out as `option` says.
    QString shown_text(const QStyleOptionViewItem& option, const QModelIndex& index) const;
};
