// SPDX-License-Identifier: MIT

#pragma once

#include <QWidget>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

// A bar under the conversation that finds text in it: hidden until open(), closed by Escape
// from anywhere in its window. It finds while the user types; Enter or F3 finds the next match,
// Shift+Enter or Shift+F3 the one before, going round the ends. A match is selected in the view,
// which scrolls to it.
class FindBar : public QWidget
{
    Q_OBJECT

public:
    // `view` must outlive the bar.
    FindBar(QPlainTextEdit* view, QWidget* parent = nullptr);

    // Shows the bar with its text selected, ready for typing.
    void open();
    // Hides the bar and emits closed(), whose receiver gives the focus on.
    void close_bar();
    // Selects the next (or previous) match of the bar's text; false if there is none.
    bool find_next(bool backward = false);
    // The view shows other text: the old match and a "Not found" no longer apply.
    void forget_results();
    // Puts the bar's fields and buttons into the Tab order between `before` and `after`.
    void chain_tab_order(QWidget* before, QWidget* after);

signals:
    void closed();

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    // Finds the text as typed so far, from the start of the current match on.
    void find_as_typed();

    QPlainTextEdit* view;
    QLineEdit* find_entry = nullptr;
    QLabel* find_result_var = nullptr;
    QPushButton* previous = nullptr;
    QPushButton* next = nullptr;
    QPushButton* close = nullptr;
};
