#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QMetaType>
#include <QString>

#include <optional>

// A project folder that questions from the watch are handed to: the key the watch addresses it
// by, the folder's name as shown, and its absolute path.
struct Project
{
    QString key;
    QString name;
    QString path;

    // The stored form: exactly the members "key", "name" and "path".
    QJsonObject toJson() const;

    // The project for a folder added to `existing`: the name is the folder's last component as the
    // file system spells it, the key its base key made unique by appending "-2" as often as needed.
    static Project forFolder(const QString &directoryPath, const QList<Project> &existing);

    // Lower-cased letters, numbers and "-" of a folder name; "project" when nothing is left.
    static QString baseKey(const QString &folderName);

    // The stored list: a JSON array of project objects, in list order.
    static QByteArray encodeList(const QList<Project> &projects);
    // All or nothing: one object missing a member, or of the wrong type, makes the whole value
    // unreadable.
    static std::optional<QList<Project>> decodeList(const QByteArray &data);

    friend bool operator==(const Project &, const Project &) = default;
};

Q_DECLARE_METATYPE(Project)
