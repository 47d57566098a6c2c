#pragma once

#include "platform/Paths.h"

#include <QJsonObject>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QLocalServer;
class QLocalSocket;

// One running copy per home folder. The copy holding the lock file answers small JSON requests,
// one line each way, on a local socket beside it: a later launch asks it to reopen, the command
// line drives it. The lock is an flock(2) on a descriptor closed on exec, so it ends with its
// process (a crashed copy never blocks the next launch) and no child process inherits it. The
// folder is kept private to the user and the socket accepts only the user's own processes.
class SingleInstance : public QObject
{
    Q_OBJECT

public:
    using Handler = std::function<QJsonObject(const QJsonObject &request)>;

    // What contact() found.
    struct Contact
    {
        // This process took the lock: no other copy runs.
        bool holdsLock = false;
        // Connected to the copy that holds the lock.
        std::unique_ptr<QLocalSocket> socket;
    };

    explicit SingleInstance(QString directory = Paths::applicationSupport(), QObject *parent = nullptr);
    ~SingleInstance() override;

    const QString &directory() const { return m_directory; }
    QString lockPath() const;
    // Beside the lock when the path fits a socket address, else in the session's runtime folder, or
    // without one in a folder of the user's own under /tmp (created 0700, checked before use).
    QString socketPath() const;

    // Takes the lock when no process holds it; never waits.
    bool tryLock();
    bool holdsLock() const { return m_lockDescriptor >= 0; }

    // Starts answering requests; needs the lock. False (see errorString) when the socket cannot
    // be set up.
    bool listen(Handler handler);
    QString errorString() const { return m_errorString; }

    // Takes the lock, or connects to the copy that holds it, trying again until patience runs out:
    // a copy that has just started holds the lock a moment before it listens, and a command acting
    // on the stored settings holds it while it works. Neither, when the holder never answered.
    QCoro::Task<Contact> contact(std::chrono::milliseconds patience);

    // Sends one request and waits for its reply; nullopt when none came within timeout. The copy
    // drops a request that reaches it after the timeout, so without a reply nothing was applied.
    static QCoro::Task<std::optional<QJsonObject>> exchange(QLocalSocket &socket, QJsonObject request,
                                                            std::chrono::milliseconds timeout);

private:
    void acceptConnections();
    void answer(QLocalSocket *socket, const QByteArray &line);
    void makeDirectoryPrivate() const;
    QString socketFolder() const;
    // A directory (not a link) owned by this user that nobody else may enter.
    static bool isPrivateFolder(const QString &path);

    QString m_directory;
    int m_lockDescriptor = -1;
    QLocalServer *m_server = nullptr;
    Handler m_handler;
    QString m_errorString;
};
