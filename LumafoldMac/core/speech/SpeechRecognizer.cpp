#include "speech/SpeechRecognizer.h"

#include "platform/Error.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStringList>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pocketsphinx.h>
#include <sphinxbase/err.h>

using namespace Qt::StringLiterals;

namespace {

const QString errorDomain = u"PocketSphinx"_s;
enum ErrorCode { CannotLoadModel = 1, RecognitionFailed = 2 };

constexpr int defaultSampleRate = 16000;

// What the helper reports: a tag byte, the length of the text (4 bytes, host order), UTF-8 text.
enum class Report : char { Loaded = 'O', Text = 'T', LoadFailed = 'L', RecognitionFailed = 'R' };

// What the helper is asked: this header, then the samples.
struct Request
{
    std::int32_t sampleRate = 0;
    std::uint32_t sampleCount = 0;
};

bool sendFully(int socket, const void *data, size_t size)
{
    const auto *bytes = static_cast<const char *>(data);
    while (size > 0) {
        // No SIGPIPE when the other side has gone: that is an answer, not a reason to end.
        const ssize_t sent = ::send(socket, bytes, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        bytes += sent;
        size -= static_cast<size_t>(sent);
    }
    return true;
}

// False at the end of the stream or on an error.
bool receiveFully(int socket, void *data, size_t size)
{
    auto *bytes = static_cast<char *>(data);
    while (size > 0) {
        const ssize_t got = ::recv(socket, bytes, size, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        bytes += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

// State of the helper process. Between fork and _exit the helper runs only PocketSphinx and plain
// C calls: no Qt, no FFmpeg, nothing that could wait for a lock another thread of the parent held
// at the moment of the fork.

int helperSocket = -1;
Report helperPhase = Report::LoadFailed;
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

void report(Report tag, std::string_view text)
{
    const auto length = static_cast<std::uint32_t>(text.size());
    std::string message(1, static_cast<char>(tag));
    message.append(reinterpret_cast<const char *>(&length), sizeof length);
    message.append(text);
    sendFully(helperSocket, message.data(), message.size());
}

[[noreturn]] void leave(Report tag, std::string_view text)
{
    report(tag, text);
    ::_exit(EXIT_FAILURE);
}

// PocketSphinx's fatal errors call exit(). Registered last, this handler runs before the parent's
// exit handlers and static destructors, which must not run a second time in a copy of the parent.
void leaveAfterFatalError()
{
    leave(helperPhase, lastSphinxError);
}

void closeDescriptors(unsigned first, unsigned last)
{
    if (first > last || ::close_range(first, last, 0) == 0)
        return;
    const long openMax = ::sysconf(_SC_OPEN_MAX);
    const unsigned end = std::min<unsigned>(last, openMax > 0 ? static_cast<unsigned>(openMax) - 1 : 1023U);
    for (unsigned descriptor = first; descriptor <= end; ++descriptor)
        ::close(static_cast<int>(descriptor));
}

// The helper lives long: it must not keep the parent's files, sockets, lock or the pipes of the
// processes the parent runs open behind its back. Only its socket stays; the standard streams go
// to /dev/null (PocketSphinx prints its whole option table on a bad feat.params).
int keepOnly(int socket)
{
    const int kept = ::fcntl(socket, F_DUPFD, STDERR_FILENO + 1);
    const int nowhere = ::open("/dev/null", O_RDWR);
    if (nowhere >= 0) {
        for (const int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
            ::dup2(nowhere, stream);
    }
    if (kept < 0)
        ::_exit(EXIT_FAILURE);
    closeDescriptors(STDERR_FILENO + 1, static_cast<unsigned>(kept) - 1);
    closeDescriptors(static_cast<unsigned>(kept) + 1, ~0U);
    return kept;
}

struct HelperSetup
{
    // PocketSphinx's options, as argv: made before the fork, only read after it.
    std::vector<char *> options;
    pid_t parent = 0;
};

[[noreturn]] void serve(const HelperSetup &setup, int socket)
{
    // The program's handlers (its SIGTERM handler writes to a pipe of the parent) must not run
    // here, and a crash should end the helper with its signal.
    for (int number = 1; number < NSIG; ++number)
        ::signal(number, SIG_DFL);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Dies with the program. A parent that died before this line is caught by the check after it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != setup.parent)
        ::_exit(EXIT_FAILURE);
    // Ctrl-C in a terminal is for the program, which decides how the question in hand ends.
    ::setpgid(0, 0);
    // Told apart from the program in ps and top.
    ::prctl(PR_SET_NAME, "speech-helper");
    helperSocket = keepOnly(socket);

    std::atexit(leaveAfterFatalError);
    err_set_logfp(nullptr);
    err_set_callback(keepSphinxError, nullptr);

    cmd_ln_t *config = cmd_ln_parse_r(nullptr, ps_args(), static_cast<int32>(setup.options.size()),
                                      const_cast<char **>(setup.options.data()), TRUE);
    if (!config)
        leave(Report::LoadFailed, lastSphinxError);
    ps_decoder_t *decoder = ps_init(config);
    if (!decoder)
        leave(Report::LoadFailed, lastSphinxError);
    const int modelRate = static_cast<int>(cmd_ln_float32_r(ps_get_config(decoder), "-samprate"));
    report(Report::Loaded, {});

    std::vector<std::int16_t> samples;
    for (;;) {
        Request request;
        // The parent closing its end is the way a helper is told to go.
        if (!receiveFully(helperSocket, &request, sizeof request))
            ::_exit(EXIT_SUCCESS);
        samples.resize(request.sampleCount);
        if (!receiveFully(helperSocket, samples.data(), samples.size() * sizeof(std::int16_t)))
            ::_exit(EXIT_SUCCESS);
        if (request.sampleRate != modelRate) {
            char reason[128];
            std::snprintf(reason, sizeof reason, "the model expects %d Hz, not %d Hz", modelRate,
                          static_cast<int>(request.sampleRate));
            leave(Report::LoadFailed, reason);
        }

        helperPhase = Report::RecognitionFailed;
        lastSphinxError.clear();
        // One call with the whole utterance lets the cepstral mean be taken over all of it, which
        // recognises short recordings better than the running estimate made for live input.
        if (ps_start_utt(decoder) < 0 || ps_process_raw(decoder, samples.data(), samples.size(), FALSE, TRUE) < 0
            || ps_end_utt(decoder) < 0)
            leave(Report::RecognitionFailed, lastSphinxError);
        const char *hypothesis = ps_get_hyp(decoder, nullptr);
        report(Report::Text, hypothesis ? hypothesis : "");
    }
}

// Forks are taken one at a time, so that no helper starts out holding the other end of another
// recogniser's socket, however briefly. The same lock guards killedHelpers.
std::mutex forking;

// Helpers killed on the main thread and not reaped yet. They are reaped without waiting whenever a
// helper starts or ends, not by a thread of their own: a thread that starts or ends while a helper
// is forked may hold an allocator lock that the fork copies locked, for good. glibc's malloc
// guards against that; AddressSanitizer's does not, and its helpers then hung now and then.
std::vector<pid_t> killedHelpers;

// Call with `forking` held.
void reapKilledHelpers()
{
    std::erase_if(killedHelpers, [](pid_t helper) {
        int status = 0;
        pid_t reaped = 0;
        while ((reaped = ::waitpid(helper, &status, WNOHANG)) < 0 && errno == EINTR) {
        }
        // Zero: still on its way out. Anything else: reaped, or not ours to reap any more.
        return reaped != 0;
    });
}

// A killed helper goes within milliseconds: looked after from the main thread's event loop a few
// times, so that no ended helper lingers in the process list until the next question.
void reapKilledHelpersSoon(int attemptsLeft)
{
    QTimer::singleShot(std::chrono::milliseconds(50), QCoreApplication::instance(), [attemptsLeft] {
        std::lock_guard lock(forking);
        reapKilledHelpers();
        if (!killedHelpers.empty() && attemptsLeft > 1)
            reapKilledHelpersSoon(attemptsLeft - 1);
    });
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

SpeechRecognizer::SpeechRecognizer(SpeechModel model)
    : m_model(std::move(model))
{
    const QList<QByteArray> options = decoderOptions(m_model);
    HelperSetup setup;
    for (const QByteArray &option : options)
        setup.options.push_back(const_cast<char *>(option.constData()));
    setup.parent = ::getpid();
    std::lock_guard lock(forking);
    reapKilledHelpers();
    int sockets[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) < 0)
        throw PlatformError::fromErrno(errno, u"无法启动语音识别"_s);
    const pid_t child = ::fork();
    if (child < 0) {
        const int error = errno;
        ::close(sockets[0]);
        ::close(sockets[1]);
        throw PlatformError::fromErrno(error, u"无法启动语音识别"_s);
    }
    if (child == 0)
        serve(setup, sockets[1]);
    ::close(sockets[1]);
    m_processID = child;
    m_socket = sockets[0];
}

SpeechRecognizer::~SpeechRecognizer()
{
    ::close(m_socket);
    if (m_isReaped)
        return;
    // Not yet reaped, so the identifier is still this helper's. An idle helper holds nothing that
    // needs a clean ending.
    ::kill(m_processID, SIGKILL);
    const QCoreApplication *application = QCoreApplication::instance();
    if (!application || QThread::currentThread() != application->thread()) {
        reap();
        return;
    }
    // Even a killed process takes a moment to go; the main thread does not wait for it.
    std::lock_guard lock(forking);
    killedHelpers.push_back(m_processID);
    reapKilledHelpers();
    if (!killedHelpers.empty())
        reapKilledHelpersSoon(20);
}

bool SpeechRecognizer::hasEnded() const
{
    if (m_hasEnded)
        return true;
    siginfo_t info{};
    // WNOWAIT looks without reaping, so the status stays for whoever reaps the helper.
    return ::waitid(P_PID, static_cast<id_t>(m_processID), &info, WEXITED | WNOHANG | WNOWAIT) == 0
        && info.si_pid == m_processID;
}

void SpeechRecognizer::reap()
{
    if (m_isReaped)
        return;
    while (::waitpid(m_processID, &m_status, 0) < 0 && errno == EINTR) {
    }
    m_isReaped = true;
}

void SpeechRecognizer::fail(bool isLoading, const QByteArray &reportedReason)
{
    m_hasEnded = true;
    // The helper has closed its end, or said that it leaves: it is gone or about to be.
    reap();
    QString reason = sphinxReason(reportedReason);
    if (WIFSIGNALED(m_status)) {
        const int signal = WTERMSIG(m_status);
        reason = u"PocketSphinx 异常结束（信号 %1：%2）"_s.arg(signal).arg(QString::fromLocal8Bit(::strsignal(signal)));
    }
    const QString folder = QDir::toNativeSeparators(m_model.folder);
    if (isLoading)
        throw sphinxError(CannotLoadModel, u"无法载入语音模型“%1”"_s.arg(folder), reason);
    throw sphinxError(RecognitionFailed, u"无法用语音模型“%1”识别"_s.arg(folder), reason);
}

QString SpeechRecognizer::recognize(std::span<const qint16> samples, int sampleRate)
{
    if (samples.empty())
        return {};
    std::lock_guard lock(m_calls);
    // A helper gone without a word counts as failing to recognise, wherever it was.
    if (m_hasEnded)
        fail(false, {});

    // A report: its tag and text, or nothing when the helper has gone without one.
    const auto receiveReport = [this]() -> std::optional<std::pair<Report, QByteArray>> {
        char tag = 0;
        std::uint32_t length = 0;
        if (!receiveFully(m_socket, &tag, 1) || !receiveFully(m_socket, &length, sizeof length))
            return std::nullopt;
        QByteArray text(static_cast<qsizetype>(length), Qt::Uninitialized);
        if (!receiveFully(m_socket, text.data(), length))
            return std::nullopt;
        return std::pair(static_cast<Report>(tag), text);
    };

    if (!m_isLoaded) {
        const auto loaded = receiveReport();
        if (!loaded)
            fail(false, {});
        if (loaded->first != Report::Loaded)
            fail(loaded->first == Report::LoadFailed, loaded->second);
        m_isLoaded = true;
    }

    const Request request{sampleRate, static_cast<std::uint32_t>(samples.size())};
    if (!sendFully(m_socket, &request, sizeof request) || !sendFully(m_socket, samples.data(), samples.size_bytes()))
        fail(false, {});
    const auto answer = receiveReport();
    if (!answer)
        fail(false, {});
    if (answer->first != Report::Text)
        fail(answer->first == Report::LoadFailed, answer->second);
    return joinWords(QString::fromUtf8(answer->second));
}

QList<QByteArray> SpeechRecognizer::decoderOptions(const SpeechModel &model)
{
    // Without the flat-lexicon second pass recognition takes about a third less time, and with at
    // most 3000 active HMMs a frame instead of 30000 another third; on spoken questions the words
    // found were the same but for about one in a hundred and fifty.
    return {"-hmm",      QFile::encodeName(model.acousticModel),
            "-dict",     QFile::encodeName(model.dictionary),
            "-lm",       QFile::encodeName(model.languageModel),
            "-fwdflat",  "no",
            "-maxhmmpf", "3000"};
}

int SpeechRecognizer::sampleRate(const SpeechModel &model)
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

QString SpeechRecognizer::recognize(const SpeechModel &model, std::span<const qint16> samples)
{
    if (samples.empty())
        return {};
    SpeechRecognizer recognizer(model);
    return recognizer.recognize(samples, sampleRate(model));
}
