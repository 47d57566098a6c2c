#include "model/Project.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>

using namespace Qt::StringLiterals;

namespace {

icu::UnicodeString toIcu(const QString &text)
{
    return icu::UnicodeString(reinterpret_cast<const UChar *>(text.utf16()), int32_t(text.size()));
}

QString fromIcu(const icu::UnicodeString &text)
{
    return QString(reinterpret_cast<const QChar *>(text.getBuffer()), text.length());
}

bool keepsCluster(UChar32 firstScalar)
{
    return firstScalar == U'-' || u_hasBinaryProperty(firstScalar, UCHAR_ALPHABETIC)
        || u_getIntPropertyValue(firstScalar, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

} // namespace

QJsonObject Project::toJson() const
{
    return {{u"key"_s, key}, {u"name"_s, name}, {u"path"_s, path}};
}

QString Project::baseKey(const QString &folderName)
{
    // The root locale gives the full, locale-independent lower-case mapping (no Turkish dotless i).
    icu::UnicodeString lowered = toIcu(folderName);
    lowered.toLower(icu::Locale::getRoot());

    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> clusters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status))
        return u"project"_s;
    clusters->setText(lowered);

    icu::UnicodeString key;
    int32_t start = clusters->first();
    for (int32_t end = clusters->next(); end != icu::BreakIterator::DONE; start = end, end = clusters->next()) {
        if (keepsCluster(lowered.char32At(start)))
            key.append(lowered, start, end - start);
    }
    if (key.isEmpty())
        return u"project"_s;
    return fromIcu(key);
}

Project Project::forFolder(const QString &directoryPath, const QList<Project> &existing)
{
    // Absolute, without a trailing slash; the name is the last component exactly as the file
    // system spells it.
    const QString path = QDir::cleanPath(QFileInfo(directoryPath).absoluteFilePath());
    const QString name = QFileInfo(path).fileName();

    QString key = baseKey(name);
    const auto taken = [&](const QString &candidate) {
        return std::any_of(existing.cbegin(), existing.cend(),
                           [&](const Project &project) { return project.key == candidate; });
    };
    // notes, notes-2, notes-2-2, ...: a suffix -3 is never formed.
    while (taken(key))
        key += u"-2"_s;
    return Project{key, name, path};
}

QByteArray Project::encodeList(const QList<Project> &projects)
{
    QJsonArray array;
    for (const Project &project : projects)
        array.append(project.toJson());
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

std::optional<QList<Project>> Project::decodeList(const QByteArray &data)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(data, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isArray())
        return std::nullopt;
    QList<Project> projects;
    for (const QJsonValue &item : document.array()) {
        if (!item.isObject())
            return std::nullopt;
        const QJsonObject object = item.toObject();
        const QJsonValue key = object.value(u"key"_s);
        const QJsonValue name = object.value(u"name"_s);
        const QJsonValue path = object.value(u"path"_s);
        if (!key.isString() || !name.isString() || !path.isString())
            return std::nullopt;
        projects.append({key.toString(), name.toString(), path.toString()});
    }
    return projects;
}
