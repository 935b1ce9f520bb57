// SPDX-License-Identifier: MIT

#include "ui/status_line.h"

#include <QEvent>

namespace {

// Red that reads at a contrast of about 7:1 on a white or a near-black window.
const QColor WARNING_ON_LIGHT(0xb0, 0x00, 0x20);
const QColor WARNING_ON_DARK(0xff, 0x8a, 0x80);

} // namespace

StatusLine::StatusLine(const QString& connected_text, QWidget* parent)
    : QLabel(connected_text, parent)
    , connected_text(connected_text)
{
    setObjectName(QStringLiteral("status_var"));
    // Server texts are shown as they are, never read as markup.
    setTextFormat(Qt::PlainText);
    show_state();
}

void StatusLine::setText(const QString& text)
{
    QLabel::setText(text);
    show_state();
}

void StatusLine::changeEvent(QEvent* event)
{
    QLabel::changeEvent(event);
    // A switch between a light and a dark palette picks the other warning colour.
    if (event->type() == QEvent::PaletteChange)
        show_state();
}

void StatusLine::show_state()
{
    // Only the weight and the text's colour are this line's own; everything else follows the
    // window, and an empty font or palette hands them back to it too.
    if (!failing()) {
        if (testAttribute(Qt::WA_SetFont))
            setFont(QFont());
        if (testAttribute(Qt::WA_SetPalette))
            setPalette(QPalette());
        return;
    }
    if (!testAttribute(Qt::WA_SetFont)) {
        QFont bold;
        bold.setBold(true);
        setFont(bold);
    }
    const bool dark = palette().color(QPalette::Window).lightness() < 128;
    const QColor warning = dark ? WARNING_ON_DARK : WARNING_ON_LIGHT;
    if (testAttribute(Qt::WA_SetPalette) && palette().color(QPalette::WindowText) == warning)
        return;
    QPalette colours;
    colours.setColor(QPalette::WindowText, warning);
    setPalette(colours);
}
