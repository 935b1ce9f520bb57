// SPDX-License-Identifier: MIT

#pragma once

#include <QPlainTextEdit>
#include <QPoint>

class ConversationLayout;

// The conversation: read-only text that the user can select with the mouse and the keyboard
// and copy as it is, wrapped at word boundaries, each message's lines after its first hanging
// by an indent (see ConversationLayout). A click on an http, https or mailto link opens it in
// the desktop's browser or mail program, as does Enter with the caret or a selection in it;
// nothing else opens anything.
class ConversationView : public QPlainTextEdit
{
    Q_OBJECT

public:
    explicit ConversationView(QWidget* parent = nullptr);

    ConversationLayout* conversation_layout() const { return layout; }

    // The link at `position` of the viewport, or an empty text.
    QString link_at(const QPoint& position) const;
    // The link that holds the caret, or the start of the selection; or an empty text.
    QString link_at_cursor() const;

protected:
    void changeEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    ConversationLayout* layout = nullptr;
    // The link under the press of the left button, opened if the button is let go on it.
    QString pressed_link;
    QPoint pressed_at;
};
