#include "SpeechFixtures.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QTest>
#include <QtEndian>

#include <cmath>

using namespace Qt::StringLiterals;

namespace SpeechFixtures {

namespace {

void writeFile(const QString &path, const QByteArray &contents)
{
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
    file.write(contents);
}

} // namespace

QString systemAcousticModel()
{
    return u"/usr/share/pocketsphinx/model/en-us/en-us"_s;
}

bool haveTools()
{
    return !QStandardPaths::findExecutable(u"flite"_s).isEmpty()
        && !QStandardPaths::findExecutable(u"ffmpeg"_s).isEmpty();
}

bool run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    const bool finished = process.waitForFinished(60'000);
    const bool succeeded = finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    if (!succeeded) {
        QTest::qFail(qPrintable(u"%1 %2 failed: %3"_s.arg(program, arguments.join(u' '),
                                                          QString::fromLocal8Bit(process.readAll()))),
                     __FILE__, __LINE__);
    }
    return succeeded;
}

QString speak(const QString &folder, const QString &name, const QString &text, const QString &voice)
{
    const QString output = folder + u'/' + name + u".wav"_s;
    run(u"flite"_s, {u"-voice"_s, voice, u"-t"_s, text, u"-o"_s, output});
    return output;
}

QString encode(const QString &input, const QString &output, const QStringList &options)
{
    run(u"ffmpeg"_s, QStringList{u"-loglevel"_s, u"error"_s, u"-y"_s, u"-i"_s, input} + options + QStringList{output});
    return output;
}

QString silence(const QString &output, double seconds)
{
    run(u"ffmpeg"_s, {u"-loglevel"_s, u"error"_s, u"-y"_s, u"-f"_s, u"lavfi"_s, u"-i"_s,
                      u"anullsrc=r=44100:cl=stereo"_s, u"-t"_s, QString::number(seconds), output});
    return output;
}

QString randomBytes(const QString &output, int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(20240611);
    for (char &byte : bytes)
        byte = static_cast<char>(generator.bounded(256));
    writeFile(output, bytes);
    return output;
}

QString script(const QString &path, const QByteArray &body, bool executable)
{
    writeFile(path, body);
    QFile::Permissions permissions = QFile::ReadOwner | QFile::WriteOwner;
    if (executable)
        permissions |= QFile::ExeOwner;
    QTest::qVerify(QFile::setPermissions(path, permissions), "QFile::setPermissions", qPrintable(path), __FILE__,
                   __LINE__);
    return path;
}

QString tone(const QString &output, double seconds, int sampleRate, int channels)
{
    const auto frames = static_cast<quint32>(seconds * sampleRate);
    QByteArray samples;
    for (quint32 frame = 0; frame < frames; ++frame) {
        const auto value = static_cast<qint16>(8000.0 * std::sin(2.0 * M_PI * 440.0 * frame / sampleRate));
        for (int channel = 0; channel < channels; ++channel)
            samples.append(reinterpret_cast<const char *>(&value), sizeof value);
    }
    const auto little32 = [](quint32 value) {
        const quint32 little = qToLittleEndian(value);
        return QByteArray(reinterpret_cast<const char *>(&little), 4);
    };
    const auto little16 = [](quint16 value) {
        const quint16 little = qToLittleEndian(value);
        return QByteArray(reinterpret_cast<const char *>(&little), 2);
    };
    const auto blockAlign = static_cast<quint16>(channels * 2);
    const QByteArray header = "RIFF" + little32(36 + quint32(samples.size())) + "WAVEfmt " + little32(16) + little16(1)
                            + little16(quint16(channels)) + little32(quint32(sampleRate))
                            + little32(quint32(sampleRate) * blockAlign) + little16(blockAlign) + little16(16) + "data"
                            + little32(quint32(samples.size()));
    writeFile(output, header + samples);
    return output;
}

void writeTinyChineseModel(const QString &folder)
{
    QDir().mkpath(folder);
    QVERIFY(QFile::link(systemAcousticModel(), folder + u"/acoustic"_s));
    writeFile(folder + u"/model.dict"_s, u"什么 W AH T\n"
                                         "是 IH Z\n"
                                         "这个 DH AH\n"
                                         "天气 W EH DH ER\n"
                                         "明天 T AH M AA R OW\n"_s.toUtf8());
    writeFile(folder + u"/model.lm"_s, u"\\data\\\n"
                                       "ngram 1=7\n"
                                       "\n"
                                       "\\1-grams:\n"
                                       "-0.8451 </s>\n"
                                       "-99 <s>\n"
                                       "-0.8451 什么\n"
                                       "-0.8451 是\n"
                                       "-0.8451 这个\n"
                                       "-0.8451 天气\n"
                                       "-0.8451 明天\n"
                                       "\n"
                                       "\\end\\\n"_s.toUtf8());
}

void writeModelShell(const QString &folder)
{
    QDir().mkpath(folder + u"/acoustic"_s);
    writeFile(folder + u"/acoustic/mdef"_s, {});
    writeFile(folder + u"/model.dict"_s, {});
    writeFile(folder + u"/model.lm.bin"_s, {});
}

double wordsFound(const QString &expected, const QString &actual)
{
    const QRegularExpression separators(u"[^a-z']+"_s);
    const QStringList wanted = expected.toLower().split(separators, Qt::SkipEmptyParts);
    const QStringList got = actual.toLower().split(separators, Qt::SkipEmptyParts);
    const QSet<QString> heard(got.cbegin(), got.cend());
    if (wanted.isEmpty())
        return 1.0;
    qsizetype found = 0;
    for (const QString &word : wanted)
        found += heard.contains(word) ? 1 : 0;
    return double(found) / double(wanted.size());
}

} // namespace SpeechFixtures
