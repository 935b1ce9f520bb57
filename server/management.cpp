// SPDX-License-Identifier: MIT

#include "server/management.h"

#include "app/user_directory.h"
#include "common/json_line.h"
#include "common/startup_error.h"
#include "server/store/store.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace {

// Counted in Unicode code points through character_count(), not in bytes or UTF-16 units.
constexpr qsizetype NAME_LIMIT = 64;
// Passwords longer than this are refused, which keeps a hash's input bounded.
constexpr qsizetype PASSWORD_BYTES_LIMIT = 1024;

// Ends the command: main() prints the text as one line and exits with status 1.
[[noreturn]] void fail(const QString& what)
{
    throw StartupError(what.toStdString());
}

// QString::size() counts UTF-16 units, so a character beyond U+FFFF, such as most emoji, would
// count as two; here it counts as one. Combining marks still count separately.
qsizetype character_count(const QString& text)
{
    return static_cast<qsizetype>(text.toUcs4().size());
}

// Returns an empty string when the password will do, the same convention as username_problem() and
// nickname_problem(), which check() relies on. The limit is in bytes, so 1024 allows only 512
// characters of two bytes each.
QString password_problem(const QByteArray& password)
{
    if (password.isEmpty())
        return QStringLiteral("A password cannot be empty.");
    if (password.size() > PASSWORD_BYTES_LIMIT)
        return QStringLiteral("A password can have at most %1 bytes.").arg(PASSWORD_BYTES_LIMIT);
    if (!QByteArrayView(password).isValidUtf8())
        return QStringLiteral("A password must be valid UTF-8 text.");
    return {};
}

// Does nothing for an empty problem. `about` names the record at fault when there are many, as in
// "alice: A nickname cannot be empty."; a command about one user passes {}.
void check(const QString& problem, const QString& about)
{
    if (!problem.isEmpty())
        fail(about.isEmpty() ? problem : QStringLiteral("%1: %2").arg(about, problem));
}

// One line from standard input, without its line ending.
std::string read_line()
{
    std::string line;
    // Only the end of input with nothing read fails here. A last line without a line feed is
    // accepted, and an empty line is returned as empty, for the caller to judge.
    if (!std::getline(std::cin, line) && line.empty())
        fail(QStringLiteral("No password on standard input."));
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

// The prompt goes to standard error, so that standard output carries only the command's result,
// such as the JSON of write_user_directory().
std::string prompt_without_echo(const char* prompt)
{
    std::fputs(prompt, stderr);
    std::fflush(stderr);
    termios saved{};
    tcgetattr(STDIN_FILENO, &saved);
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSAFLUSH also discards what was typed before the prompt appeared, while it was still being
    // echoed.
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    std::string line;
    try {
        line = read_line();
    } catch (...) {
        // Without this, a failed read would leave the user's shell with echo turned off after the
        // program ends.
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::fputs("\n", stderr);
        throw;
    }
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    // The Enter that ended the password was not echoed either, so the line is ended here.
    std::fputs("\n", stderr);
    return line;
}

// sodium_memzero is not optimised away, as a plain memset before the string's destruction could
// be. The string keeps its length, now filled with zero bytes.
void wipe(std::string& text)
{
    sodium_memzero(text.data(), text.size());
}

} // namespace

QString username_problem(const QString& username)
{
    if (username.isEmpty())
        return QStringLiteral("A username cannot be empty.");
    if (character_count(username) > NAME_LIMIT)
        return QStringLiteral("A username can have at most %1 characters.").arg(NAME_LIMIT);
    const QList<uint> characters = username.toUcs4();
    // Besides spaces and controls this refuses format characters, such as the zero-width space,
    // which would let two different usernames look the same.
    const bool plain = std::none_of(characters.begin(), characters.end(), [](uint c) {
        return QChar::isSpace(c) || QChar::category(c) == QChar::Other_Control ||
               QChar::category(c) == QChar::Other_Format || QChar::isSurrogate(c);
    });
    if (!plain)
        return QStringLiteral("A username cannot hold white space or control characters.");
    return {};
}

QString nickname_problem(const QString& nickname)
{
    if (nickname.isEmpty())
        return QStringLiteral("A nickname cannot be empty.");
    if (character_count(nickname) > NAME_LIMIT)
        return QStringLiteral("A nickname can have at most %1 characters.").arg(NAME_LIMIT);
    const QList<uint> characters = nickname.toUcs4();
    // Looser than the rule for usernames: spaces and format characters pass, including the joiner
    // inside some emoji, while tabs and line feeds are refused as controls.
    const bool plain = std::none_of(characters.begin(), characters.end(), [](uint c) {
        return QChar::category(c) == QChar::Other_Control || QChar::isSurrogate(c);
    });
    if (!plain)
        return QStringLiteral("A nickname cannot hold control characters.");
    return {};
}

void add_user(Store& store, const QString& username, const QString& nickname,
              const QByteArray& password, HashCost cost, QTextStream& out)
{
    check(username_problem(username), {});
    check(nickname_problem(nickname), {});
    check(password_problem(password), {});
    // Asked before hashing, so that a taken name gets its own message without the cost of a hash.
    if (store.find_account(username))
        fail(QStringLiteral("The user %1 exists already.").arg(username));
    store.add_account(username, nickname, hash_password(password, cost));
    out << QStringLiteral("Added the user %1 (%2).\n").arg(username, nickname);
}

void set_password(Store& store, const QString& username, const QByteArray& password, HashCost cost,
                  QTextStream& out)
{
    check(password_problem(password), {});
    // The username is not checked beforehand: the store's false answer is what reveals an unknown
    // one, after the hash has been computed.
    if (!store.set_password_hash(username, hash_password(password, cost)))
        fail(QStringLiteral("There is no user %1.").arg(username));
    out << QStringLiteral("Changed the password of %1.\n").arg(username);
}

void import_users(Store& store, const QString& file, HashCost cost, QTextStream& out)
{
    const UserDirectory users = read_user_directory(file);
    QStringList usernames = users.keys();
    // Gives the same order on every run, so a directory with several bad records reports the same
    // one first.
    std::sort(usernames.begin(), usernames.end());

    // Every record is checked and hashed before anything is written.
    QList<QByteArray> hashes;
    for (const QString& username : usernames) {
        const User& user = users[username];
        check(username_problem(user.username), user.username);
        check(nickname_problem(user.nickname), user.username);
        if (!user.password_hash.isEmpty())
            fail(QStringLiteral("%1: the directory holds only a hash of the password; "
                                "import-users needs the password itself.")
                     .arg(user.username));
        check(password_problem(user.password.toUtf8()), user.username);
        // hashes[i] belongs to usernames[i], and the loop below depends on that. Hashing here also
        // keeps this slow work out of the transaction.
        hashes << hash_password(user.password.toUtf8(), cost);
    }

    qsizetype added = 0;
    store.in_transaction([&] {
        for (qsizetype i = 0; i < usernames.size(); ++i) {
            const User& user = users[usernames[i]];
            // An existing user gets the file's nickname and password; a false answer means the
            // user is new. With five users of whom two are new, the report says 2 added, 3
            // updated.
            if (!store.update_account(user.username, user.nickname, hashes[i])) {
                store.add_account(user.username, user.nickname, hashes[i]);
                ++added;
            }
        }
    });
    out << QStringLiteral("Imported %1 users from %2: %3 added, %4 updated.\n")
               .arg(usernames.size())
               .arg(file)
               .arg(added)
               .arg(usernames.size() - added);
}

void write_user_directory(Store& store, const QStringList& usernames,
                          const std::function<QByteArray(const QString&)>& read_password_of,
                          QTextStream& out)
{
    // Every password is checked before anything is written.
    QByteArray directory = "[\n";
    // A username given twice is asked for twice and written twice.
    for (qsizetype i = 0; i < usernames.size(); ++i) {
        const std::optional<Account> account = store.find_account(usernames[i]);
        if (!account)
            fail(QStringLiteral("There is no user %1.").arg(usernames[i]));
        QByteArray password = read_password_of(account->username);
        const bool matches = verify_password(account->password_hash, password);
        // The directory gets a fresh hash at the Interactive cost, whatever cost the stored one
        // was made with.
        const QByteArray hash = matches ? hash_password(password, HashCost::Interactive) : "";
        // Comes before the check below, so that a wrong password is overwritten too before fail()
        // throws.
        sodium_memzero(password.data(), static_cast<size_t>(password.size()));
        if (!matches)
            fail(QStringLiteral("That is not the password of %1.").arg(account->username));

        directory += "    {\"username\": ";
        append_json_string(directory, account->username);
        directory += ", \"password_hash\": ";
        append_json_string(directory, QString::fromLatin1(hash));
        directory += ", \"nickname\": ";
        append_json_string(directory, account->nickname);
        // JSON allows no comma after the last record: of three users, the first two end in a comma
        // and the third does not. No usernames at all give an empty array.
        directory += i + 1 < usernames.size() ? "},\n" : "}\n";
    }
    out << QString::fromUtf8(directory + "]\n");
}

// From a terminal it prompts; from a pipe or file it takes one line per call, so a command for
// several users reads their passwords in the order of the usernames. `typing` matters only at a
// terminal. The result is not validated here.
QByteArray read_password(const QString& username, Typing typing)
{
    std::string password;
    if (isatty(STDIN_FILENO)) {
        const std::string prompt = QStringLiteral("Password for %1: ").arg(username).toStdString();
        password = prompt_without_echo(prompt.c_str());
        if (typing == Typing::Twice) {
            std::string again = prompt_without_echo("The same password again: ");
            // Compared before `again` is wiped, since wiping overwrites the characters.
            const bool same = password == again;
            wipe(again);
            if (!same) {
                wipe(password);
                fail(QStringLiteral("The two passwords differ."));
            }
        }
    } else {
        password = read_line();
    }
    // Copies the bytes, so wiping `password` leaves the result intact; overwriting the result is
    // up to the caller.
    QByteArray result(password.data(), static_cast<qsizetype>(password.size()));
    wipe(password);
    return result;
}
