// SPDX-License-Identifier: MIT

#pragma once

#include <QWidget>

class QLabel;
class QLineEdit;
class QPlainTextEdit;

// A bar under the conversation that finds text in it: hidden until open(), closed by Escape;
// Enter or F3 finds the next match, Shift+Enter or Shift+F3 the one before, going round the
// ends. A match is selected in the view, which scrolls to it.
class FindBar : public QWidget
{
    Q_OBJECT

public:
    // `view` must outlive the bar.
    FindBar(QPlainTextEdit* view, QWidget* parent = nullptr);

    // Shows the bar with its text selected, ready for typing.
    void open();
    // Hides the bar and gives the focus back to the view.
    void close_bar();
    // Selects the next (or previous) match of the bar's text; false if there is none.
    bool find_next(bool backward = false);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    QPlainTextEdit* view;
    QLineEdit* find_entry = nullptr;
    QLabel* find_result_var = nullptr;
};
