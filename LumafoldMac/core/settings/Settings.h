#pragma once

#include "model/CloudSettings.h"
#include "model/Project.h"
#include "platform/Error.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class QSettings;
class QThreadPool;

// The one owner of the program's settings store (QSettings in native format for organisation
// "Lumafold", application "LumafoldMac": $XDG_CONFIG_HOME/Lumafold/LumafoldMac.conf). Every key has
// a typed accessor and a change signal. A value is written only when it changes.
//
// What the user sets (projects, switches, the record of an installation) reaches the disk before
// the setter returns; a write that fails is thrown as WriteError and forgotten, so memory and disk
// never disagree about what was saved. What the agent keeps for itself while it works (the change
// tokens, conversations, the request in hand) is written by a background thread instead, so that
// answering a question never waits for the disk; such a value is on disk once the next write of
// either kind, or waitForBackgroundWrites(), has finished, and a failed background write is tried
// again with the next one. The folder is kept private to the user (0700) and the file readable
// only by the user (0600) from the first write on.
class Settings : public QObject
{
    Q_OBJECT

public:
    class WriteError : public PlatformError
    {
    public:
        explicit WriteError(const QString &filePath);
    };

    // The standard store.
    explicit Settings(QObject *parent = nullptr);
    // A store in a file of its own, in the same format.
    explicit Settings(const QString &filePath, QObject *parent = nullptr);
    ~Settings() override;

    QString filePath() const;

    // "allowsEdits": whether Claude Code may change files and run commands; false when absent.
    bool allowsEdits() const;
    void setAllowsEdits(bool allowsEdits);

    // "projects": the project list; empty when absent or unreadable (an unreadable value stays on
    // disk until the next change overwrites it).
    QList<Project> projects() const;
    void setProjects(const QList<Project> &projects);

    // "changeToken" and "memoryChangeToken": the opaque change tokens of the Talk and Memory zones;
    // none when absent or unreadable. Setting none removes the value.
    std::optional<QByteArray> changeToken() const;
    void setChangeToken(const std::optional<QByteArray> &token);
    std::optional<QByteArray> memoryChangeToken() const;
    void setMemoryChangeToken(const std::optional<QByteArray> &token);

    // "talkRequestInHand": the request the agent has claimed and not yet finished (its record name
    // and the name of the project answering it); one left so by a program that died is finished
    // at the next start.
    struct RequestInHand
    {
        QString recordName;
        QString projectName;
        friend bool operator==(const RequestInHand &, const RequestInHand &) = default;
    };
    std::optional<RequestInHand> talkRequestInHand() const;
    void setTalkRequestInHand(const std::optional<RequestInHand> &request);

    // "session." + project key: the project's Claude Code conversation.
    std::optional<QString> session(const QString &projectKey) const;
    void setSession(const QString &projectKey, const QString &sessionID);
    void removeSession(const QString &projectKey);

    // "didShowWelcome".
    bool didShowWelcome() const;
    void setDidShowWelcome(bool didShowWelcome);

    // "memoryToolsInstalled" and "memoryToolsAgents", recorded together at the end of a complete
    // installation: the display names of the agents the tools were installed for.
    bool memoryToolsInstalled() const;
    QStringList memoryToolsAgents() const;
    void setMemoryToolsInstalled(const QStringList &agents);
    // After the tools were removed: not installed, for no agent.
    void setMemoryToolsRemoved();

    // "cloudBackend" ("local" or "web"), "cloudContainer", "cloudEnvironment", "cloudAPIToken" and
    // "cloudServiceURL", written together. Anything unreadable is the embedded cloud.
    CloudSettings cloud() const;
    void setCloud(const CloudSettings &cloud);

    // Blocks until every background write has reached the disk (or failed): for the program's exit.
    void waitForBackgroundWrites();
    // "speechCommands": the recogniser command line set up for each locale, keyed by the locale's
    // identifier ("zh-CN"); empty when absent or unreadable. Setting an empty map removes the value.
    QMap<QString, QString> speechCommands() const;
    void setSpeechCommands(const QMap<QString, QString> &commands);

Q_SIGNALS:
    void allowsEditsChanged();
    void cloudChanged();
    void projectsChanged();
    void changeTokenChanged();
    void memoryChangeTokenChanged();
    void sessionChanged(const QString &projectKey);
    void didShowWelcomeChanged();
    void memoryToolsChanged();
    void speechCommandsChanged();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    struct Change
    {
        QString key;
        // No value removes the key.
        std::optional<QVariant> value;
    };

    // The agent's changes on their way to the writer thread, in the order they were made.
    struct BackgroundChanges
    {
        std::mutex mutex;
        QList<Change> changes;
        // A writer task is queued that has not taken the changes yet.
        bool isQueued = false;
    };

    // The stored value of a key, the agent's own values included as last set.
    QVariant value(const QString &key) const;
    bool contains(const QString &key) const;
    // Writes the changes and syncs; on failure puts the previous values back and throws.
    void write(const QList<Change> &changes);
    // Takes the changes at once and leaves writing them to the background thread.
    void writeInBackground(const QList<Change> &changes);
    // Moves the waiting changes into store; whether there were any.
    static bool takeBackgroundChanges(BackgroundChanges &background, QSettings &store);
    static void apply(QSettings &store, const Change &change);
    static void makePrivate(const QString &path);
    // The store the main thread reads and changes; it never syncs on its own.
    std::unique_ptr<QSettings> openStore();

    std::function<std::unique_ptr<QSettings>()> m_open;
    std::unique_ptr<QSettings> m_store;
    // The values set through writeInBackground(), as the main thread reads them: no value is a
    // removed key.
    QHash<QString, std::optional<QVariant>> m_agentValues;
    // One thread; a writer task takes along every change made before it starts.
    std::unique_ptr<QThreadPool> m_writer;
    std::shared_ptr<BackgroundChanges> m_background;
};
