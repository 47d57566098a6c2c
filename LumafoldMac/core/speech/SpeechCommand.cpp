#include "speech/SpeechCommand.h"

#include "platform/BackgroundJob.h"
#include "speech/AudioDecoder.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QStringDecoder>
#include <QtEndian>

#include <qcoro/qcorosignal.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

constexpr int waveSampleRate = 16000;

// The pieces of a run that need the disk: the program found, the question written out.
struct PreparedRun
{
    QString program;
    QStringList arguments;
    QString folder;
};

// Removes the run's private folder, and the WAV file in it, however the run ends.
class FolderRemoval
{
public:
    explicit FolderRemoval(QString folder)
        : m_folder(std::move(folder))
    {
    }
    ~FolderRemoval() { QDir(m_folder).removeRecursively(); }
    FolderRemoval(const FolderRemoval &) = delete;
    FolderRemoval &operator=(const FolderRemoval &) = delete;

private:
    QString m_folder;
};

// A folder only this user can enter (mkdtemp makes it 0700).
QString makePrivateFolder()
{
    QByteArray pattern = QFile::encodeName(QDir::tempPath() + u"/lumafold-speech-XXXXXX"_s);
    if (!::mkdtemp(pattern.data()))
        throw PlatformError::fromErrno(errno, u"无法为识别程序准备录音"_s);
    return QFile::decodeName(pattern);
}

void append(QByteArray &bytes, quint32 value)
{
    const quint32 little = qToLittleEndian(value);
    bytes.append(reinterpret_cast<const char *>(&little), sizeof little);
}

void append(QByteArray &bytes, quint16 value)
{
    const quint16 little = qToLittleEndian(value);
    bytes.append(reinterpret_cast<const char *>(&little), sizeof little);
}

// A canonical 44-byte-header PCM WAV file, 16 kHz mono 16-bit, readable by this user only.
void writeWave(const QString &path, const std::vector<qint16> &samples)
{
    const auto dataBytes = static_cast<quint32>(samples.size() * sizeof(qint16));
    QByteArray contents;
    contents.reserve(44 + qsizetype(dataBytes));
    contents.append("RIFF");
    append(contents, quint32(36 + dataBytes));
    contents.append("WAVEfmt ");
    append(contents, quint32(16));                 // size of the format chunk
    append(contents, quint16(1));                  // PCM
    append(contents, quint16(1));                  // mono
    append(contents, quint32(waveSampleRate));     // samples per second
    append(contents, quint32(waveSampleRate * 2)); // bytes per second
    append(contents, quint16(2));                  // bytes per frame
    append(contents, quint16(16));                 // bits per sample
    contents.append("data");
    append(contents, dataBytes);
    for (const qint16 sample : samples) {
        const qint16 little = qToLittleEndian(sample);
        contents.append(reinterpret_cast<const char *>(&little), sizeof little);
    }

    const int descriptor = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (descriptor < 0)
        throw PlatformError::fromErrno(errno, u"无法写入录音 %1"_s.arg(path));
    QFile file;
    if (!file.open(descriptor, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)
        || file.write(contents) != contents.size() || !file.flush()) {
        const QString reason = file.errorString();
        file.close();
        throw PlatformError(u"QFile"_s, file.error(), u"无法写入录音 %1：%2"_s.arg(path, reason));
    }
}

PreparedRun prepare(const QStringList &words, const QString &audioFilePath, const SpeechLocale &locale)
{
    PreparedRun run;
    // Before the audio is decoded: a command that cannot run should not wait for it.
    run.program = SpeechCommand::findProgram(words.first());
    const std::vector<qint16> samples = AudioDecoder::decodeMono(audioFilePath, waveSampleRate);
    run.folder = makePrivateFolder();
    try {
        const QString wave = run.folder + u"/question.wav"_s;
        writeWave(wave, samples);
        for (const QString &word : words.mid(1))
            run.arguments << SpeechCommand::expandPlaceholders(word, wave, locale);
    } catch (...) {
        QDir(run.folder).removeRecursively();
        throw;
    }
    return run;
}

// The job is made outside the coroutine: GCC 12 releases a coroutine parameter twice when a lambda
// written inside a co_await expression moves it into its capture.
BackgroundJob<PreparedRun> startPreparing(QStringList words, QString audioFilePath, SpeechLocale locale)
{
    return BackgroundJob([words = std::move(words), audioFilePath = std::move(audioFilePath),
                          locale = std::move(locale)] { return prepare(words, audioFilePath, locale); });
}

QString sizeText(qsizetype bytes)
{
    if (bytes >= 1024 * 1024 && bytes % (1024 * 1024) == 0)
        return u"%1 MB"_s.arg(bytes / (1024 * 1024));
    if (bytes >= 1024 && bytes % 1024 == 0)
        return u"%1 KB"_s.arg(bytes / 1024);
    return u"%1 字节"_s.arg(bytes);
}

QString durationText(std::chrono::milliseconds duration)
{
    using namespace std::chrono;
    if (duration >= minutes(1) && duration % minutes(1) == milliseconds(0))
        return u"%1 分钟"_s.arg(duration_cast<minutes>(duration).count());
    if (duration >= seconds(1) && duration % seconds(1) == milliseconds(0))
        return u"%1 秒"_s.arg(duration_cast<seconds>(duration).count());
    return u"%1 毫秒"_s.arg(duration.count());
}

// The last line with something on it, which is where command-line programs say what went wrong.
QString lastLine(const QByteArray &errorOutput)
{
    const QList<QByteArray> lines = errorOutput.split('\n');
    for (auto line = lines.crbegin(); line != lines.crend(); ++line) {
        const QString text = QString::fromUtf8(*line).trimmed();
        if (!text.isEmpty())
            return text.size() > 300 ? text.left(300) + u'…' : text;
    }
    return {};
}

// UTF-8 without control characters other than line breaks and tabs. NUL and the like mean binary.
std::optional<QString> textOf(const QByteArray &output)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(output);
    if (decoder.hasError())
        return std::nullopt;
    for (const QChar character : text) {
        const char16_t unit = character.unicode();
        if ((unit < 0x20 && unit != u'\n' && unit != u'\r' && unit != u'\t') || unit == 0x7f)
            return std::nullopt;
    }
    return text;
}

} // namespace

SpeechCommand::CommandError::CommandError(Kind kind, QString description)
    : Error(u"LumafoldMac.SpeechCommand.CommandError"_s, static_cast<qint64>(kind), std::move(description))
    , m_kind(kind)
{
}

SpeechCommand::CommandError SpeechCommand::CommandError::invalidCommandLine(const QString &reason)
{
    return CommandError(Kind::InvalidCommandLine, u"识别命令写得不对：%1"_s.arg(reason));
}

SpeechCommand::CommandError SpeechCommand::CommandError::notFound(const QString &program)
{
    return CommandError(Kind::NotFound, u"找不到识别程序“%1”"_s.arg(program));
}

SpeechCommand::CommandError SpeechCommand::CommandError::notExecutable(const QString &program)
{
    return CommandError(Kind::NotExecutable, u"识别程序“%1”不能运行：它不是可执行文件"_s.arg(program));
}

SpeechCommand::CommandError SpeechCommand::CommandError::failed(const QString &program, int exitStatus,
                                                                const QString &lastErrorLine)
{
    QString description = exitStatus < 0 ? u"识别程序“%1”异常结束（信号 %2）"_s.arg(program).arg(-exitStatus)
                                         : u"识别程序“%1”出错（退出码 %2）"_s.arg(program).arg(exitStatus);
    if (!lastErrorLine.isEmpty())
        description += u"："_s + lastErrorLine;
    return CommandError(Kind::Failed, description);
}

SpeechCommand::CommandError SpeechCommand::CommandError::stopped(const QString &program)
{
    return CommandError(Kind::Stopped, u"岚屿 Mac 助手正在退出，识别程序“%1”没有识别完就停下了"_s.arg(program));
}

SpeechCommand::CommandError SpeechCommand::CommandError::timedOut(const QString &program,
                                                                  std::chrono::milliseconds limit)
{
    return CommandError(Kind::TimedOut, u"识别程序“%1”超过 %2还没有结束，已经停下"_s.arg(program, durationText(limit)));
}

SpeechCommand::CommandError SpeechCommand::CommandError::notText(const QString &program)
{
    return CommandError(Kind::NotText, u"识别程序“%1”输出的不是文字"_s.arg(program));
}

SpeechCommand::CommandError SpeechCommand::CommandError::tooMuchOutput(const QString &program, qsizetype limit)
{
    return CommandError(Kind::TooMuchOutput,
                        u"识别程序“%1”输出的内容超过 %2，已经停下"_s.arg(program, sizeText(limit)));
}

SpeechCommand::SpeechCommand(SpeechLocale locale, QString commandLine)
    : m_locale(std::move(locale))
    , m_commandLine(std::move(commandLine))
{
}

QList<SpeechCommand> SpeechCommand::fromMap(const QMap<QString, QString> &commands)
{
    QList<SpeechCommand> list;
    for (auto entry = commands.cbegin(); entry != commands.cend(); ++entry) {
        if (const auto locale = SpeechLocale::fromIdentifier(entry.key()))
            list.append(SpeechCommand(*locale, entry.value()));
    }
    return list;
}

QStringList SpeechCommand::splitCommandLine(const QString &commandLine, const QString &home)
{
    enum class Quote { None, Single, Double };
    QStringList words;
    QString word;
    // Set once a word has begun, also by a pair of quotes with nothing in them.
    bool inWord = false;
    Quote quote = Quote::None;
    const qsizetype length = commandLine.size();
    for (qsizetype index = 0; index < length; ++index) {
        const QChar character = commandLine[index];
        const bool hasNext = index + 1 < length;
        const QChar next = hasNext ? commandLine[index + 1] : QChar();
        switch (quote) {
        case Quote::Single:
            if (character == u'\'')
                quote = Quote::None;
            else
                word += character;
            break;
        case Quote::Double:
            if (character == u'"') {
                quote = Quote::None;
            } else if (character == u'\\' && hasNext && QStringView(u"\"\\$`\n").contains(next)) {
                if (next != u'\n')
                    word += next;
                ++index;
            } else {
                word += character;
            }
            break;
        case Quote::None:
            if (character == u' ' || character == u'\t' || character == u'\n') {
                if (inWord)
                    words.append(std::exchange(word, QString()));
                inWord = false;
            } else if (character == u'\\') {
                if (!hasNext)
                    throw CommandError::invalidCommandLine(u"末尾多了一个反斜杠"_s);
                // A backslash before a line break joins the lines.
                if (next != u'\n') {
                    word += next;
                    inWord = true;
                }
                ++index;
            } else if (character == u'\'' || character == u'"') {
                quote = character == u'\'' ? Quote::Single : Quote::Double;
                inWord = true;
            } else if (character == u'~' && !inWord
                       && (!hasNext || next == u'/' || next == u' ' || next == u'\t' || next == u'\n')) {
                word += home;
                inWord = true;
            } else {
                word += character;
                inWord = true;
            }
            break;
        }
    }
    if (quote != Quote::None)
        throw CommandError::invalidCommandLine(u"引号没有配对"_s);
    if (inWord)
        words.append(word);
    if (words.isEmpty())
        throw CommandError::invalidCommandLine(u"命令是空的"_s);
    return words;
}

QString SpeechCommand::expandPlaceholders(const QString &word, const QString &wavPath, const SpeechLocale &locale)
{
    QString expanded;
    qsizetype index = 0;
    while (index < word.size()) {
        if (word[index] == u'{') {
            const qsizetype close = word.indexOf(u'}', index + 1);
            if (close > index) {
                const QStringView name = QStringView(word).sliced(index + 1, close - index - 1);
                std::optional<QString> value;
                if (name == u"wav")
                    value = wavPath;
                else if (name == u"locale")
                    value = locale.identifier();
                else if (name == u"language")
                    value = locale.language();
                if (value) {
                    expanded += *value;
                    index = close + 1;
                    continue;
                }
            }
        }
        expanded += word[index];
        ++index;
    }
    return expanded;
}

QString SpeechCommand::findProgram(const QString &program, const QString &home)
{
    if (program.contains(u'/')) {
        const QFileInfo file(QDir(home).absoluteFilePath(program));
        if (!file.exists())
            throw CommandError::notFound(program);
        if (file.isDir() || !file.isExecutable())
            throw CommandError::notExecutable(program);
        return file.absoluteFilePath();
    }
    // A program started as a service sees a short PATH; ~/.local/bin is where users put their own.
    QStringList folders = qEnvironmentVariable("PATH").split(u':', Qt::SkipEmptyParts);
    folders.append(home + u"/.local/bin"_s);
    const QString found = QStandardPaths::findExecutable(program, folders);
    if (!found.isEmpty())
        return found;
    for (const QString &folder : std::as_const(folders)) {
        const QFileInfo candidate(folder + u'/' + program);
        if (candidate.exists() && !candidate.isDir())
            throw CommandError::notExecutable(program);
    }
    throw CommandError::notFound(program);
}

QString SpeechCommand::interpretOutcome(const QString &program, const WatchedProcess::Outcome &outcome,
                                        const Limits &limits)
{
    if (outcome.launchError)
        throw PlatformError(u"QProcess"_s, QProcess::FailedToStart,
                            u"无法启动识别程序“%1”：%2"_s.arg(program, *outcome.launchError));
    // Checked before the exit status: the ending the program asked for explains that status.
    if (outcome.outputTooLarge)
        throw CommandError::tooMuchOutput(program, limits.outputLimit);
    if (outcome.timedOut)
        throw CommandError::timedOut(program, limits.timeout);
    if (outcome.stopped)
        throw CommandError::stopped(program);
    if (outcome.endedBySignal)
        throw CommandError::failed(program, -outcome.exitStatus, lastLine(outcome.errorOutput));
    if (outcome.exitStatus != 0)
        throw CommandError::failed(program, outcome.exitStatus, lastLine(outcome.errorOutput));
    const std::optional<QString> text = textOf(outcome.output);
    if (!text)
        throw CommandError::notText(program);
    return text->trimmed();
}

QCoro::Task<QString> SpeechCommand::recognize(SpeechCommand command, QString audioFilePath, SpeechLocale locale,
                                              Limits limits, std::stop_token stop)
{
    const QStringList words = splitCommandLine(command.commandLine());
    auto preparing = startPreparing(words, audioFilePath, locale);
    const PreparedRun run = co_await preparing;
    const FolderRemoval removal(run.folder);
    if (stop.stop_requested())
        throw CommandError::stopped(words.first());

    WatchedProcess process({
        .program = run.program,
        .arguments = run.arguments,
        .workingDirectory = run.folder,
        .environment = QProcessEnvironment::systemEnvironment(),
        .timeout = limits.timeout,
        .killGrace = limits.killGrace,
        .outputLimit = limits.outputLimit,
    });
    process.start();
    // Runs on the thread that requests the stop: the program's main thread, like this one.
    const std::stop_callback onStop(stop, [&process] { process.stop(); });
    if (!process.hasEnded())
        co_await qCoro(&process, &WatchedProcess::ended);

    co_return interpretOutcome(words.first(), process.outcome(), limits);
}
