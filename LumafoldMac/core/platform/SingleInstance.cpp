#include "platform/SingleInstance.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>

#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

const QString deadlineKey = u"deadline"_s;

// A request line longer than this is not ours; the connection is dropped.
constexpr qsizetype maximumRequestSize = 1 << 20;
// How long a connection may take to send its request.
constexpr auto requestPatience = 10s;
// Between the copy's check of the deadline and its reply lies only synchronous work on its main
// thread; this much extra waiting covers the delivery of that reply.
constexpr auto replyGrace = 1s;
constexpr auto retryInterval = 50ms;

// sun_path holds 108 bytes; the server binds in a temporary folder named after the path plus six
// characters and "/s" before it moves the socket into place.
constexpr qsizetype maximumSocketPathSize = 96;

bool isOwnedByUser(const QString &path)
{
    const QFileInfo info(path);
    return info.exists() && info.ownerId() == ::geteuid();
}

QByteArray encodeLine(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

std::optional<QJsonObject> decodeLine(const QByteArray &line)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(line, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

std::chrono::milliseconds remainingUntil(std::chrono::steady_clock::time_point deadline)
{
    // Rounded up: truncating would give up while part of a millisecond of patience is left.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return std::max(left, 0ms);
}

} // namespace

SingleInstance::SingleInstance(QString directory, QObject *parent)
    : QObject(parent)
    , m_directory(QDir::cleanPath(std::move(directory)))
{
}

SingleInstance::~SingleInstance()
{
    if (m_server)
        m_server->close();
    if (m_lockDescriptor >= 0)
        ::close(m_lockDescriptor);
}

QString SingleInstance::lockPath() const
{
    return m_directory + u"/lumafold-mac.lock"_s;
}

QString SingleInstance::socketPath() const
{
    const QString beside = m_directory + u"/lumafold-mac.socket"_s;
    if (QFile::encodeName(beside).size() <= maximumSocketPathSize)
        return beside;
    // A deep home folder: a name derived from the folder, so that copies in different homes
    // never meet, in a folder of the user's own.
    const QByteArray digest = QCryptographicHash::hash(QFile::encodeName(m_directory), QCryptographicHash::Sha256);
    const QString name = u"lumafold-mac-%1.socket"_s.arg(QString::fromLatin1(digest.toHex().left(24)));
    return socketFolder() + u'/' + name;
}

QString SingleInstance::socketFolder() const
{
    const QString beside = m_directory + u"/lumafold-mac.socket"_s;
    if (QFile::encodeName(beside).size() <= maximumSocketPathSize)
        return m_directory;
    // The session's runtime folder is the user's alone when the session has one; otherwise a
    // folder in /tmp named after the user, which listen() checks before it trusts it.
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime) && isPrivateFolder(runtime))
        return QDir::cleanPath(runtime);
    return QDir::tempPath() + u"/lumafold-%1"_s.arg(::geteuid());
}

bool SingleInstance::isPrivateFolder(const QString &path)
{
    // lstat: a symbolic link someone else planted is not the folder, whatever it points to.
    struct stat status
    {};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 && S_ISDIR(status.st_mode)
        && status.st_uid == ::geteuid() && (status.st_mode & 077) == 0;
}

void SingleInstance::makeDirectoryPrivate() const
{
    QDir().mkpath(m_directory);
    QFile::setPermissions(m_directory, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

bool SingleInstance::tryLock()
{
    if (holdsLock())
        return true;
    makeDirectoryPrivate();
    const QByteArray path = QFile::encodeName(lockPath());
    const int descriptor = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (descriptor < 0)
        return false;
    int result;
    do {
        result = ::flock(descriptor, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        ::close(descriptor);
        return false;
    }
    // The holder's process id, for a person looking at the folder; nothing reads it.
    const QByteArray pid = QByteArray::number(::getpid()) + '\n';
    if (::ftruncate(descriptor, 0) == 0) {
        const ssize_t written = ::write(descriptor, pid.constData(), size_t(pid.size()));
        Q_UNUSED(written);
    }
    m_lockDescriptor = descriptor;
    return true;
}

bool SingleInstance::listen(Handler handler)
{
    if (!holdsLock()) {
        m_errorString = u"the lock is held by another process"_s;
        return false;
    }
    m_handler = std::move(handler);
    const QString folder = socketFolder();
    if (folder != m_directory) {
        // Made private if it is new; one that exists must already be ours and private, or another
        // user could take the socket's name first or listen in its place.
        ::mkdir(QFile::encodeName(folder).constData(), 0700);
        if (!isPrivateFolder(folder)) {
            m_errorString = u"%1 不是只属于这个用户的文件夹"_s.arg(folder);
            return false;
        }
    }
    const QString path = socketPath();
    // Whatever is at the path was left by a copy that no longer holds the lock.
    QLocalServer::removeServer(path);
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(path)) {
        m_errorString = m_server->errorString();
        delete m_server;
        m_server = nullptr;
        return false;
    }
    connect(m_server, &QLocalServer::newConnection, this, &SingleInstance::acceptConnections);
    return true;
}

void SingleInstance::acceptConnections()
{
    while (QLocalSocket *socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        QTimer::singleShot(requestPatience, socket, [socket] { socket->abort(); });
        auto buffer = std::make_shared<QByteArray>();
        connect(socket, &QLocalSocket::readyRead, this, [this, socket, buffer] {
            buffer->append(socket->readAll());
            const qsizetype end = buffer->indexOf('\n');
            if (end < 0) {
                if (buffer->size() > maximumRequestSize)
                    socket->abort();
                return;
            }
            // One request per connection.
            disconnect(socket, &QLocalSocket::readyRead, this, nullptr);
            answer(socket, buffer->left(end));
        });
    }
}

void SingleInstance::answer(QLocalSocket *socket, const QByteArray &line)
{
    const std::optional<QJsonObject> request = decodeLine(line);
    // A request whose sender has stopped waiting is dropped unapplied: the sender has told its
    // user that nothing changed.
    const qint64 deadline = request ? qint64(request->value(deadlineKey).toDouble()) : 0;
    if (!request || QDateTime::currentMSecsSinceEpoch() > deadline || !m_handler) {
        socket->disconnectFromServer();
        return;
    }
    QJsonObject reply;
    try {
        reply = m_handler(*request);
    } catch (const std::exception &) {
        socket->disconnectFromServer();
        return;
    }
    socket->write(encodeLine(reply));
    // Leaves once the reply is written.
    socket->disconnectFromServer();
}

QCoro::Task<SingleInstance::Contact> SingleInstance::contact(std::chrono::milliseconds patience)
{
    const auto deadline = std::chrono::steady_clock::now() + patience;
    const QString path = socketPath();
    const QString folder = socketFolder();
    for (;;) {
        if (tryLock())
            co_return Contact{true, nullptr};
        // A socket somebody else put there, or one in a folder others may write to, is not the copy's.
        if (isOwnedByUser(path) && (folder == m_directory || isPrivateFolder(folder))) {
            auto socket = std::make_unique<QLocalSocket>();
            socket->connectToServer(path);
            // A full backlog keeps the socket connecting for a while; everything else is decided at once.
            while (socket->state() == QLocalSocket::ConnectingState && remainingUntil(deadline) > 0ms)
                co_await qCoro(socket.get(), &QLocalSocket::stateChanged, remainingUntil(deadline));
            if (socket->state() == QLocalSocket::ConnectedState)
                co_return Contact{false, std::move(socket)};
        }
        if (remainingUntil(deadline) <= 0ms)
            co_return Contact{};
        co_await QCoro::sleepFor(retryInterval);
    }
}

QCoro::Task<std::optional<QJsonObject>> SingleInstance::exchange(QLocalSocket &socket, QJsonObject request,
                                                                 std::chrono::milliseconds timeout)
{
    request.insert(deadlineKey, double(QDateTime::currentMSecsSinceEpoch() + timeout.count()));
    socket.write(encodeLine(request));
    const auto deadline = std::chrono::steady_clock::now() + timeout + replyGrace;
    QByteArray buffer;
    for (;;) {
        buffer.append(socket.readAll());
        const qsizetype end = buffer.indexOf('\n');
        if (end >= 0)
            co_return decodeLine(buffer.left(end));
        if (socket.state() == QLocalSocket::UnconnectedState || remainingUntil(deadline) <= 0ms)
            co_return std::nullopt;
        co_await qCoro(&socket, &QLocalSocket::readyRead, remainingUntil(deadline));
    }
}
