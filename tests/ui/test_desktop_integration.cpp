// SPDX-License-Identifier: MIT

// What makes the two windows fit a desktop: their icon, the standard keys for closing and
// quitting, a visible keyboard focus on the contact list, and what assistive technologies read.

#include "tests/ui/chat_window_fixture.h"
#include "ui/chat_window.h"
#include "ui/contact_list.h"
#include "ui/login_window.h"
#include "ui/status_line.h"
#include "ui/window_accessibility.h"

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPointer>
#include <QShortcut>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <memory>

class TestDesktopIntegration : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void both_windows_carry_the_icon();
    void standard_keys_close_the_chat_window_through_on_close();
    void quit_key_closes_every_window();
    void login_window_closes_with_the_standard_key();
    void contact_list_shows_its_keyboard_focus();
    void status_line_is_read_with_its_text();
    void status_line_marks_a_failure_data();
    void status_line_marks_a_failure();
    void windows_are_windows_to_assistive_technologies();
};

void TestDesktopIntegration::initTestCase()
{
    install_window_accessibility();
}

void TestDesktopIntegration::cleanup()
{
    for (QWidget* window : QApplication::topLevelWidgets())
        delete window;
}

void TestDesktopIntegration::both_windows_carry_the_icon()
{
    LoginWindow login(ChatWindowFixture::USERS);
    QVERIFY(!login.windowIcon().isNull());
    QVERIFY(login.windowIcon().availableSizes().contains(QSize(256, 256)));

    ChatWindowFixture fixture;
    fixture.build(ChatWindowFixture::USERS, QStringLiteral("tolvane"));
    QVERIFY(fixture.window);
    QVERIFY(!fixture.window->windowIcon().isNull());
    QCOMPARE(fixture.window->windowIcon().availableSizes(), login.windowIcon().availableSizes());
}

void TestDesktopIntegration::standard_keys_close_the_chat_window_through_on_close()
{
    ChatWindowFixture fixture;
    QVERIFY(fixture.open());
    QTimer* refresh = fixture.refresh_job();
    QVERIFY2(refresh, "the chat window has no refresh_job");
    QPointer<QTimer> refresh_job = refresh;

    // The key goes to the compose field, which has the focus, and reaches the window.
    QLineEdit* entry = fixture.message_entry();
    QVERIFY2(entry, "the chat window has no message_entry");
    QVERIFY(QTest::qWaitFor([&] { return entry->hasFocus(); }));
    const QKeySequence close = QKeySequence::keyBindings(QKeySequence::Close).first();
    QTest::keySequence(entry, close);

    // on_close destroys the window and its refresh timer with it.
    QTRY_VERIFY(!fixture.window);
    QVERIFY(!refresh_job);
}

void TestDesktopIntegration::quit_key_closes_every_window()
{
    ChatWindowFixture fixture;
    QVERIFY(fixture.open());
    QPointer<QWidget> other = new QWidget;
    other->setAttribute(Qt::WA_DeleteOnClose);
    other->show();

    // The test platform has no quit key of its own (desktops have Ctrl+Q): the shortcut is
    // checked to follow the platform, then activated as its key would.
    auto* quit = fixture.window->findChild<QShortcut*>(QStringLiteral("quit_shortcut"));
    QVERIFY2(quit, "the chat window has no quit_shortcut");
    QCOMPARE(quit->keys(), QKeySequence::keyBindings(QKeySequence::Quit));
    emit quit->activated();
    QTRY_VERIFY(!fixture.window);
    QTRY_VERIFY(!other);
}

void TestDesktopIntegration::login_window_closes_with_the_standard_key()
{
    QPointer<LoginWindow> login = new LoginWindow(ChatWindowFixture::USERS);
    login->show();
    QApplication::setActiveWindow(login);
    QVERIFY(QTest::qWaitForWindowActive(login));
    QTest::keySequence(login.data(), QKeySequence::keyBindings(QKeySequence::Close).first());
    QTRY_VERIFY(!login);
}

void TestDesktopIntegration::contact_list_shows_its_keyboard_focus()
{
    ChatWindowFixture fixture;
    QVERIFY(fixture.open());
    ContactList* list = fixture.contact_list();
    QVERIFY2(list, "the chat window has no contact_list");
    QVERIFY(QTest::qWaitForWindowActive(fixture.window.data()));

    // Below the rows, along the inner edge of the list, only the focus frame is drawn.
    const auto framed = [list] {
        const QImage image = list->grab().toImage();
        const QColor highlight = list->palette().color(QPalette::Highlight);
        const QWidget* viewport = list->viewport();
        for (int y = viewport->height() - 2; y < viewport->height(); ++y) {
            for (int x = 0; x < 2; ++x) {
                if (image.pixelColor(viewport->mapTo(list, QPoint(x, y))) != highlight)
                    return false;
            }
        }
        return true;
    };
    QVERIFY(!framed());
    list->setFocus();
    QTRY_VERIFY(list->hasFocus());
    QTRY_VERIFY(framed());
    fixture.message_entry()->setFocus();
    QTRY_VERIFY(!framed());
}

void TestDesktopIntegration::status_line_is_read_with_its_text()
{
    ChatWindowFixture fixture;
    QVERIFY(fixture.open());
    QLabel* status = fixture.status();
    QVERIFY2(status, "the chat window has no status_var");
    QAccessibleInterface* readable = QAccessible::queryAccessibleInterface(status);
    QVERIFY(readable);
    // A status bar: screen readers announce what it says.
    QCOMPARE(readable->role(), QAccessible::StatusBar);
    QCOMPARE(readable->text(QAccessible::Name), fixture.connected());
    QCOMPARE(readable->text(QAccessible::Description), QStringLiteral("Status"));

    // The server goes away: the next refresh's error text is what a screen reader reads.
    fixture.server.reset();
    QTRY_VERIFY_WITH_TIMEOUT(status->text().startsWith(QStringLiteral("Could not connect")), 5000);
    QCOMPARE(readable->text(QAccessible::Name), status->text());
}

namespace {

// WCAG's contrast ratio of two colours, from 1 to 21.
double contrast(const QColor& one, const QColor& other)
{
    const auto luminance = [](const QColor& colour) {
        const auto linear = [](double c) {
            return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * linear(colour.redF()) + 0.7152 * linear(colour.greenF()) +
               0.0722 * linear(colour.blueF());
    };
    const double a = luminance(one);
    const double b = luminance(other);
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

QPalette palette_of(const QColor& window, const QColor& text)
{
    QPalette palette;
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::WindowText, text);
    return palette;
}

} // namespace

void TestDesktopIntegration::status_line_marks_a_failure_data()
{
    QTest::addColumn<QPalette>("palette");
    QTest::newRow("light") << palette_of(QColor(0xf6, 0xf5, 0xf4), QColor(0x24, 0x24, 0x24));
    QTest::newRow("dark") << palette_of(QColor(0x24, 0x24, 0x24), QColor(0xf6, 0xf5, 0xf4));
}

void TestDesktopIntegration::status_line_marks_a_failure()
{
    QFETCH(QPalette, palette);
    ChatWindowFixture fixture;
    QVERIFY(fixture.open());
    fixture.window->setPalette(palette);
    QLabel* status = fixture.status();
    QVERIFY2(status, "the chat window has no status_var");
    const QColor background = palette.color(QPalette::Window);
    QCOMPARE(status->palette().color(QPalette::WindowText), palette.color(QPalette::WindowText));
    QVERIFY(!status->font().bold());

    fixture.server.reset();
    QTRY_VERIFY_WITH_TIMEOUT(status->text().startsWith(QStringLiteral("Could not connect")), 5000);
    // Not only in words: bold, in another colour that still reads well on the window.
    QVERIFY(status->font().bold());
    const QColor warning = status->palette().color(QPalette::WindowText);
    QVERIFY2(warning != palette.color(QPalette::WindowText), qPrintable(warning.name()));
    QVERIFY2(warning.hue() <= 15 || warning.hue() >= 345, qPrintable(warning.name()));
    QVERIFY2(contrast(warning, background) >= 4.5, qPrintable(warning.name()));
    // The rest of the line follows the window.
    QCOMPARE(status->palette().color(QPalette::Window), background);
    QCOMPARE(status->font().pointSizeF(), fixture.window->font().pointSizeF());

    // A switch of palette while the error shows picks the warning colour for the new one.
    const QPalette other = palette_of(palette.color(QPalette::WindowText), background);
    fixture.window->setPalette(other);
    QTRY_VERIFY(contrast(status->palette().color(QPalette::WindowText),
                         other.color(QPalette::Window)) >= 4.5);

    // Connected again, the line looks like the window's other text.
    auto* line = qobject_cast<StatusLine*>(status);
    QVERIFY2(line, "status_var is no StatusLine");
    line->setText(fixture.connected());
    QVERIFY(!status->font().bold());
    QCOMPARE(status->palette().color(QPalette::WindowText), other.color(QPalette::WindowText));
}

void TestDesktopIntegration::windows_are_windows_to_assistive_technologies()
{
    LoginWindow login(ChatWindowFixture::USERS);
    QAccessibleInterface* login_readable = QAccessible::queryAccessibleInterface(&login);
    QVERIFY(login_readable);
    QCOMPARE(login_readable->role(), QAccessible::Window);
    QCOMPARE(login_readable->text(QAccessible::Name), QStringLiteral("Murmelo Login"));

    ChatWindowFixture fixture;
    fixture.build(ChatWindowFixture::USERS, QStringLiteral("tolvane"));
    QVERIFY(fixture.window);
    QAccessibleInterface* chat_readable = QAccessible::queryAccessibleInterface(fixture.window);
    QVERIFY(chat_readable);
    QCOMPARE(chat_readable->role(), QAccessible::Window);
    QCOMPARE(chat_readable->text(QAccessible::Name), QStringLiteral("Murmelo - Tavi"));
}

QTEST_MAIN(TestDesktopIntegration)
#include "test_desktop_integration.moc"
