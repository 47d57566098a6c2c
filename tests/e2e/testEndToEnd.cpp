#include "CloudTool.h"
#include "RunningCopy.h"
#include "SpeechFixtures.h"
#include "TestHome.h"
#include "TestMain.h"

#include "settings/Settings.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>

using namespace Qt::StringLiterals;

namespace {

// A stand-in claude: records each call's arguments (NUL-separated) and answers with the prompt,
// the last argument, and a session named after the call.
const char fakeClaude[] = R"SH(#!/bin/bash
dir="$HOME/claude-calls"
mkdir -p "$dir"
n=$(( $(ls "$dir" | wc -l) + 1 ))
printf '%s\0' "$@" > "$dir/$n"
printf '{"type":"result","is_error":false,"result":"answer to: %s","session_id":"sess-%s"}' "${@: -1}" "$n"
)SH";

// A stand-in recogniser for "zh-CN": answers only for a 16 kHz, mono, 16-bit PCM WAV file, with
// the locale it was told, and notes where the file was.
const char fakeRecogniser[] = R"SH(#!/bin/bash
wav="$1"
field() { od -An -v -j "$1" -N "$2" -t "u$2" "$wav" | tr -d ' \n'; }
echo "$wav" > "$HOME/recognised-wav"
if [ "$(field 20 2) $(field 22 2) $(field 24 4) $(field 34 2)" != "1 1 16000 16" ]; then
  echo "expected 16 kHz mono 16-bit PCM" >&2
  exit 3
fi
echo "明天的天气怎么样？（$2）"
)SH";

// One second of a 440 Hz tone, 44.1 kHz stereo, as a WAV file: the watch's audio need not be
// what the recogniser reads.
void writeTone(const QString &path)
{
    const auto little = [](quint32 value, int size) {
        QByteArray bytes;
        for (int index = 0; index < size; ++index)
            bytes.append(char((value >> (8 * index)) & 0xff));
        return bytes;
    };
    QByteArray samples;
    for (int frame = 0; frame < 44100; ++frame) {
        const auto value = quint32(quint16(qint16(8000 * std::sin(2 * M_PI * 440 * frame / 44100.0))));
        samples += little(value, 2) + little(value, 2);
    }
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write("RIFF" + little(36 + quint32(samples.size()), 4) + "WAVEfmt " + little(16, 4) + little(1, 2)
               + little(2, 2) + little(44100, 4) + little(44100 * 4, 4) + little(4, 2) + little(16, 2) + "data"
               + little(quint32(samples.size()), 4) + samples);
}

QStringList recordedCall(int number)
{
    QFile file(QDir::homePath() + u"/claude-calls/"_s + QString::number(number));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList arguments;
    for (const QByteArray &argument : file.readAll().split('\0'))
        arguments << QString::fromUtf8(argument);
    arguments.removeLast(); // after the final NUL
    return arguments;
}

} // namespace

class TestEndToEnd : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void heartbeatAdvertisesTheStoredProject();
    void questionsAreAnsweredAndConversationsContinue();
    void unroutableAndLateQuestionsFail();
    void spokenQuestionIsTranscribedAndAnswered();
    void spokenQuestionThroughACommandRecogniser();
    void segmentsReachTheReaderAndLeaveTheCloud();
    void cleanupTestCase();

private:
    std::unique_ptr<LumafoldMacProcess::RunningCopy> m_copy;
    QString m_project;
};

void TestEndToEnd::initTestCase()
{
    const QString home = QDir::homePath();
    QVERIFY(QDir().mkpath(home + u"/.local/bin"_s));
    QVERIFY(QDir().mkpath(home + u"/.claude"_s));
    QFile claude(home + u"/.local/bin/claude"_s);
    QVERIFY(claude.open(QIODevice::WriteOnly));
    claude.write(fakeClaude);
    claude.close();
    claude.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    m_project = home + u"/Projects/E2E Notes"_s;
    QVERIFY(QDir().mkpath(m_project));
    {
        Settings settings;
        settings.setProjects({{u"e2enotes"_s, u"E2E Notes"_s, m_project}});
        // Installed before: the program puts the reader in place again at every start.
        settings.setMemoryToolsInstalled({});
        settings.setDidShowWelcome(true);
    }

    m_copy = std::make_unique<LumafoldMacProcess::RunningCopy>();
    QVERIFY(m_copy->waitUntilAnswering());
}

void TestEndToEnd::cleanupTestCase()
{
    m_copy.reset();
}

void TestEndToEnd::heartbeatAdvertisesTheStoredProject()
{
    ToolResult heartbeat;
    QVERIFY(QTest::qWaitFor(
        [&] {
            heartbeat = cloudTool({u"heartbeat"_s});
            return heartbeat.exitCode == 0;
        },
        20000));
    QVERIFY2(heartbeat.out.contains(u"targets: e2enotes\\tE2E Notes\n"_s), qPrintable(heartbeat.out));
    QVERIFY(heartbeat.out.contains(u"deviceName: "_s));
}

void TestEndToEnd::questionsAreAnsweredAndConversationsContinue()
{
    const ToolResult first = cloudTool({u"ask"_s, u"--timeout"_s, u"60"_s, u"what is in here?"_s});
    QCOMPARE(first.exitCode, 0);
    QCOMPARE(first.out.trimmed(), u"answer to: what is in here?"_s);

    // A question that looks like an option is still just the question.
    const ToolResult second = cloudTool({u"ask"_s, u"--timeout"_s, u"60"_s, u"--"_s, u"--help me"_s});
    QCOMPARE(second.exitCode, 0);
    QCOMPARE(second.out.trimmed(), u"answer to: --help me"_s);

    const QStringList firstCall = recordedCall(1);
    const QStringList secondCall = recordedCall(2);
    QVERIFY(!firstCall.contains(u"--resume"_s));
    const qsizetype resume = secondCall.indexOf(u"--resume"_s);
    QVERIFY(resume >= 0);
    QCOMPARE(secondCall.at(resume + 1), u"sess-1"_s);
    QCOMPARE(secondCall.mid(secondCall.size() - 2), (QStringList{u"--"_s, u"--help me"_s}));

    const ToolResult fresh = cloudTool({u"ask"_s, u"--new"_s, u"--timeout"_s, u"60"_s, u"start over"_s});
    QCOMPARE(fresh.exitCode, 0);
    QVERIFY(!recordedCall(3).contains(u"--resume"_s));
}

void TestEndToEnd::unroutableAndLateQuestionsFail()
{
    const ToolResult unknown = cloudTool({u"ask"_s, u"--target"_s, u"nosuch"_s, u"--timeout"_s, u"60"_s, u"hi"_s});
    QCOMPARE(unknown.exitCode, 1);
    QVERIFY2(unknown.err.contains(u"Mac 上没有这个项目：nosuch"_s), qPrintable(unknown.err));

    const QString elevenMinutesAgo = QString::number(QDateTime::currentSecsSinceEpoch() - 11 * 60);
    const ToolResult late = cloudTool(
        {u"ask"_s, u"--created-at"_s, elevenMinutesAgo, u"--timeout"_s, u"60"_s, u"late"_s});
    QCOMPARE(late.exitCode, 1);
    QVERIFY2(late.err.contains(u"expired"_s), qPrintable(late.err));
    QVERIFY(late.err.contains(u"超过 10 分钟，已作废"_s));
}

void TestEndToEnd::spokenQuestionIsTranscribedAndAnswered()
{
    if (!SpeechFixtures::haveTools())
        QSKIP("flite and ffmpeg make the spoken question");
    const QString question = u"what is the weather tomorrow"_s;
    const QString m4a = SpeechFixtures::encode(SpeechFixtures::speak(QDir::homePath(), u"question"_s, question),
                                               QDir::homePath() + u"/question.m4a"_s, {u"-c:a"_s, u"aac"_s});
    const ToolResult spoken = cloudTool(
        {u"ask"_s, u"--audio"_s, m4a, u"--locale"_s, u"en-US"_s, u"--timeout"_s, u"120"_s});
    QCOMPARE(spoken.exitCode, 0);
    // The transcript is the question Claude Code was given, and the answer repeats it. Judge by
    // the words recognised, not the exact text.
    QVERIFY2(SpeechFixtures::wordsFound(question, spoken.out) >= 0.6, qPrintable(spoken.out)); // 3 of the 5 words
}

void TestEndToEnd::spokenQuestionThroughACommandRecogniser()
{
    const QString home = QDir::homePath();
    const QString recogniser = home + u"/bin/recognise zh"_s;
    QVERIFY(QDir().mkpath(home + u"/bin"_s));
    QFile script(recogniser);
    QVERIFY(script.open(QIODevice::WriteOnly));
    script.write(fakeRecogniser);
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QString audio = home + u"/question.wav"_s;
    writeTone(audio);

    // Set up while the copy runs: it takes the command from the next question on.
    LumafoldMacProcess::Result use = LumafoldMacProcess::run(
        {u"speech"_s, u"use"_s, u"zh-CN"_s, u"--command"_s, u"'%1' {wav} {locale}"_s.arg(recogniser)});
    QCOMPARE(use.exitCode, 0);
    const LumafoldMacProcess::Result list = LumafoldMacProcess::run({u"speech"_s, u"list"_s});
    QVERIFY2(list.out.contains(u"zh-CN\t命令\t'%1' {wav} {locale}\n"_s.arg(recogniser)), qPrintable(list.out));

    // zh-TW is served by the zh-CN command, and told it is zh-TW.
    const ToolResult spoken = cloudTool(
        {u"ask"_s, u"--audio"_s, audio, u"--locale"_s, u"zh-TW"_s, u"--timeout"_s, u"120"_s});
    QCOMPARE(spoken.exitCode, 0);
    QCOMPARE(spoken.out.trimmed(), u"answer to: 明天的天气怎么样？（zh-TW）"_s);
    QFile noted(home + u"/recognised-wav"_s);
    QVERIFY(noted.open(QIODevice::ReadOnly));
    const QString wav = QString::fromUtf8(noted.readAll().trimmed());
    QVERIFY(!wav.isEmpty());
    QVERIFY2(!QFileInfo::exists(wav), qPrintable(wav));

    // A recogniser that fails: the watch hears why, and the next question goes as usual.
    const QString broken = home + u"/bin/broken"_s;
    QFile brokenScript(broken);
    QVERIFY(brokenScript.open(QIODevice::WriteOnly));
    brokenScript.write("#!/bin/sh\necho 'error: no model at ~/models/ggml-small.bin' >&2\nexit 2\n");
    brokenScript.close();
    brokenScript.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    use = LumafoldMacProcess::run({u"speech"_s, u"use"_s, u"zh-CN"_s, u"--command"_s, broken + u" {wav}"_s});
    QCOMPARE(use.exitCode, 0);
    const ToolResult failed = cloudTool(
        {u"ask"_s, u"--audio"_s, audio, u"--locale"_s, u"zh-CN"_s, u"--timeout"_s, u"120"_s});
    QCOMPARE(failed.exitCode, 1);
    // The reply the watch reads, and the request's error.
    const QString why = u"识别程序“%1”出错（退出码 2）：error: no model at ~/models/ggml-small.bin"_s.arg(broken);
    QVERIFY2(failed.out.contains(u"没听清："_s + why), qPrintable(failed.out));
    QVERIFY2(failed.err.contains(why), qPrintable(failed.err));

    // Without a command, Chinese is out of reach again.
    QCOMPARE(LumafoldMacProcess::run({u"speech"_s, u"remove"_s, u"zh-CN"_s}).exitCode, 0);
    const ToolResult unavailable = cloudTool(
        {u"ask"_s, u"--audio"_s, audio, u"--locale"_s, u"zh-CN"_s, u"--timeout"_s, u"120"_s});
    QCOMPARE(unavailable.exitCode, 1);
    QVERIFY2(unavailable.out.contains(u"没听清：这台 Mac 不能识别这种语言"_s), qPrintable(unavailable.out));
}

void TestEndToEnd::segmentsReachTheReaderAndLeaveTheCloud()
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const ToolResult put = cloudTool({u"memory"_s, u"put"_s, u"--id"_s, u"seg-e2e"_s, u"--start"_s,
                                      QString::number(now - 120), u"--end"_s, QString::number(now - 60), u"--text"_s,
                                      u"那就按 28 块一个月定价吧。"_s});
    QCOMPARE(put.exitCode, 0);

    const QString reader = QDir::homePath() + u"/.local/bin/lumafold"_s;
    QVERIFY(QFile::exists(reader));
    QString recent;
    QVERIFY(QTest::qWaitFor(
        [&] {
            QProcess process;
            process.start(reader, {u"recent"_s});
            process.waitForFinished(10000);
            recent = QString::fromUtf8(process.readAllStandardOutput());
            return recent.contains(u"那就按 28 块一个月定价吧。"_s);
        },
        20000));

    // The used record is removed from the Memory zone.
    QVERIFY(QTest::qWaitFor(
        [&] {
            return !cloudTool({u"dump"_s, u"--zone"_s, u"Memory"_s}).out.contains(u"seg-e2e"_s);
        },
        20000));
    const QJsonObject status = LumafoldMacProcess::status();
    QCOMPARE(status.value(u"memoryCount"_s).toInt(), 1);
}

LUMAFOLD_TEST_MAIN(TestEndToEnd)
#include "testEndToEnd.moc"
