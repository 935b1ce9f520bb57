// SPDX-License-Identifier: MIT

#pragma once

#include <QLabel>

// The chat window's status line: the connected text while the server answers, an error text
// otherwise. An error stands out by more than its words: bold, in a warning colour that keeps
// its contrast on light and dark palettes. Screen readers meet it as a status bar (see
// window_accessibility.h).
class StatusLine : public QLabel
{
    Q_OBJECT

public:
    StatusLine(const QString& connected_text, QWidget* parent);

    // Keeps QLabel's name, so that the window sets the line as any label; every text but the
    // connected one is an error.
    void setText(const QString& text);
    bool failing() const { return text() != connected_text; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void show_state();

    const QString connected_text;
};
