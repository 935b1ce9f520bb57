// SPDX-License-Identifier: MIT

// The program speaks the user's language: with LANGUAGE and LANG unset or English every text
// is exactly its English source, and in German every text is the German translation. The
// texts are those of the translation source file, which lupdate gathers from the code.

#include "app/translations.h"
#include "tests/ui/chat_window_fixture.h"
#include "ui/chat_window.h"
#include "ui/login_window.h"

#include <QCoreApplication>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QXmlStreamReader>

namespace {

// Reads pairs of source and translation from the XML file and compares each with what the
// application's translators return, then samples two windows and a text of Qt's own. An
// environment variable names the expected language, so one run checks one language. The
// translators are installed in initTestCase(), before any text is looked up or any window is
// built.
struct Message
{
    QString context;
    QString source;
    QString translation;
};

// Relies on the order of elements: a name sets the context for the sources after it, a source
// starts a message, and its translation completes and appends it.
QList<Message> read_messages(const QString& path)
{
    QList<Message> messages;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return messages;
    QXmlStreamReader xml(&file);
    QString context;
    Message message;
    // readNextStartElement() also returns false at an end tag, so atEnd() decides when to stop. It
    // is true after an XML error as well, so a damaged file cannot loop forever.
    while (xml.readNextStartElement() || !xml.atEnd()) {
        if (!xml.isStartElement())
            continue;
        if (xml.name() == QLatin1StringView("name")) {
            context = xml.readElementText();
        } else if (xml.name() == QLatin1StringView("source")) {
            message = {context, xml.readElementText(), {}};
        } else if (xml.name() == QLatin1StringView("translation")) {
            message.translation = xml.readElementText();
            messages << message;
        }
    }
    return messages;
}

// Any value but "de" counts as English, an unset variable included.
bool german()
{
    return qEnvironmentVariable("MURMELO_EXPECTED_LANGUAGE") == QLatin1StringView("de");
}

} // namespace

class TestTranslations : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void every_text_is_in_the_expected_language();
    void the_windows_show_it();
    void qt_speaks_it_too();
};

void TestTranslations::initTestCase()
{
    // An English run would not otherwise notice that the translation is absent.
    QVERIFY2(QFile::exists(QStringLiteral(":/i18n/murmelo_de.qm")),
             "the German translation is not built in");
    install_translations();
}

void TestTranslations::every_text_is_in_the_expected_language()
{
    const QList<Message> messages = read_messages(QStringLiteral(MURMELO_TRANSLATION_SOURCE));
    // A file that cannot be opened gives an empty list, and the loop below would then pass without
    // checking a single text.
    QVERIFY2(messages.size() > 30, "the translation source holds too few texts");
    for (const Message& message : messages) {
        // Checked in the English run too, so an untranslated text fails in both.
        QVERIFY2(!message.translation.isEmpty(), qPrintable(message.source));
        const QString expected = german() ? message.translation : message.source;
        QCOMPARE(QCoreApplication::translate(message.context.toUtf8().constData(),
                                             message.source.toUtf8().constData()),
                 expected);
    }
}

void TestTranslations::the_windows_show_it()
{
    LoginWindow login(ChatWindowFixture::USERS);
    QCOMPARE(login.windowTitle(),
             german() ? QStringLiteral("Murmelo-Anmeldung") : QStringLiteral("Murmelo Login"));
    auto* button = login.findChild<QPushButton*>(QStringLiteral("login_button"));
    QVERIFY2(button, "the login window has no login_button");
    QCOMPARE(button->text(), german() ? QStringLiteral("Anmelden") : QStringLiteral("Login"));

    ChatWindowFixture fixture;
    fixture.build(ChatWindowFixture::USERS, QStringLiteral("tolvane"));
    QVERIFY(fixture.window);
    QLabel* status = fixture.status();
    QVERIFY2(status, "the chat window has no status_var");
    // Only the start is compared, because the server's address follows it.
    QVERIFY2(status->text().startsWith(german() ? QStringLiteral("Verbunden mit ")
                                                : QStringLiteral("Connected to ")),
             qPrintable(status->text()));
}

// This context belongs to Qt, so the German run passes only if Qt's own translations are loaded
// too.
void TestTranslations::qt_speaks_it_too()
{
    // The button texts of Qt's own dialogs.
    QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Cancel"),
             german() ? QStringLiteral("Abbrechen") : QStringLiteral("Cancel"));
}

QTEST_MAIN(TestTranslations)
#include "test_translations.moc"
