#include "speech/SpeechRecognizer.h"

#include "platform/Error.h"

#include <QDir>
#include <QFile>
#include <QStringList>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pocketsphinx.h>
#include <sphinxbase/err.h>

using namespace Qt::StringLiterals;

namespace {

const QString errorDomain = u"PocketSphinx"_s;
enum ErrorCode { CannotLoadModel = 1, RecognitionFailed = 2 };

constexpr int defaultSampleRate = 16000;

// What the child reports: one tag byte, then UTF-8 text.
enum class Report : char { Text = 'T', LoadFailed = 'L', RecognitionFailed = 'R' };

// State of the child process. Between fork and _exit the child runs only PocketSphinx and plain C
// calls: no Qt, no FFmpeg, nothing that could wait for a lock another thread of the parent held at
// the moment of the fork.

int childReport = -1;
Report childPhase = Report::LoadFailed;
std::string lastSphinxError;

// PocketSphinx says why something failed only in its log; keep the last error line.
void keepSphinxError(void *, err_lvl_t level, const char *format, ...)
{
    if (level < ERR_ERROR)
        return;
    char line[1024];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    lastSphinxError = line;
}

void writeFully(int descriptor, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        bytes.remove_prefix(static_cast<size_t>(written));
    }
}

[[noreturn]] void leave(Report report, std::string_view text)
{
    const char tag = static_cast<char>(report);
    writeFully(childReport, std::string_view(&tag, 1));
    writeFully(childReport, text);
    ::_exit(report == Report::Text ? EXIT_SUCCESS : EXIT_FAILURE);
}

// PocketSphinx's fatal errors call exit(). Registered last, this handler runs before the parent's
// exit handlers and static destructors, which must not run a second time in a copy of the parent.
void leaveAfterFatalError()
{
    leave(childPhase, lastSphinxError);
}

struct ChildJob
{
    QByteArray acousticModel;
    QByteArray dictionary;
    QByteArray languageModel;
    int sampleRate = defaultSampleRate;
    std::span<const qint16> samples;
};

[[noreturn]] void recognizeInChild(const ChildJob &job)
{
    // A crash should end the child with its signal, not run handlers inherited from the parent.
    for (const int number : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT})
        std::signal(number, SIG_DFL);
    std::atexit(leaveAfterFatalError);
    // PocketSphinx prints its whole option table on a bad feat.params; the parent's output stays clean.
    const int nowhere = ::open("/dev/null", O_WRONLY);
    if (nowhere >= 0) {
        ::dup2(nowhere, STDOUT_FILENO);
        ::dup2(nowhere, STDERR_FILENO);
    }
    err_set_logfp(nullptr);
    err_set_callback(keepSphinxError, nullptr);

    // Without the flat-lexicon second pass recognition takes about a third less time; on spoken
    // questions the words found were the same.
    cmd_ln_t *config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", job.acousticModel.constData(), "-dict",
                                   job.dictionary.constData(), "-lm", job.languageModel.constData(), "-fwdflat", "no",
                                   static_cast<const char *>(nullptr));
    if (!config)
        leave(Report::LoadFailed, lastSphinxError);
    ps_decoder_t *decoder = ps_init(config);
    if (!decoder)
        leave(Report::LoadFailed, lastSphinxError);
    const float rate = cmd_ln_float32_r(ps_get_config(decoder), "-samprate");
    if (static_cast<int>(rate) != job.sampleRate) {
        char reason[128];
        std::snprintf(reason, sizeof reason, "the model expects %d Hz, not %d Hz", static_cast<int>(rate),
                      job.sampleRate);
        leave(Report::LoadFailed, reason);
    }

    childPhase = Report::RecognitionFailed;
    // One call with the whole utterance lets the cepstral mean be taken over all of it, which
    // recognises short recordings better than the running estimate made for live input.
    if (ps_start_utt(decoder) < 0 || ps_process_raw(decoder, job.samples.data(), job.samples.size(), FALSE, TRUE) < 0
        || ps_end_utt(decoder) < 0)
        leave(Report::RecognitionFailed, lastSphinxError);
    const char *hypothesis = ps_get_hyp(decoder, nullptr);
    leave(Report::Text, hypothesis ? hypothesis : "");
}

// Forks are taken one at a time, so that no child inherits the write end of another call's pipe
// (which would hold that call's read back until the other child ends).
std::mutex forking;

struct ChildResult
{
    QByteArray report;
    int status = 0;
};

ChildResult runChild(const ChildJob &job)
{
    std::unique_lock lock(forking);
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) < 0)
        throw PlatformError::fromErrno(errno, u"无法启动语音识别"_s);
    const pid_t child = ::fork();
    if (child < 0) {
        const int error = errno;
        ::close(pipe[0]);
        ::close(pipe[1]);
        throw PlatformError::fromErrno(error, u"无法启动语音识别"_s);
    }
    if (child == 0) {
        ::close(pipe[0]);
        childReport = pipe[1];
        recognizeInChild(job);
    }
    ::close(pipe[1]);
    lock.unlock();

    ChildResult result;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(pipe[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        result.report.append(buffer, got);
    }
    ::close(pipe[0]);
    while (::waitpid(child, &result.status, 0) < 0 && errno == EINTR) {
    }
    return result;
}

// `ERROR: "dict.c", line 195: Failed to open dictionary file ...` → `Failed to open dictionary file ...`
QString sphinxReason(const QByteArray &line)
{
    QString reason = QString::fromUtf8(line).simplified();
    const qsizetype location = reason.indexOf(u"\", line "_s);
    if (location >= 0) {
        const qsizetype start = reason.indexOf(u": "_s, location);
        if (start >= 0)
            reason = reason.mid(start + 2);
    }
    return reason;
}

PlatformError sphinxError(ErrorCode code, const QString &what, const QString &reason)
{
    return PlatformError(errorDomain, code, reason.isEmpty() ? what : u"%1：%2"_s.arg(what, reason));
}

char32_t firstCodePoint(QStringView word)
{
    return word.isEmpty() ? 0 : word.toUcs4().constFirst();
}

char32_t lastCodePoint(QStringView word)
{
    return word.isEmpty() ? 0 : word.toUcs4().constLast();
}

bool isWrittenWithoutSpaces(char32_t codePoint)
{
    switch (QChar::script(codePoint)) {
    case QChar::Script_Han:
    case QChar::Script_Hiragana:
    case QChar::Script_Katakana:
    case QChar::Script_Thai:
    case QChar::Script_Lao:
    case QChar::Script_Khmer:
    case QChar::Script_Myanmar:
        return true;
    default:
        return false;
    }
}

// PocketSphinx separates every word with a space, Chinese ones too ("今天 天气 很 好").
QString joinWords(const QString &hypothesis)
{
    const QStringList words = hypothesis.split(u' ', Qt::SkipEmptyParts);
    QString text;
    for (const QString &word : words) {
        if (!text.isEmpty()
            && !(isWrittenWithoutSpaces(lastCodePoint(text)) && isWrittenWithoutSpaces(firstCodePoint(word))))
            text.append(u' ');
        text.append(word);
    }
    return text;
}

} // namespace

namespace SpeechRecognizer {

int sampleRate(const SpeechModel &model)
{
    QFile parameters(model.acousticModel + u"/feat.params"_s);
    if (!parameters.open(QIODevice::ReadOnly | QIODevice::Text))
        return defaultSampleRate;
    const QList<QByteArray> words = parameters.readAll().simplified().split(' ');
    const qsizetype option = words.indexOf("-samprate");
    if (option < 0 || option + 1 >= words.size())
        return defaultSampleRate;
    bool valid = false;
    const double rate = words[option + 1].toDouble(&valid);
    return valid && rate >= 1000.0 && rate <= 192000.0 ? static_cast<int>(rate) : defaultSampleRate;
}

QString recognize(const SpeechModel &model, std::span<const qint16> samples)
{
    if (samples.empty())
        return {};

    const ChildJob job{QFile::encodeName(model.acousticModel), QFile::encodeName(model.dictionary),
                       QFile::encodeName(model.languageModel), sampleRate(model), samples};
    const ChildResult result = runChild(job);

    const QString folder = QDir::toNativeSeparators(model.folder);
    const Report tag = result.report.isEmpty() ? Report::RecognitionFailed : static_cast<Report>(result.report.front());
    const QByteArray text = result.report.mid(1);
    if (WIFEXITED(result.status) && WEXITSTATUS(result.status) == EXIT_SUCCESS && tag == Report::Text)
        return joinWords(QString::fromUtf8(text));

    QString reason = sphinxReason(text);
    if (WIFSIGNALED(result.status)) {
        const int signal = WTERMSIG(result.status);
        reason = u"PocketSphinx 异常结束（信号 %1：%2）"_s.arg(signal).arg(QString::fromLocal8Bit(::strsignal(signal)));
    }
    if (tag == Report::LoadFailed)
        throw sphinxError(CannotLoadModel, u"无法载入语音模型“%1”"_s.arg(folder), reason);
    throw sphinxError(RecognitionFailed, u"无法用语音模型“%1”识别"_s.arg(folder), reason);
}

} // namespace SpeechRecognizer
