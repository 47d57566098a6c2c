#include "CoroTest.h"
#include "ProcessProbe.h"
#include "SpeechFixtures.h"
#include "TestMain.h"

#include "process/WatchedProcess.h"
#include "speech/SpeechCommand.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <QTimer>
#include <cstdlib>

#include <qcoro/qcorosignal.h>

#include <chrono>
#include <csignal>

#include <sys/types.h>

using namespace Qt::StringLiterals;
using CommandError = SpeechCommand::CommandError;

// How a command that never answers is ended.
enum class Ending { TimeLimit, StopWhileRunning, StopBeforeStart };

// These declarations let the three types be used as QTest data columns and read back with QFETCH.
Q_DECLARE_METATYPE(CommandError::Kind)
Q_DECLARE_METATYPE(Ending)
Q_DECLARE_METATYPE(WatchedProcess::Outcome)

namespace {

// The dereference assumes "zh-TW" is a known identifier. Every recognize call passes this locale,
// so {locale} becomes zh-TW and {language} becomes zh.
const SpeechLocale taiwan = *SpeechLocale::fromIdentifier(u"zh-TW"_s);

// A stand-in recogniser: records what it was given and how, checks that the WAV header says
// 16 kHz, mono, 16-bit PCM, and prints a known transcript with blanks around it.
// Arguments: RECORD-FILE WAV [more...].
const char recogniser[] = R"SH(#!/bin/bash
record="$1"
wav="$2"
field() { od -An -v -j "$1" -N "$2" -t "u$2" "$wav" | tr -d ' \n'; }
{
  printf '%s\0' "$@"
  printf 'header %s %s %s %s %s %s\0' "$(head -c 4 "$wav")" "$(field 20 2)" "$(field 22 2)" "$(field 24 4)" \
    "$(field 34 2)" "$(head -c 40 "$wav" | tail -c 4)"
  printf 'size %s\0' "$(stat -c %s "$wav")"
  printf 'modes %s %s\0' "$(stat -c %a "$wav")" "$(stat -c %a "$(dirname "$wav")")"
  printf 'cwd %s\0' "$PWD"
  printf 'stdin %s\0' "$(readlink /proc/$$/fd/0)"
} > "$record"
if [ "$(field 20 2) $(field 22 2) $(field 24 4) $(field 34 2)" != "1 1 16000 16" ]; then
  echo "not 16 kHz mono 16-bit PCM" >&2
  exit 4
fi
# Input is /dev/null: reading it ends at once.
cat > /dev/null
printf '  \n明天的天气怎么样？ \n\n'
)SH";

} // namespace

// QtTest runs initTestCase once before the other private slots, so every test can rely on the
// fixture it builds.
class SpeechCommandTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void splitsLikeAShell_data();
    void splitsLikeAShell();
    void rejectsUnfinishedCommandLines_data();
    void rejectsUnfinishedCommandLines();
    void expandsPlaceholders_data();
    void expandsPlaceholders();
    void interpretsHowTheRunEnded_data();
    void interpretsHowTheRunEnded();
    void recognisesWithTheCommand();
    void failingCommandsGiveTypedErrors_data();
    void failingCommandsGiveTypedErrors();
    void hangingCommandIsEndedWithItsGroup_data();
    void hangingCommandIsEndedWithItsGroup();
    void endlessOutputNeitherFillsMemoryNorHoldsTheMainThread();
    void nextQuestionIsRecognisedAfterAFailure();
    void audioThatCannotBeDecodedFailsBeforeTheCommandRuns();

private:
    // A script in the test's folder, executable unless asked otherwise.
    QString script(const QString &name, const QByteArray &body, bool executable = true) const;
    // The record the stand-in wrote: one entry per NUL-terminated field.
    QStringList record() const;

    // The temporary folder holds the audio, the scripts and the record. All of them share its
    // lifetime.
    QTemporaryDir m_folder;
    // Path of the 1.5 s stereo tone at 44.1 kHz that most tests hand to recognize.
    QString m_audio;
    // Lives under a folder whose name has spaces, so a command that quotes it checks that such a
    // path stays one argument.
    QString m_record;
    QString m_recogniser;
};

void SpeechCommandTest::initTestCase()
{
    // Every later path is built under this folder, so nothing else can work if it failed.
    QVERIFY(m_folder.isValid());
    // What the watch sends is often 44.1 kHz stereo: the command still gets 16 kHz mono.
    m_audio = SpeechFixtures::tone(m_folder.filePath(u"question.wav"_s), 1.5, 44100, 2);
    QVERIFY(QDir().mkpath(m_folder.filePath(u"a folder with spaces"_s)));
    m_record = m_folder.filePath(u"a folder with spaces/record"_s);
    m_recogniser = script(u"recognise.sh"_s, recogniser);
}

QString SpeechCommandTest::script(const QString &name, const QByteArray &body, bool executable) const
{
    return SpeechFixtures::script(m_folder.filePath(name), body, executable);
}

QStringList SpeechCommandTest::record() const
{
    // A missing record gives an empty list, so tests that expect a record fail on the size check,
    // not on a crash.
    QFile file(m_record);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList fields;
    // Splitting on NUL turns "a\0b\0" into "a", "b" and a trailing empty piece.
    for (const QByteArray &field : file.readAll().split('\0'))
        fields << QString::fromUtf8(field);
    fields.removeLast(); // after the final NUL
    return fields;
}

// Each row pairs a command line with the words expected from it. The test passes /home/me as the
// home folder for tilde expansion.
void SpeechCommandTest::splitsLikeAShell_data()
{
    QTest::addColumn<QString>("commandLine");
    QTest::addColumn<QStringList>("words");

    QTest::newRow("plain words, runs of blanks")
        << u"  whisper-cli\t-m  model.bin  -f {wav} "_s
        << QStringList{u"whisper-cli"_s, u"-m"_s, u"model.bin"_s, u"-f"_s, u"{wav}"_s};
    QTest::newRow("single quotes keep spaces and backslashes")
        << u"run 'My Models/zh cn\\x.bin' {wav}"_s << QStringList{u"run"_s, u"My Models/zh cn\\x.bin"_s, u"{wav}"_s};
    // Inside double quotes, a backslash is removed only before a double quote, a backslash, $ or a
    // backtick. "\n" stays as the two characters, backslash and n.
    QTest::newRow("double quotes keep spaces, undo four escapes")
        << uR"(run "a b \"c\" \\ \$HOME \` \n" x)"_s << QStringList{u"run"_s, uR"(a b "c" \ $HOME ` \n)"_s, u"x"_s};
    QTest::newRow("backslash outside quotes")
        << uR"(run My\ Models/a\'b \\c)"_s << QStringList{u"run"_s, u"My Models/a'b"_s, u"\\c"_s};
    QTest::newRow("quoted parts join one word") << u"run --model='a b'.bin --file=\"{wav}\""_s
                                                << QStringList{u"run"_s, u"--model=a b.bin"_s, u"--file={wav}"_s};
    // Empty quotes still produce a word. QString() equals the empty string here, so each pair of
    // quotes must yield one empty argument rather than be dropped.
    QTest::newRow("empty quotes are an empty argument")
        << u"run '' \"\" x"_s << QStringList{u"run"_s, QString(), QString(), u"x"_s};
    QTest::newRow("backslash before a line break joins lines")
        << u"run -m model.bin \\\n  -f {wav}"_s << QStringList{u"run"_s, u"-m"_s, u"model.bin"_s, u"-f"_s, u"{wav}"_s};
    // Only an unquoted, unescaped tilde at the start of a word expands, either alone or before a
    // slash. A tilde in the middle, in quotes or after a backslash is kept.
    QTest::newRow("a leading tilde is home")
        << u"~/bin/run ~ a~/b '~/q' \\~/e"_s
        << QStringList{u"/home/me/bin/run"_s, u"/home/me"_s, u"a~/b"_s, u"~/q"_s, u"~/e"_s};
    // Nothing is interpreted as shell syntax. Even the semicolon stays attached to "b;", and $HOME
    // is not expanded.
    QTest::newRow("no shell: pipes, redirections, variables stay words")
        << u"run $HOME {wav} 2>/dev/null | tr a b; rm x"_s
        << QStringList{u"run"_s, u"$HOME"_s, u"{wav}"_s, u"2>/dev/null"_s, u"|"_s,
                       u"tr"_s,  u"a"_s,     u"b;"_s,    u"rm"_s,          u"x"_s};
    QTest::newRow("words in Chinese") << u"识别 '语音 模型'"_s << QStringList{u"识别"_s, u"语音 模型"_s};
}

void SpeechCommandTest::splitsLikeAShell()
{
    QFETCH(QString, commandLine);
    QFETCH(QStringList, words);
    // The second argument is the home folder used for the tilde rows.
    QCOMPARE(SpeechCommand::splitCommandLine(commandLine, u"/home/me"_s), words);
}

void SpeechCommandTest::rejectsUnfinishedCommandLines_data()
{
    QTest::addColumn<QString>("commandLine");
    QTest::addColumn<QString>("description");

    // Every unfinished form is thrown as a CommandError of kind InvalidCommandLine, and this
    // column holds the exact user-facing message.
    QTest::newRow("open single quote") << u"run 'a b {wav}"_s << u"识别命令写得不对：引号没有配对"_s;
    QTest::newRow("open double quote") << u"run \"a {wav}"_s << u"识别命令写得不对：引号没有配对"_s;
    QTest::newRow("trailing backslash") << u"run {wav} \\"_s << u"识别命令写得不对：末尾多了一个反斜杠"_s;
    QTest::newRow("blank") << u" \t "_s << u"识别命令写得不对：命令是空的"_s;
}

void SpeechCommandTest::rejectsUnfinishedCommandLines()
{
    QFETCH(QString, commandLine);
    QFETCH(QString, description);
    try {
        // No home folder is passed here. None of these rows contain a tilde, so it makes no
        // difference.
        const QStringList words = SpeechCommand::splitCommandLine(commandLine);
        // Reaching this line means nothing was thrown. The words are shown joined by '|' so the
        // wrong split is visible.
        QFAIL(qPrintable(u"split into %1"_s.arg(words.join(u'|'))));
    } catch (const CommandError &error) {
        QCOMPARE(error.kind(), CommandError::Kind::InvalidCommandLine);
        QCOMPARE(error.localizedDescription(), description);
    }
}

void SpeechCommandTest::expandsPlaceholders_data()
{
    QTest::addColumn<QString>("word");
    QTest::addColumn<QString>("wav");
    QTest::addColumn<QString>("expanded");

    const QString wav = u"/tmp/lumafold-speech-x/question.wav"_s;
    // The expected values show that expansion works on one word at a time and never splits it. A
    // path with spaces therefore stays a single argument.
    QTest::newRow("the whole word") << u"{wav}"_s << wav << wav;
    QTest::newRow("inside a word") << u"--file={wav}"_s << wav << u"--file="_s + wav;
    QTest::newRow("locale and language") << u"{locale}:{language}"_s << wav << u"zh-TW:zh"_s;
    QTest::newRow("every one twice") << u"{wav},{wav};{language}{language}"_s << wav << wav + u","_s + wav + u";zhzh"_s;
    QTest::newRow("a path with spaces stays one word")
        << u"-f={wav}"_s << u"/tmp/a b/question.wav"_s << u"-f=/tmp/a b/question.wav"_s;
    // Substitution is a single pass: a {locale} that arrives inside the WAV path is not replaced
    // afterwards.
    QTest::newRow("what is put in is not expanded again")
        << u"{wav}"_s << u"/tmp/{locale}/question.wav"_s << u"/tmp/{locale}/question.wav"_s;
    QTest::newRow("unknown placeholder left as it is") << u"{model}/{wav}"_s << wav << u"{model}/"_s + wav;
    // "{}" and "{ wav}" name nothing and stay as written. In "{{wav}}" only the inner {wav} is
    // replaced, leaving "{" + path + "}".
    QTest::newRow("braces that name nothing") << u"{}{ wav}{{wav}}"_s << wav << u"{}{ wav}{"_s + wav + u'}';
    // An opening brace with no closing brace is left unchanged.
    QTest::newRow("no closing brace") << u"{wav"_s << wav << u"{wav"_s;
}

void SpeechCommandTest::expandsPlaceholders()
{
    QFETCH(QString, word);
    QFETCH(QString, wav);
    QFETCH(QString, expanded);
    QCOMPARE(SpeechCommand::expandPlaceholders(word, wav, taiwan), expanded);
}

void SpeechCommandTest::interpretsHowTheRunEnded_data()
{
    QTest::addColumn<WatchedProcess::Outcome>("outcome");
    QTest::addColumn<QString>("transcript"); // when no error
    QTest::addColumn<QString>("error");      // the description, or empty

    // Builds an Outcome from a status in which a negative number means a signal. For example,
    // ended(-15, ...) gives exitStatus 15 with endedBySignal set.
    const auto ended = [](int status, QByteArray output, QByteArray errorOutput = {}) {
        WatchedProcess::Outcome outcome;
        // Negative: ended by that signal, as the platform reports it.
        outcome.exitStatus = std::abs(status);
        outcome.endedBySignal = status < 0;
        outcome.output = std::move(output);
        outcome.errorOutput = std::move(errorOutput);
        return outcome;
    };
    // Only launchError is set, which is the form of an outcome whose process never started.
    WatchedProcess::Outcome notStarted;
    notStarted.launchError = u"execve: Exec format error"_s;
    // The timed-out, overflowed and stopped outcomes also carry output and signal 15. Their rows
    // expect the same message whatever was printed, so these flags take precedence over the output
    // and the signal.
    WatchedProcess::Outcome timedOut = ended(-15, "partial text");
    timedOut.timedOut = true;
    WatchedProcess::Outcome overflowed = ended(-15, QByteArray(1024, 'a'));
    overflowed.outputTooLarge = true;
    WatchedProcess::Outcome stopped = ended(-15, "partial text");
    stopped.stopped = true;

    // Only whitespace at the ends is trimmed, including the trailing "\r\n\t". The inner newline
    // and space survive.
    QTest::newRow("trimmed text") << ended(0, " \n 明天 的天气\n怎么样？\r\n\t") << u"明天 的天气\n怎么样？"_s
                                  << QString();
    // Output that is only whitespace is an empty transcript, not an error.
    QTest::newRow("nothing said") << ended(0, "\n") << QString() << QString();
    // Only the last non-blank line of standard error goes into the message. The trailing blank
    // lines and the earlier loading line are skipped.
    QTest::newRow("exit code with the last line of standard error")
        << ended(2, "", "whisper_init: loading model\nerror: failed to open 'model.bin'\n\n") << QString()
        << u"识别程序“run”出错（退出码 2）：error: failed to open 'model.bin'"_s;
    QTest::newRow("exit code, silent") << ended(1, "") << QString() << u"识别程序“run”出错（退出码 1）"_s;
    QTest::newRow("killed by a signal") << ended(-11, "", "Segmentation fault") << QString()
                                        << u"识别程序“run”异常结束（信号 11）：Segmentation fault"_s;
    // A lone 0xE9 byte is not valid UTF-8, so the whole output is rejected.
    QTest::newRow("not UTF-8") << ended(0, "caf\xe9 au lait") << QString() << u"识别程序“run”输出的不是文字"_s;
    // The explicit length of 12 keeps the embedded NUL bytes. Output with NULs counts as not text.
    QTest::newRow("binary") << ended(0, QByteArray("RIFF\0\0\0\0WAVE", 12)) << QString()
                            << u"识别程序“run”输出的不是文字"_s;
    // Escape control characters, such as terminal colour codes, also make the output count as not
    // text.
    QTest::newRow("terminal colours") << ended(0, "\x1b[38;5;160m你好\x1b[0m") << QString()
                                      << u"识别程序“run”输出的不是文字"_s;
    // The default Limits give a 3-minute time limit and a 1 MB output cap, and both appear in the
    // expected messages.
    QTest::newRow("time limit, whatever it printed")
        << timedOut << QString() << u"识别程序“run”超过 3 分钟还没有结束，已经停下"_s;
    QTest::newRow("the program stopping, whatever it printed")
        << stopped << QString() << u"岚屿 Mac 助手正在退出，识别程序“run”没有识别完就停下了"_s;
    QTest::newRow("too much output") << overflowed << QString() << u"识别程序“run”输出的内容超过 1 MB，已经停下"_s;
    QTest::newRow("could not start") << notStarted << QString()
                                     << u"无法启动识别程序“run”：execve: Exec format error"_s;
}

void SpeechCommandTest::interpretsHowTheRunEnded()
{
    QFETCH(WatchedProcess::Outcome, outcome);
    QFETCH(QString, transcript);
    QFETCH(QString, error);

    try {
        // The program name "run" is only used in the messages. The outcome alone decides the
        // result.
        const QString text = SpeechCommand::interpretOutcome(u"run"_s, outcome, SpeechCommand::Limits{});
        QVERIFY2(error.isEmpty(), qPrintable(u"got \"%1\""_s.arg(text)));
        QCOMPARE(text, transcript);
    } catch (const Error &failure) {
        QCOMPARE(failure.localizedDescription(), error);
        // Only a failed start is the platform's; everything else is the command's own error.
        QCOMPARE(failure.domain() == u"QProcess"_s, outcome.launchError.has_value());
    }
}

void SpeechCommandTest::recognisesWithTheCommand()
{
    // The command is built with zh-CN but recognize gets zh-TW. The record shows --locale=zh-TW,
    // so the locale passed to recognize is the one that gets expanded. Quoting the two paths keeps
    // the record path with spaces as one word.
    const SpeechCommand command(*SpeechLocale::fromIdentifier(u"zh-CN"_s),
                                u"'%1' '%2' {wav} --locale={locale} {language} {model}"_s.arg(m_recogniser, m_record));

    const QString text = CoroTest::await(SpeechCommand::recognize(command, m_audio, taiwan));
    QCOMPARE(text, u"明天的天气怎么样？"_s);

    const QStringList fields = record();
    // Ten fields: the five arguments (record, wav, --locale, zh and {model}), then header, size,
    // modes, cwd and stdin.
    QCOMPARE(fields.size(), 10);
    // Field 0 is the record path itself, and field 1 is the WAV file the command was given.
    const QString wav = fields[1];
    // {model} is not a known placeholder, so it reaches the program as written.
    QCOMPARE(fields.mid(2, 3), (QStringList{u"--locale=zh-TW"_s, u"zh"_s, u"{model}"_s}));
    QVERIFY2(wav.endsWith(u"/question.wav"_s), qPrintable(wav));
    // The fields read as: RIFF, format 1 (PCM), 1 channel, 16000 Hz, 16 bits, and "data" at bytes
    // 36 to 39. That last one means the header is the plain 44-byte form.
    QCOMPARE(fields[5], u"header RIFF 1 1 16000 16 data"_s);
    // 1.5 s at 16 kHz, give or take what the resampler holds back.
    const qint64 bytes = fields[6].mid(5).toLongLong();
    // 1.5 s × 16000 samples × 2 bytes gives 48000 bytes, plus the 44-byte header. The tolerance is
    // 200 samples, which is 400 bytes.
    QVERIFY2(qAbs(bytes - (44 + 2 * 24000)) <= 2 * 200, qPrintable(fields[6]));
    // The converted audio is readable only by its owner (600), and so is its folder (700).
    QCOMPARE(fields[7], u"modes 600 700"_s);
    // The command runs with the WAV file's folder as its working directory.
    QCOMPARE(fields[8], u"cwd "_s + QFileInfo(wav).absolutePath());
    // Standard input is /dev/null, so a program that reads it ends at once instead of waiting.
    QCOMPARE(fields[9], u"stdin /dev/null"_s);
    // Removed with its folder once the command is done.
    QVERIFY(!QFileInfo::exists(wav));
    QVERIFY(!QFileInfo::exists(QFileInfo(wav).absolutePath()));
}

void SpeechCommandTest::failingCommandsGiveTypedErrors_data()
{
    QTest::addColumn<QString>("name");
    // An empty body means no file is written, so the path names nothing.
    QTest::addColumn<QByteArray>("body"); // empty: no such file
    QTest::addColumn<bool>("executable");
    QTest::addColumn<CommandError::Kind>("kind");
    QTest::addColumn<QString>("description"); // %1: the program as the command names it

    QTest::newRow("fails with a message") << u"fails.sh"_s
                                          << QByteArray("#!/bin/sh\necho 'loading ggml-small.bin' >&2\n"
                                                        "echo 'error: ggml-small.bin is not a model' >&2\nexit 3\n")
                                          << true << CommandError::Kind::Failed
                                          << u"识别程序“%1”出错（退出码 3）：error: ggml-small.bin is not a model"_s;
    QTest::newRow("not executable") << u"plain.sh"_s << QByteArray("#!/bin/sh\necho hello\n") << false
                                    << CommandError::Kind::NotExecutable << u"识别程序“%1”不能运行：它不是可执行文件"_s;
    QTest::newRow("missing") << u"missing.sh"_s << QByteArray() << true << CommandError::Kind::NotFound
                             << u"找不到识别程序“%1”"_s;
    QTest::newRow("prints invalid UTF-8") << u"latin1.sh"_s << QByteArray("#!/bin/sh\nprintf 'caf\\351\\n'\n") << true
                                          << CommandError::Kind::NotText << u"识别程序“%1”输出的不是文字"_s;
    // The command is "'script' {wav}", so $1 is the WAV path. The script prints the first 64 bytes
    // of the audio as its output.
    QTest::newRow("prints binary") << u"binary.sh"_s << QByteArray("#!/bin/sh\nhead -c 64 \"$1\"\n") << true
                                   << CommandError::Kind::NotText << u"识别程序“%1”输出的不是文字"_s;
    // 10 MB of output is far above the default 1 MB cap.
    QTest::newRow("prints 10 MB") << u"chatty.sh"_s
                                  << QByteArray("#!/bin/sh\nhead -c 10485760 /dev/zero | tr '\\0' 'a'\n") << true
                                  << CommandError::Kind::TooMuchOutput
                                  << u"识别程序“%1”输出的内容超过 1 MB，已经停下"_s;
}

void SpeechCommandTest::failingCommandsGiveTypedErrors()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, body);
    QFETCH(bool, executable);
    QFETCH(CommandError::Kind, kind);
    QFETCH(QString, description);

    // Missing programs get a path in the folder without a file behind it.
    const QString program = body.isEmpty() ? m_folder.filePath(name) : script(name, body, executable);
    // The program is quoted so it stays one word, and the expected message names it exactly as the
    // command line does.
    const SpeechCommand command(taiwan, u"'%1' {wav}"_s.arg(program));
    // The result of awaitFailure is checked with QVERIFY before it is dereferenced.
    const auto error = CoroTest::awaitFailure<CommandError>(SpeechCommand::recognize(command, m_audio, taiwan));
    QVERIFY(error);
    QCOMPARE(error->kind(), kind);
    QCOMPARE(error->localizedDescription(), description.arg(program));
}

void SpeechCommandTest::hangingCommandIsEndedWithItsGroup_data()
{
    QTest::addColumn<Ending>("ending");
    QTest::addColumn<CommandError::Kind>("kind");
    QTest::addColumn<QString>("description"); // %1: the program

    QTest::newRow("time limit") << Ending::TimeLimit << CommandError::Kind::TimedOut
                                << u"识别程序“%1”超过 300 毫秒还没有结束，已经停下"_s;
    QTest::newRow("the program stops while it runs") << Ending::StopWhileRunning << CommandError::Kind::Stopped
                                                     << u"岚屿 Mac 助手正在退出，识别程序“%1”没有识别完就停下了"_s;
    QTest::newRow("the program stopped before it started")
        << Ending::StopBeforeStart << CommandError::Kind::Stopped
        << u"岚屿 Mac 助手正在退出，识别程序“%1”没有识别完就停下了"_s;
}

void SpeechCommandTest::hangingCommandIsEndedWithItsGroup()
{
    QFETCH(Ending, ending);
    QFETCH(CommandError::Kind, kind);
    QFETCH(QString, description);

    // What it starts is ended with it: the whole process group goes.
    const QString hangs = script(u"hangs.sh"_s, "#!/bin/bash\nsleep 600 &\necho $! > \"$1\"\nwait\n");
    // The data tag, with spaces turned into dashes, gives each row its own PID file, so one row's
    // file never misleads another.
    const QString started = m_folder.filePath(
        u"started-%1"_s.arg(QString::fromUtf8(QTest::currentDataTag())).replace(u' ', u'-'));
    const SpeechCommand command(taiwan, u"'%1' '%2' {wav}"_s.arg(hangs, started));
    SpeechCommand::Limits limits;
    // Only the TimeLimit row gets a short limit. The other rows keep 5 minutes, so only the stop
    // request can end them.
    limits.timeout = ending == Ending::TimeLimit ? std::chrono::milliseconds(300) : std::chrono::minutes(5);
    // The kill grace is the wait between asking the group to end and forcing it.
    limits.killGrace = std::chrono::seconds(2);
    std::stop_source stop;
    if (ending == Ending::StopBeforeStart)
        stop.request_stop();

    auto recognition = SpeechCommand::recognize(command, m_audio, taiwan, limits, stop.get_token());
    if (ending == Ending::StopWhileRunning) {
        // Waiting until the PID is written ensures the script and its sleeper are running before
        // the stop is requested.
        QTRY_VERIFY(QFileInfo(started).size() > 0);
        stop.request_stop();
    }
    const auto error = CoroTest::awaitFailure<CommandError>(std::move(recognition));
    QVERIFY(error);
    QCOMPARE(error->kind(), kind);
    QCOMPARE(error->localizedDescription(), description.arg(hangs));
    if (ending == Ending::StopBeforeStart) {
        QVERIFY(!QFileInfo::exists(started));
        return;
    }
    QFile pidFile(started);
    QVERIFY(pidFile.open(QIODevice::ReadOnly));
    // The PID the script wrote is read back so the test can watch the background sleeper directly.
    const auto sleeper = static_cast<pid_t>(pidFile.readAll().trimmed().toInt());
    QVERIFY(sleeper > 0);
    // The 5 s wait exceeds the 2 s kill grace, so a surviving sleeper means the process group was
    // not ended.
    QTRY_VERIFY_WITH_TIMEOUT(!ProcessProbe::isAlive(sleeper), 5000);
}

void SpeechCommandTest::endlessOutputNeitherFillsMemoryNorHoldsTheMainThread()
{
    // `yes` never stops by itself: only the limit ends it, long before the time limit would.
    const QString yes = QStandardPaths::findExecutable(u"yes"_s);
    QVERIFY(!yes.isEmpty());
    // WatchedProcess is used directly, with a 64 KiB output limit that is far below what yes
    // produces.
    WatchedProcess process({
        .program = yes,
        .arguments = {u"这是一段没有尽头的识别结果"_s},
        .environment = QProcessEnvironment::systemEnvironment(),
        .timeout = std::chrono::minutes(3),
        .killGrace = std::chrono::seconds(5),
        .outputLimit = 64 * 1024,
    });
    // The 1 ms timer counts event-loop turns. If reading the output blocked the main thread, ticks
    // would stay at zero.
    int ticks = 0;
    QTimer timer;
    connect(&timer, &QTimer::timeout, this, [&] { ++ticks; });
    timer.start(1);
    process.start();
    // hasEnded is checked first because ended may already have been emitted, and awaiting a signal
    // that already fired would never return.
    CoroTest::await([](WatchedProcess &running) -> QCoro::Task<> {
        if (!running.hasEnded())
            co_await qCoro(&running, &WatchedProcess::ended);
    }(process));
    timer.stop();

    QVERIFY(process.outcome().outputTooLarge);
    QVERIFY(!process.outcome().timedOut);
    // The kept output is cut exactly at the limit: 64 × 1024 = 65536 bytes.
    QCOMPARE(process.outcome().output.size(), 64 * 1024);
    // yes repeats its argument followed by a newline, so the output starts with one full line.
    QVERIFY(process.outcome().output.startsWith("这是一段没有尽头的识别结果\n"));
    QVERIFY2(ticks > 0, "the main thread's timer never fired");
}

void SpeechCommandTest::nextQuestionIsRecognisedAfterAFailure()
{
    const QString fails = script(u"fails-once.sh"_s, "#!/bin/sh\n[ -e \"$1\" ] && exec \"$2\" \"$3\" \"$4\"\n"
                                                     "touch \"$1\"\necho 'out of memory' >&2\nexit 1\n");
    const SpeechCommand command(taiwan, u"'%1' '%2' '%3' '%4' {wav}"_s.arg(fails, m_folder.filePath(u"failed"_s),
                                                                           m_recogniser, m_record));
    const auto error = CoroTest::awaitFailure<CommandError>(SpeechCommand::recognize(command, m_audio, taiwan));
    QVERIFY(error);
    QCOMPARE(error->kind(), CommandError::Kind::Failed);
    // The second call succeeds, so the failure leaves nothing behind that blocks the next
    // recognition.
    QCOMPARE(CoroTest::await(SpeechCommand::recognize(command, m_audio, taiwan)), u"明天的天气怎么样？"_s);
}

void SpeechCommandTest::audioThatCannotBeDecodedFailsBeforeTheCommandRuns()
{
    // An .m4a file that holds plain text cannot be decoded as audio.
    const QString note = m_folder.filePath(u"note.m4a"_s);
    QFile file(note);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("what is the weather like tomorrow?\n");
    file.close();
    QFile::remove(m_record);

    const SpeechCommand command(taiwan, u"'%1' '%2' {wav}"_s.arg(m_recogniser, m_record));
    // The failure is a PlatformError from the FFmpeg domain, raised while converting the audio and
    // not by the command.
    const auto error = CoroTest::awaitFailure<PlatformError>(SpeechCommand::recognize(command, note, taiwan));
    QVERIFY(error);
    QCOMPARE(error->domain(), u"FFmpeg"_s);
    QVERIFY(!QFileInfo::exists(m_record));
}

LUMAFOLD_TEST_MAIN(SpeechCommandTest)
#include "testSpeechCommand.moc"
