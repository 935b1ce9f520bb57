// SPDX-License-Identifier: MIT

#include "app/user_directory.h"

#include "common/json_reader.h"
#include "common/startup_error.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>

namespace {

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
    // The example that comes with the program holds demo passwords; it is never read by itself,
    // so the message says where a directory of one's own belongs.
    const QString example = QDir::cleanPath(
        QDir(application_dir).filePath(QStringLiteral(MURMELO_EXAMPLE_DIR "/users.json")));
    throw StartupError(QStringLiteral("No user directory found; looked for %1. Put one at %2, "
                                      "readable by you only (an example: %3).")
                           .arg(candidates.join(QStringLiteral(", ")), candidates.first(), example)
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
        User user{text_field(path, record, i, QStringLiteral("username")),
                  text_field(path, record, i, QStringLiteral("password")),
                  text_field(path, record, i, QStringLiteral("nickname"))};
        if (user.username.isEmpty())
            fail(path, QStringLiteral("record %1 has an empty username.").arg(i));
        if (users.contains(user.username))
            fail(path, QStringLiteral("username \"%1\" is given twice.").arg(user.username));
        users.insert(user.username, user);
    }
    return users;
}
