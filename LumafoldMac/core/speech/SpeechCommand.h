#pragma once

#include "platform/Error.h"
#include "process/WatchedProcess.h"
#include "speech/SpeechLocale.h"

#include <QByteArray>
#include <QDir>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <optional>
#include <stop_token>

// How long a recogniser command may run and how much it may print. Seams for tests; production
// uses the defaults.
struct SpeechCommandLimits
{
    // How long the command may run, on the continuous clock, before its process group is ended.
    std::chrono::milliseconds timeout = std::chrono::minutes(3);
    // How long it may take to go once asked to terminate, before it is killed.
    std::chrono::milliseconds killGrace = std::chrono::seconds(5);
    // A transcript is a few kilobytes: more than this on either stream ends the command.
    qsizetype outputLimit = 1024 * 1024;
};

// A recogniser the user already runs on this computer as a command line (a whisper.cpp build, a
// sherpa-onnx recogniser), set up for one locale. The command runs without a shell: its words are
// split the way a shell splits them, and in each word {wav} stands for the question as a WAV file
// (16 kHz, mono, 16-bit, private to the user, removed afterwards), {locale} for the locale being
// recognised ("zh-CN") and {language} for its language ("zh"). What it prints on standard output,
// trimmed, is the transcript.
class SpeechCommand
{
public:
    class CommandError : public Error
    {
    public:
        enum class Kind {
            InvalidCommandLine,
            NotFound,
            NotExecutable,
            Failed,
            TimedOut,
            NotText,
            TooMuchOutput,
            Stopped
        };

        static CommandError invalidCommandLine(const QString &reason);
        static CommandError notFound(const QString &program);
        static CommandError notExecutable(const QString &program);
        // exitStatus: the exit code, or the negative signal number.
        static CommandError failed(const QString &program, int exitStatus, const QString &lastErrorLine);
        static CommandError timedOut(const QString &program, std::chrono::milliseconds limit);
        static CommandError notText(const QString &program);
        static CommandError tooMuchOutput(const QString &program, qsizetype limit);
        // The program is stopping and ended the command before it had an answer.
        static CommandError stopped(const QString &program);

        Kind kind() const { return m_kind; }

    private:
        CommandError(Kind kind, QString description);
        Kind m_kind;
    };

    using Limits = SpeechCommandLimits;

    SpeechCommand(SpeechLocale locale, QString commandLine);

    const SpeechLocale &locale() const { return m_locale; }
    const QString &commandLine() const { return m_commandLine; }

    friend bool operator==(const SpeechCommand &, const SpeechCommand &) = default;

    // The commands of a map from locale identifier to command line, as Settings keeps them;
    // entries whose key is not a locale are left out.
    static QList<SpeechCommand> fromMap(const QMap<QString, QString> &commands);

    // The words of a command line as a POSIX shell splits them, and nothing more: blanks separate
    // words; '…' keeps everything in it; "…" keeps everything but \" \\ \$ \` and a
    // backslash before a line break; outside quotes a backslash keeps the next character; an
    // unquoted ~ or ~/ at the start of a word stands for `home`. No variables, patterns, pipes or
    // redirections. Throws CommandError::invalidCommandLine for an open quote, a trailing
    // backslash or a line without words.
    static QStringList splitCommandLine(const QString &commandLine, const QString &home = QDir::homePath());

    // `word` with every {wav}, {locale} and {language} replaced in one pass, so that what is put
    // in is never looked at again; any other {name} stays as it is.
    static QString expandPlaceholders(const QString &word, const QString &wavPath, const SpeechLocale &locale);

    // The program to start for the first word: a path (relative ones from `home`), or a name looked
    // up in PATH and then ~/.local/bin. Throws CommandError::notFound or notExecutable. Blocking.
    static QString findProgram(const QString &program, const QString &home = QDir::homePath());

    // The trimmed transcript of the audio file, recognised as `locale`. The audio is decoded on the
    // thread pool; the command runs in a process group of its own with input from /dev/null, in the
    // private folder of its WAV file. Fails with CommandError, with FFmpeg's PlatformError for audio
    // that cannot be decoded, or with a PlatformError when the command cannot be started. A stop
    // requested (on the main thread) while the command runs ends its group: CommandError::stopped.
    static QCoro::Task<QString> recognize(SpeechCommand command, QString audioFilePath, SpeechLocale locale,
                                          Limits limits = {}, std::stop_token stop = {});

    // The transcript of a run that ended this way, or the CommandError (or, for a failed launch,
    // the PlatformError) it ended with.
    static QString interpretOutcome(const QString &program, const WatchedProcess::Outcome &outcome,
                                    const Limits &limits);

private:
    SpeechLocale m_locale;
    QString m_commandLine;
};
