// SPDX-License-Identifier: MIT

#pragma once

#include <QListWidget>

// A list with one row selected at a time, which the user can move to another row but never
// clear. Every selecting click or key press of the user emits user_selected() once, also one on
// the row already selected; selections made by the program emit nothing.
class ContactList : public QListWidget
{
    Q_OBJECT

public:
    explicit ContactList(QWidget* parent = nullptr);

    // 18 lines tall, and wide enough for 20 digits or the widest row.
    QSize sizeHint() const override;

    // The selected row, or -1.
    int selected_row() const;

    // Marks `row` as holding `count` unread messages: its text in bold with the count after
    // it, and the count in what a screen reader reads of it. A count of 0 clears the mark.
    void set_unread(int row, qint64 count);

signals:
    void user_selected();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    // A frame in the highlight colour while the list has the keyboard focus: the styles mark
    // the focused row only faintly, in a dark palette hardly at all.
    void paintEvent(QPaintEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    QItemSelectionModel::SelectionFlags selectionCommand(const QModelIndex& index,
                                                         const QEvent* event) const override;
};
