// SPDX-License-Identifier: MIT

#include "app/user_directory.h"

#include "common/json_reader.h"
#include "common/password_hash.h"
#include "common/startup_error.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>

namespace {

// A hash of the directory is checked at its own cost on the window's thread: at most twice
// libsodium's interactive work (about 0.35 s here), so that a login stays well under a second.
const qint64 MOST_HASH_WORK = 2 * work_of(HashCost::Interactive);

[[noreturn]] void fail(const QString& path, const QString& what)
{
    throw StartupError(QStringLiteral("User directory %1: %2").arg(path, what).toStdString());
}

QString text_field(const QString& path, const QJsonObject& record, qsizetype index,
                   const QString& name)
{
    const QJsonValue value = record.value(name);
    if (value.isUndefined())
        fail(path, QStringLiteral("record %1 has no \"%2\".").arg(index).arg(name));
    if (!value.isString())
        fail(path, QStringLiteral("\"%2\" of record %1 is not text.").arg(index).arg(name));
    return value.toString();
}

// The password of a record: the password itself, or its argon2id hash.
void read_password(const QString& path, const QJsonObject& record, qsizetype index, User& user)
{
    const QString hash_name = QStringLiteral("password_hash");
    if (!record.contains(hash_name)) {
        user.password = text_field(path, record, index, QStringLiteral("password"));
        return;
    }
    if (record.contains(QStringLiteral("password")))
        fail(path,
             QStringLiteral("record %1 has both \"password\" and \"password_hash\".").arg(index));
    user.password_hash = text_field(path, record, index, hash_name).toUtf8();
    const std::optional<qint64> work = argon2id_work(user.password_hash);
    if (!work)
        fail(path,
             QStringLiteral("\"password_hash\" of record %1 is not an argon2id hash.").arg(index));
    if (*work > MOST_HASH_WORK)
        fail(path, QStringLiteral("the password hash of record %1 takes too long to check; make "
                                  "it again with murmelo-server user-directory.")
                       .arg(index));
}

// `path` as one word of a shell's command line.
QString shell_quoted(const QString& path)
{
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9/._+-]+$"));
    if (plain.match(path).hasMatch())
        return path;
    return u'\'' + QString(path).replace(u'\'', QStringLiteral("'\\''")) + u'\'';
}

} // namespace

QStringList user_directory_candidates(const QProcessEnvironment& environment,
                                      const QString& application_dir)
{
    const QString relative = QStringLiteral("murmelo/users.json");
    QStringList candidates;

    QString config_home = environment.value(QStringLiteral("XDG_CONFIG_HOME"));
    if (config_home.isEmpty())
        config_home = environment.value(QStringLiteral("HOME")) + QStringLiteral("/.config");
    candidates << QDir(config_home).filePath(relative);

    QString config_dirs = environment.value(QStringLiteral("XDG_CONFIG_DIRS"));
    if (config_dirs.isEmpty())
        config_dirs = QStringLiteral("/etc/xdg");
    for (const QString& dir : config_dirs.split(u':', Qt::SkipEmptyParts))
        candidates << QDir(dir).filePath(relative);

    candidates << QDir(application_dir).filePath(QStringLiteral("users.json"));
    candidates << QDir(application_dir).filePath(QStringLiteral(MURMELO_DATA_DIR "/users.json"));
    return candidates;
}

QString locate_user_directory(const QProcessEnvironment& environment,
                              const QString& application_dir)
{
    const QStringList candidates = user_directory_candidates(environment, application_dir);
    for (const QString& candidate : candidates) {
        if (QFileInfo::exists(candidate))
            return QDir::cleanPath(candidate);
    }
    // The example that comes with the program holds the demo accounts; it is never read by
    // itself, so the message gives the one command that makes it a directory of one's own. It
    // is shown in a notification too, so it stays short: the man page lists every place.
    const QString example = QDir::cleanPath(
        QDir(application_dir).filePath(QStringLiteral(MURMELO_EXAMPLE_DIR "/users.json")));
    const QString own = QDir::cleanPath(candidates.first());
    throw StartupError(QStringLiteral("No user directory found at %1 or in the other places that "
                                      "\"man murmelo\" lists. To start with the example, run:\n"
                                      "install -D -m 600 %2 %1")
                           .arg(shell_quoted(own), shell_quoted(example))
                           .toStdString());
}

UserDirectory read_user_directory(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        fail(path, file.errorString() + u'.');

    // Read as strictly as the protocol's lines, so that every password is read exactly as
    // written; a leading U+FEFF in a password is one of its characters.
    const std::optional<QJsonValue> document = read_json(file.readAll());
    if (!document)
        fail(path, QStringLiteral("not valid JSON."));
    if (!document->isArray())
        fail(path, QStringLiteral("expected a JSON array of user records."));

    UserDirectory users;
    const QJsonArray records = document->toArray();
    for (qsizetype i = 0; i < records.size(); ++i) {
        if (!records[i].isObject())
            fail(path, QStringLiteral("record %1 is not a JSON object.").arg(i));
        const QJsonObject record = records[i].toObject();
        User user;
        user.username = text_field(path, record, i, QStringLiteral("username"));
        read_password(path, record, i, user);
        user.nickname = text_field(path, record, i, QStringLiteral("nickname"));
        if (user.username.isEmpty())
            fail(path, QStringLiteral("record %1 has an empty username.").arg(i));
        if (users.contains(user.username))
            fail(path, QStringLiteral("username \"%1\" is given twice.").arg(user.username));
        users.insert(user.username, user);
    }
    return users;
}
