#include "agent/TalkAgent.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <memory>

using namespace Qt::StringLiterals;

namespace {

const QString projectsKey = u"projects"_s;
const QString sessionKeyPrefix = u"session."_s;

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

QJsonObject TalkAgent::Project::toJson() const
{
    return {{u"key"_s, key}, {u"name"_s, name}, {u"path"_s, path}};
}

QString TalkAgent::baseKey(const QString &folderName)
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

void TalkAgent::addProject(const QString &directoryPath)
{
    // Absolute, without a trailing slash; the name is the last component exactly as the file
    // system spells it.
    QString path = QDir::cleanPath(QFileInfo(directoryPath).absoluteFilePath());
    const QString name = QFileInfo(path).fileName();

    QString key = baseKey(name);
    const auto taken = [this](const QString &candidate) {
        return std::any_of(m_projects.cbegin(), m_projects.cend(),
                           [&](const Project &project) { return project.key == candidate; });
    };
    while (taken(key))
        key += u"-2"_s;

    QList<Project> projects = m_projects;
    projects.append({key, name, path});
    setProjects(projects);
    saveProjects();
}

void TalkAgent::removeProject(const Project &project)
{
    // A copy: callers often pass an element of the list that is about to be replaced.
    const Project removed = project;
    QList<Project> projects = m_projects;
    projects.removeAll(removed);
    setProjects(projects);
    // A later project that gets the same key must start a new conversation.
    m_defaults->remove(sessionKeyPrefix + removed.key);
    saveProjects();
}

void TalkAgent::saveProjects()
{
    QJsonArray array;
    for (const Project &project : std::as_const(m_projects))
        array.append(project.toJson());
    m_defaults->setValue(projectsKey, QJsonDocument(array).toJson(QJsonDocument::Compact));
    m_defaults->sync();
    // The next pass advertises the changed targets at once.
    m_lastHeartbeat = Clock::distantPast();
}
