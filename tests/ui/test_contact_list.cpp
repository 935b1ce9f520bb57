// SPDX-License-Identifier: MIT

#include "ui/contact_list.h"

#include <QApplication>
#include <QSignalSpy>
#include <QTest>

#include <functional>
#include <memory>

// Pins down when user_selected is emitted: for clicks and keys that select a row, even the row
// already selected, but not for changes made by code. Data rows carry the user's action as a
// function, which the test runs on a fresh list before comparing the number of signals and the
// final row.
class TestContactList : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void reports_each_selecting_click_or_key_data();
    void reports_each_selecting_click_or_key();
    void selection_by_the_program_is_not_reported();

private:
    std::unique_ptr<ContactList> list;
};

// The list is shown and exposed before a test starts, because clicks are aimed at the laid-out
// positions of its items. If the QVERIFY fails, Qt Test skips the test function.
void TestContactList::init()
{
    list = std::make_unique<ContactList>();
    list->addItems(
        {QStringLiteral("Amy (@amy)"), QStringLiteral("Bo (@bo)"), QStringLiteral("Carl (@carl)")});
    // Tall enough to leave an empty area below the three rows, which the click below them needs.
    list->resize(200, 300);
    list->show();
    QApplication::setActiveWindow(list.get());
    QVERIFY(QTest::qWaitForWindowExposed(list.get()));
    list->setFocus();
}

void TestContactList::cleanup()
{
    list.reset();
}

void TestContactList::reports_each_selecting_click_or_key_data()
{
    // What the user does to the list; the list is built by the time the action runs.
    using Action = std::function<void(ContactList*)>;
    QTest::addColumn<int>("start");
    QTest::addColumn<Action>("action");
    QTest::addColumn<int>("reports");
    QTest::addColumn<int>("row");

    // The rectangle is in viewport coordinates, so mouse events that use this point must go to the
    // viewport.
    const auto centre = [](ContactList* list, int row) {
        return list->visualItemRect(list->item(row)).center();
    };
    // Captures by value, because the returned action runs after this function has ended.
    const auto click = [=](int row, Qt::MouseButton button = Qt::LeftButton,
                           Qt::KeyboardModifiers modifiers = {}) {
        return Action([=](ContactList* list) {
            QTest::mouseClick(list->viewport(), button, modifiers, centre(list, row));
        });
    };
    const auto key = [](Qt::Key pressed, Qt::KeyboardModifiers modifiers = {}) {
        return Action([=](ContactList* list) { QTest::keyClick(list, pressed, modifiers); });
    };
    const Action click_below = [](ContactList* list) {
        QWidget* viewport = list->viewport();
        QTest::mouseClick(viewport, Qt::LeftButton, {}, QPoint(20, viewport->height() - 5));
    };
    // A double click arrives as a click and then the event of the second press.
    const Action double_click_1 = [=](ContactList* list) {
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, centre(list, 1));
        QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, centre(list, 1));
    };
    const Action drag_0_to_2 = [=](ContactList* list) {
        QTest::mousePress(list->viewport(), Qt::LeftButton, {}, centre(list, 0));
        QTest::mouseMove(list->viewport(), centre(list, 2));
        QTest::mouseRelease(list->viewport(), Qt::LeftButton, {}, centre(list, 2));
    };
    const Action type_c = [](ContactList* list) {
        QTest::keyClicks(list, QStringLiteral("c"));
    };

    QTest::newRow("click on another row") << 0 << click(1) << 1 << 1;
    QTest::newRow("click on the selected row") << 0 << click(0) << 1 << 0;
    // In Qt's single selection mode a Ctrl-click normally deselects the selected row; here the row
    // must stay selected.
    QTest::newRow("Ctrl-click on the selected row keeps it")
        << 0 << click(0, Qt::LeftButton, Qt::ControlModifier) << 1 << 0;
    QTest::newRow("click below the rows") << 1 << click_below << 0 << 1;
    QTest::newRow("right click on another row") << 0 << click(2, Qt::RightButton) << 0 << 0;
    QTest::newRow("double click on another row") << 0 << double_click_1 << 2 << 1;
    // The press reports row 0, although it was selected already, and the move reports row 2, which
    // makes two.
    QTest::newRow("drag from one row to another") << 0 << drag_0_to_2 << 2 << 2;
    QTest::newRow("Down") << 0 << key(Qt::Key_Down) << 1 << 1;
    // The row cannot change, yet the key is reported: the signal follows the user's action and not
    // a change of selection.
    QTest::newRow("Down on the last row") << 2 << key(Qt::Key_Down) << 1 << 2;
    QTest::newRow("Up on the first row") << 0 << key(Qt::Key_Up) << 1 << 0;
    QTest::newRow("End") << 0 << key(Qt::Key_End) << 1 << 2;
    QTest::newRow("Home") << 2 << key(Qt::Key_Home) << 1 << 0;
    // All three rows fit on one page, so the jump ends on the last.
    QTest::newRow("PageDown") << 0 << key(Qt::Key_PageDown) << 1 << 2;
    QTest::newRow("Space on the selected row") << 1 << key(Qt::Key_Space) << 1 << 1;
    QTest::newRow("Ctrl+Space on the selected row keeps it")
        << 1 << key(Qt::Key_Space, Qt::ControlModifier) << 1 << 1;
    QTest::newRow("typing the first letter of another row") << 0 << type_c << 1 << 2;
    QTest::newRow("Return") << 1 << key(Qt::Key_Return) << 0 << 1;
    QTest::newRow("Tab") << 1 << key(Qt::Key_Tab) << 0 << 1;
}

void TestContactList::reports_each_selecting_click_or_key()
{
    QFETCH(int, start);
    QFETCH(std::function<void(ContactList*)>, action);
    QFETCH(int, reports);
    QFETCH(int, row);

    // Set before the spy exists, so only the action's signals are counted.
    list->setCurrentRow(start);
    QSignalSpy spy(list.get(), &ContactList::user_selected);
    action(list.get());

    QCOMPARE(spy.size(), reports);
    QCOMPARE(list->selected_row(), row);
    // No action may leave the list with an empty or a multiple selection.
    QCOMPARE(list->selectedItems().size(), 1);
}

void TestContactList::selection_by_the_program_is_not_reported()
{
    QSignalSpy spy(list.get(), &ContactList::user_selected);
    list->setCurrentRow(2);
    list->setCurrentRow(0);
    // Selects row 1 while the current row stays 0, so selected_row() has to follow the selection
    // and not the current item.
    list->item(1)->setSelected(true);
    QCOMPARE(spy.size(), 0);
    QCOMPARE(list->selected_row(), 1);
}

QTEST_MAIN(TestContactList)
#include "test_contact_list.moc"
