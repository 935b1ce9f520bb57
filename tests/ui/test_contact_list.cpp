// SPDX-License-Identifier: MIT

#include "ui/contact_list.h"

#include <QApplication>
#include <QSignalSpy>
#include <QTest>

#include <memory>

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
    QPoint centre(int row) const { return list->visualItemRect(list->item(row)).center(); }

    std::unique_ptr<ContactList> list;
};

void TestContactList::init()
{
    list = std::make_unique<ContactList>();
    list->addItems(
        {QStringLiteral("Amy (@amy)"), QStringLiteral("Bo (@bo)"), QStringLiteral("Carl (@carl)")});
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
    QTest::addColumn<int>("start");
    QTest::addColumn<QString>("action");
    QTest::addColumn<int>("reports");
    QTest::addColumn<int>("row");

    QTest::newRow("click on another row") << 0 << "click 1" << 1 << 1;
    QTest::newRow("click on the selected row") << 0 << "click 0" << 1 << 0;
    QTest::newRow("Ctrl-click on the selected row keeps it") << 0 << "ctrl-click 0" << 1 << 0;
    QTest::newRow("click below the rows") << 1 << "click below" << 0 << 1;
    QTest::newRow("right click on another row") << 0 << "right-click 2" << 0 << 0;
    QTest::newRow("double click on another row") << 0 << "double-click 1" << 2 << 1;
    QTest::newRow("drag from one row to another") << 0 << "drag 0 2" << 2 << 2;
    QTest::newRow("Down") << 0 << "key Down" << 1 << 1;
    QTest::newRow("Down on the last row") << 2 << "key Down" << 1 << 2;
    QTest::newRow("Up on the first row") << 0 << "key Up" << 1 << 0;
    QTest::newRow("End") << 0 << "key End" << 1 << 2;
    QTest::newRow("Home") << 2 << "key Home" << 1 << 0;
    QTest::newRow("PageDown") << 0 << "key PageDown" << 1 << 2;
    QTest::newRow("Space on the selected row") << 1 << "key Space" << 1 << 1;
    QTest::newRow("Ctrl+Space on the selected row keeps it") << 1 << "ctrl-key Space" << 1 << 1;
    QTest::newRow("typing the first letter of another row") << 0 << "type c" << 1 << 2;
    QTest::newRow("Return") << 1 << "key Return" << 0 << 1;
    QTest::newRow("Tab") << 1 << "key Tab" << 0 << 1;
}

void TestContactList::reports_each_selecting_click_or_key()
{
    QFETCH(int, start);
    QFETCH(QString, action);
    QFETCH(int, reports);
    QFETCH(int, row);

    list->setCurrentRow(start);
    QSignalSpy spy(list.get(), &ContactList::user_selected);
    QWidget* viewport = list->viewport();
    const QStringList words = action.split(u' ');
    const QString& verb = words.at(0);
    const auto key = [&](const QString& name) {
        if (name == u"Down")
            return Qt::Key_Down;
        if (name == u"Up")
            return Qt::Key_Up;
        if (name == u"End")
            return Qt::Key_End;
        if (name == u"Home")
            return Qt::Key_Home;
        if (name == u"PageDown")
            return Qt::Key_PageDown;
        if (name == u"Space")
            return Qt::Key_Space;
        if (name == u"Return")
            return Qt::Key_Return;
        return Qt::Key_Tab;
    };

    if (verb == u"click" && words.at(1) == u"below")
        QTest::mouseClick(viewport, Qt::LeftButton, {}, QPoint(20, viewport->height() - 5));
    else if (verb == u"click")
        QTest::mouseClick(viewport, Qt::LeftButton, {}, centre(words.at(1).toInt()));
    else if (verb == u"ctrl-click")
        QTest::mouseClick(viewport, Qt::LeftButton, Qt::ControlModifier,
                          centre(words.at(1).toInt()));
    else if (verb == u"right-click")
        QTest::mouseClick(viewport, Qt::RightButton, {}, centre(words.at(1).toInt()));
    else if (verb == u"double-click") {
        // A double click arrives as a click and then the event of the second press.
        QTest::mouseClick(viewport, Qt::LeftButton, {}, centre(words.at(1).toInt()));
        QTest::mouseDClick(viewport, Qt::LeftButton, {}, centre(words.at(1).toInt()));
    } else if (verb == u"drag") {
        QTest::mousePress(viewport, Qt::LeftButton, {}, centre(words.at(1).toInt()));
        QTest::mouseMove(viewport, centre(words.at(2).toInt()));
        QTest::mouseRelease(viewport, Qt::LeftButton, {}, centre(words.at(2).toInt()));
    } else if (verb == u"key")
        QTest::keyClick(list.get(), key(words.at(1)));
    else if (verb == u"ctrl-key")
        QTest::keyClick(list.get(), key(words.at(1)), Qt::ControlModifier);
    else if (verb == u"type")
        QTest::keyClicks(list.get(), words.at(1));
    else
        QFAIL("unknown action");

    QCOMPARE(spy.size(), reports);
    QCOMPARE(list->selected_row(), row);
    QCOMPARE(list->selectedItems().size(), 1);
}

void TestContactList::selection_by_the_program_is_not_reported()
{
    QSignalSpy spy(list.get(), &ContactList::user_selected);
    list->setCurrentRow(2);
    list->setCurrentRow(0);
    list->item(1)->setSelected(true);
    QCOMPARE(spy.size(), 0);
    QCOMPARE(list->selected_row(), 1);
}

QTEST_MAIN(TestContactList)
#include "test_contact_list.moc"
