#pragma once

#include "agent/Project.h"
#include "platform/Error.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>

class QSettings;

// The one owner of the program's settings store (QSettings in native format for organisation
// "Lumafold", application "LumafoldMac": $XDG_CONFIG_HOME/Lumafold/LumafoldMac.conf). Every key has
// a typed accessor and a change signal. A value is written only when it changes, and each write
// reaches the disk before the setter returns; a write that fails is thrown as WriteError and
// forgotten, so memory and disk never disagree about what was saved. The folder is kept private
// to the user (0700) and the file readable only by the user (0600) from the first write on.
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

    // "speechCommands": the recogniser command line set up for each locale, keyed by the locale's
    // identifier ("zh-CN"); empty when absent or unreadable. Setting an empty map removes the value.
    QMap<QString, QString> speechCommands() const;
    void setSpeechCommands(const QMap<QString, QString> &commands);

Q_SIGNALS:
    void allowsEditsChanged();
    void projectsChanged();
    void changeTokenChanged();
    void memoryChangeTokenChanged();
    void sessionChanged(const QString &projectKey);
    void didShowWelcomeChanged();
    void memoryToolsChanged();
    void speechCommandsChanged();

private:
    struct Change
    {
        QString key;
        // No value removes the key.
        std::optional<QVariant> value;
    };

    // Writes the changes and syncs; on failure puts the previous values back and throws.
    void write(const QList<Change> &changes);
    void apply(const Change &change);
    void makePrivate() const;

    std::function<std::unique_ptr<QSettings>()> m_open;
    std::unique_ptr<QSettings> m_store;
};
