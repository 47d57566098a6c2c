#include "settings/Settings.h"

#include "platform/Error.h"
#include "platform/Paths.h"
#include "settings/ChangeTokenArchive.h"

#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QThreadPool>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

namespace Key {
const QString allowsEdits = u"allowsEdits"_s;
const QString projects = u"projects"_s;
const QString changeToken = u"changeToken"_s;
const QString memoryChangeToken = u"memoryChangeToken"_s;
const QString sessionPrefix = u"session."_s;
const QString talkRequestInHand = u"talkRequestInHand"_s;
const QString didShowWelcome = u"didShowWelcome"_s;
const QString memoryToolsInstalled = u"memoryToolsInstalled"_s;
const QString memoryToolsAgents = u"memoryToolsAgents"_s;
const QString cloudBackend = u"cloudBackend"_s;
const QString cloudContainer = u"cloudContainer"_s;
const QString cloudEnvironment = u"cloudEnvironment"_s;
const QString cloudAPIToken = u"cloudAPIToken"_s;
const QString cloudServiceURL = u"cloudServiceURL"_s;
const QString speechCommands = u"speechCommands"_s;
} // namespace Key

// Absent or unreadable is false. The native format on Linux hands booleans back as the strings
// "true" / "false".
bool boolValue(const QVariant &value)
{
    if (value.typeId() == QMetaType::Bool)
        return value.toBool();
    if (value.typeId() == QMetaType::QString)
        return value.toString() == u"true"_s;
    return false;
}

// A data value stored as bytes; anything else counts as absent.
std::optional<QByteArray> dataValue(const QVariant &value)
{
    if (value.typeId() != QMetaType::QByteArray)
        return std::nullopt;
    return value.toByteArray();
}

// A string array; anything else counts as empty.
QStringList stringArray(const QVariant &value)
{
    if (value.typeId() == QMetaType::QStringList)
        return value.toStringList();
    // A one-element list comes back from the ini format as a plain string.
    if (value.typeId() == QMetaType::QString)
        return {value.toString()};
    if (value.typeId() == QMetaType::QVariantList) {
        QStringList list;
        for (const QVariant &item : value.toList()) {
            if (item.typeId() != QMetaType::QString)
                return {};
            list << item.toString();
        }
        return list;
    }
    return {};
}

// A JSON object of strings stored as data, like the project list; anything else reads empty.
QMap<QString, QString> stringMap(const QVariant &value)
{
    const std::optional<QByteArray> data = dataValue(value);
    if (!data)
        return {};
    const QJsonDocument document = QJsonDocument::fromJson(*data);
    QMap<QString, QString> map;
    const QJsonObject object = document.object();
    for (auto entry = object.constBegin(); entry != object.constEnd(); ++entry) {
        if (!entry.value().isString())
            return {};
        map.insert(entry.key(), entry.value().toString());
    }
    return map;
}

std::unique_ptr<QSettings> openStandard()
{
    return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope, u"Lumafold"_s, u"LumafoldMac"_s);
}

} // namespace

Settings::WriteError::WriteError(const QString &filePath)
    : PlatformError(u"QSettings"_s, QSettings::AccessError, u"无法保存设置：写入 %1 失败"_s.arg(filePath))
{
}

Settings::Settings(QObject *parent)
    : QObject(parent)
    , m_open(openStandard)
    , m_store(openStore())
    , m_writer(std::make_unique<QThreadPool>())
    , m_background(std::make_shared<BackgroundChanges>())
{
    m_writer->setMaxThreadCount(1);
}

Settings::Settings(const QString &filePath, QObject *parent)
    : QObject(parent)
    , m_open([filePath] { return std::make_unique<QSettings>(filePath, QSettings::NativeFormat); })
    , m_store(openStore())
    , m_writer(std::make_unique<QThreadPool>())
    , m_background(std::make_shared<BackgroundChanges>())
{
    m_writer->setMaxThreadCount(1);
}

Settings::~Settings()
{
    waitForBackgroundWrites();
}

std::unique_ptr<QSettings> Settings::openStore()
{
    std::unique_ptr<QSettings> store = m_open();
    store->installEventFilter(this);
    return store;
}

bool Settings::eventFilter(QObject *watched, QEvent *event)
{
    // A changed QSettings posts itself a request to sync from the event loop. Here the writes are
    // synced by write() or on the writer thread; left alone, that request would now and then beat
    // the writer to it and write the file, fsyncs and all, on the main thread.
    if (watched == m_store.get() && event->type() == QEvent::UpdateRequest)
        return true;
    return QObject::eventFilter(watched, event);
}

void Settings::waitForBackgroundWrites()
{
    m_writer->waitForDone();
}

QString Settings::filePath() const
{
    return m_store->fileName();
}

bool Settings::allowsEdits() const
{
    return boolValue(value(Key::allowsEdits));
}

void Settings::setAllowsEdits(bool allowsEdits)
{
    if (allowsEdits == this->allowsEdits())
        return;
    write({{Key::allowsEdits, allowsEdits}});
    Q_EMIT allowsEditsChanged();
}

QList<Project> Settings::projects() const
{
    if (const auto data = dataValue(value(Key::projects))) {
        if (auto projects = Project::decodeList(*data))
            return std::move(*projects);
    }
    return {};
}

void Settings::setProjects(const QList<Project> &projects)
{
    const QByteArray encoded = Project::encodeList(projects);
    const std::optional<QByteArray> stored = dataValue(value(Key::projects));
    // An unreadable stored list is replaced even by an empty one; an absent one reads empty already.
    if (stored == encoded || (projects.isEmpty() && !contains(Key::projects)))
        return;
    write({{Key::projects, encoded}});
    Q_EMIT projectsChanged();
}

std::optional<QByteArray> Settings::changeToken() const
{
    return ChangeTokenArchive::unarchive(value(Key::changeToken));
}

void Settings::setChangeToken(const std::optional<QByteArray> &token)
{
    if (changeToken() == token)
        return;
    writeInBackground(
        {{Key::changeToken, token ? std::optional<QVariant>(ChangeTokenArchive::archive(*token)) : std::nullopt}});
    Q_EMIT changeTokenChanged();
}

std::optional<QByteArray> Settings::memoryChangeToken() const
{
    return ChangeTokenArchive::unarchive(value(Key::memoryChangeToken));
}

void Settings::setMemoryChangeToken(const std::optional<QByteArray> &token)
{
    if (memoryChangeToken() == token)
        return;
    writeInBackground({{Key::memoryChangeToken,
                        token ? std::optional<QVariant>(ChangeTokenArchive::archive(*token)) : std::nullopt}});
    Q_EMIT memoryChangeTokenChanged();
}

std::optional<Settings::RequestInHand> Settings::talkRequestInHand() const
{
    const QStringList stored = stringArray(value(Key::talkRequestInHand));
    if (stored.size() != 2 || stored.first().isEmpty())
        return std::nullopt;
    return RequestInHand{stored.at(0), stored.at(1)};
}

void Settings::setTalkRequestInHand(const std::optional<RequestInHand> &request)
{
    if (talkRequestInHand() == request)
        return;
    writeInBackground(
        {{Key::talkRequestInHand,
          request ? std::optional<QVariant>(QStringList{request->recordName, request->projectName}) : std::nullopt}});
}

std::optional<QString> Settings::session(const QString &projectKey) const
{
    const QVariant stored = value(Key::sessionPrefix + projectKey);
    if (stored.typeId() != QMetaType::QString)
        return std::nullopt;
    return stored.toString();
}

void Settings::setSession(const QString &projectKey, const QString &sessionID)
{
    if (session(projectKey) == sessionID)
        return;
    writeInBackground({{Key::sessionPrefix + projectKey, sessionID}});
    Q_EMIT sessionChanged(projectKey);
}

void Settings::removeSession(const QString &projectKey)
{
    if (!contains(Key::sessionPrefix + projectKey))
        return;
    writeInBackground({{Key::sessionPrefix + projectKey, std::nullopt}});
    Q_EMIT sessionChanged(projectKey);
}

bool Settings::didShowWelcome() const
{
    return boolValue(value(Key::didShowWelcome));
}

void Settings::setDidShowWelcome(bool didShowWelcome)
{
    if (didShowWelcome == this->didShowWelcome())
        return;
    write({{Key::didShowWelcome, didShowWelcome}});
    Q_EMIT didShowWelcomeChanged();
}

bool Settings::memoryToolsInstalled() const
{
    return boolValue(value(Key::memoryToolsInstalled));
}

QStringList Settings::memoryToolsAgents() const
{
    return stringArray(value(Key::memoryToolsAgents));
}

void Settings::setMemoryToolsInstalled(const QStringList &agents)
{
    if (memoryToolsInstalled() && memoryToolsAgents() == agents)
        return;
    write({{Key::memoryToolsInstalled, true}, {Key::memoryToolsAgents, agents}});
    Q_EMIT memoryToolsChanged();
}

void Settings::setMemoryToolsRemoved()
{
    if (!memoryToolsInstalled() && memoryToolsAgents().isEmpty())
        return;
    write({{Key::memoryToolsInstalled, false}, {Key::memoryToolsAgents, QStringList()}});
    Q_EMIT memoryToolsChanged();
}

CloudSettings Settings::cloud() const
{
    CloudSettings cloud;
    const auto text = [this](const QString &key) {
        const QVariant stored = value(key);
        return stored.typeId() == QMetaType::QString ? stored.toString() : QString();
    };
    if (text(Key::cloudBackend) == u"web"_s)
        cloud.backend = CloudSettings::Backend::Web;
    cloud.containerIdentifier = text(Key::cloudContainer);
    cloud.environment = text(Key::cloudEnvironment);
    cloud.apiToken = text(Key::cloudAPIToken);
    cloud.serviceURL = text(Key::cloudServiceURL);
    return cloud;
}

void Settings::setCloud(const CloudSettings &cloud)
{
    if (this->cloud() == cloud)
        return;
    const auto optional = [](const QString &value) {
        return value.isEmpty() ? std::nullopt : std::optional<QVariant>(value);
    };
    write({{Key::cloudBackend, cloud.backend == CloudSettings::Backend::Web ? u"web"_s : u"local"_s},
           {Key::cloudContainer, optional(cloud.containerIdentifier)},
           {Key::cloudEnvironment, optional(cloud.environment)},
           {Key::cloudAPIToken, optional(cloud.apiToken)},
           {Key::cloudServiceURL, optional(cloud.serviceURL)}});
    Q_EMIT cloudChanged();
}

QMap<QString, QString> Settings::speechCommands() const
{
    return stringMap(value(Key::speechCommands));
}

void Settings::setSpeechCommands(const QMap<QString, QString> &commands)
{
    // An unreadable stored value is replaced, by a removal when the map is empty.
    const bool unchanged = commands.isEmpty() ? !contains(Key::speechCommands) : speechCommands() == commands;
    if (unchanged)
        return;
    QJsonObject object;
    for (auto entry = commands.cbegin(); entry != commands.cend(); ++entry)
        object.insert(entry.key(), entry.value());
    write({{Key::speechCommands, commands.isEmpty()
                                     ? std::nullopt
                                     : std::optional<QVariant>(QJsonDocument(object).toJson(QJsonDocument::Compact))}});
    Q_EMIT speechCommandsChanged();
}

QVariant Settings::value(const QString &key) const
{
    if (const auto agentValue = m_agentValues.constFind(key); agentValue != m_agentValues.cend())
        return agentValue->value_or(QVariant());
    return m_store->value(key);
}

bool Settings::contains(const QString &key) const
{
    if (const auto agentValue = m_agentValues.constFind(key); agentValue != m_agentValues.cend())
        return agentValue->has_value();
    return m_store->contains(key);
}

void Settings::write(const QList<Change> &changes)
{
    // A store that failed once keeps saying so, even for writes that reach the disk: start afresh.
    if (m_store->status() != QSettings::NoError)
        m_store = openStore();
    makePrivate(m_store->fileName());
    // The agent's values still waiting for the writer are older than these: they go along.
    takeBackgroundChanges(*m_background, *m_store);

    QList<Change> previous;
    previous.reserve(changes.size());
    for (const Change &change : changes) {
        previous.append(
            {change.key, m_store->contains(change.key) ? std::optional(m_store->value(change.key)) : std::nullopt});
        apply(*m_store, change);
    }
    m_store->sync();
    if (m_store->status() == QSettings::NoError)
        return;

    // Every QSettings of this process shares one cache per file and keeps unsaved values in it,
    // where a later sync would write them after all: put the values back as they were, so that
    // nothing unsaved is reported as set or saved later.
    for (const Change &change : std::as_const(previous))
        apply(*m_store, change);
    throw WriteError(m_store->fileName());
}

void Settings::writeInBackground(const QList<Change> &changes)
{
    // The main thread never hands these to its own store: every QSettings of this process shares
    // one cache per file behind one lock, which the writer holds through its whole sync, fsyncs
    // included. The main thread reads its own values back from here instead.
    for (const Change &change : changes)
        m_agentValues.insert(change.key, change.value);

    std::lock_guard lock(m_background->mutex);
    m_background->changes.append(changes);
    if (std::exchange(m_background->isQueued, true))
        return;
    // QSettings may be used from several threads as long as each object stays on its own.
    m_writer->start([open = m_open, background = m_background] {
        {
            std::lock_guard lock(background->mutex);
            background->isQueued = false;
        }
        const std::unique_ptr<QSettings> store = open();
        makePrivate(store->fileName());
        if (takeBackgroundChanges(*background, *store))
            store->sync();
    });
}

bool Settings::takeBackgroundChanges(BackgroundChanges &background, QSettings &store)
{
    // Applied under the lock, so that changes reach the shared cache in the order they were made
    // even when a foreground write takes them along meanwhile.
    std::lock_guard lock(background.mutex);
    for (const Change &change : std::as_const(background.changes))
        apply(store, change);
    return !std::exchange(background.changes, {}).isEmpty();
}

void Settings::apply(QSettings &store, const Change &change)
{
    if (change.value)
        store.setValue(change.key, *change.value);
    else
        store.remove(change.key);
}

void Settings::makePrivate(const QString &path)
{
    // Project paths and conversation identifiers are nobody else's business: the folder and the
    // file are private to the user whoever created them first, and the atomic rewrites keep the
    // file's mode.
    const QByteArray file = QFile::encodeName(path);
    try {
        Paths::makePrivateFolder(QFileInfo(path).absolutePath());
    } catch (const PlatformError &) {
        // A file in the folder's place, or a folder that cannot be made: the write that follows
        // fails on it and reports that.
    }
    struct stat status
    {};
    if (::stat(file.constData(), &status) != 0) {
        const int descriptor = ::open(file.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (descriptor >= 0)
            ::close(descriptor);
    } else if (S_ISREG(status.st_mode) && (status.st_mode & 077) != 0) {
        ::chmod(file.constData(), status.st_mode & 0700);
    }
}
