#include "SpeechFixtures.h"
#include "TestMain.h"

#include "platform/Error.h"
#include "speech/AudioDecoder.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cmath>

using namespace Qt::StringLiterals;

namespace {

double rootMeanSquare(const std::vector<qint16> &samples)
{
    double sum = 0;
    for (const qint16 sample : samples)
        sum += double(sample) * double(sample);
    return samples.empty() ? 0.0 : std::sqrt(sum / double(samples.size()));
}

// Sign changes per second: twice the frequency of a pure tone.
double crossingsPerSecond(const std::vector<qint16> &samples, int sampleRate)
{
    int crossings = 0;
    for (size_t index = 1; index < samples.size(); ++index)
        crossings += (samples[index - 1] < 0) != (samples[index] < 0) ? 1 : 0;
    return crossings * double(sampleRate) / double(samples.size());
}

// A WAV header for `codecTag` around a second of zero bytes.
QByteArray waveWithCodec(quint16 codecTag)
{
    const quint32 dataSize = 16000;
    QByteArray wave;
    const auto put16 = [&](quint16 value) { wave.append(char(value & 0xff)).append(char(value >> 8)); };
    const auto put32 = [&](quint32 value) {
        put16(quint16(value & 0xffff));
        put16(quint16(value >> 16));
    };
    wave.append("RIFF");
    put32(36 + dataSize);
    wave.append("WAVEfmt ");
    put32(16);
    put16(codecTag);
    put16(1);     // channels
    put32(16000); // sample rate
    put32(16000); // bytes per second
    put16(1);     // block align
    put16(8);     // bits per sample
    wave.append("data");
    put32(dataSize);
    wave.append(QByteArray(dataSize, '\0'));
    return wave;
}

} // namespace

class AudioDecoderTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void decodesFormatsToMono_data();
    void decodesFormatsToMono();
    void fileWithoutSamplesGivesNone();
    void truncatedWaveGivesWhatIsThere();
    void rejectsWhatIsNotAudio_data();
    void rejectsWhatIsNotAudio();
    void readsLocalFileWhoseNameLooksLikeAnAddress();

private:
    QTemporaryDir m_folder;
    QString m_tone; // 1.5 s of 440 Hz, 16 kHz mono WAV
};

void AudioDecoderTest::initTestCase()
{
    if (!SpeechFixtures::haveTools())
        QSKIP("flite or ffmpeg is missing");
    m_tone = m_folder.filePath(u"tone.wav"_s);
    QVERIFY(SpeechFixtures::run(u"ffmpeg"_s, {u"-loglevel"_s, u"error"_s, u"-f"_s, u"lavfi"_s, u"-i"_s,
                                              u"sine=frequency=440:duration=1.5:sample_rate=16000"_s, m_tone}));
}

void AudioDecoderTest::decodesFormatsToMono_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("sampleRate");

    QTest::newRow("WAV, 16 kHz mono") << u"a.wav"_s << QStringList{} << 16000;
    QTest::newRow("WAV, 48 kHz stereo float")
        << u"b.wav"_s << QStringList{u"-ar"_s, u"48000"_s, u"-ac"_s, u"2"_s, u"-c:a"_s, u"pcm_f32le"_s} << 16000;
    QTest::newRow("CAF, 44.1 kHz stereo") << u"c.caf"_s << QStringList{u"-ar"_s, u"44100"_s, u"-ac"_s, u"2"_s} << 16000;
    QTest::newRow("AAC in m4a, 44.1 kHz stereo")
        << u"d.m4a"_s << QStringList{u"-ar"_s, u"44100"_s, u"-ac"_s, u"2"_s, u"-c:a"_s, u"aac"_s} << 16000;
    QTest::newRow("AAC in m4a, 8 kHz mono")
        << u"e.m4a"_s << QStringList{u"-ar"_s, u"8000"_s, u"-c:a"_s, u"aac"_s} << 16000;
    QTest::newRow("Apple Lossless in CAF") << u"f.caf"_s << QStringList{u"-c:a"_s, u"alac"_s} << 16000;
    QTest::newRow("FLAC") << u"g.flac"_s << QStringList{} << 16000;
    QTest::newRow("MP3, 22 kHz") << u"h.mp3"_s << QStringList{u"-ar"_s, u"22050"_s} << 16000;
    QTest::newRow("to the 8 kHz of a telephone model") << u"i.m4a"_s << QStringList{u"-c:a"_s, u"aac"_s} << 8000;
}

void AudioDecoderTest::decodesFormatsToMono()
{
    QFETCH(QString, fileName);
    QFETCH(QStringList, options);
    QFETCH(int, sampleRate);

    const QString file = SpeechFixtures::encode(m_tone, m_folder.filePath(fileName), options);
    const std::vector<qint16> samples = AudioDecoder::decodeMono(file, sampleRate);

    // Encoders pad a frame or two; the length stays within a twentieth of a second.
    QVERIFY2(std::abs(double(samples.size()) - 1.5 * sampleRate) < 0.05 * sampleRate,
             qPrintable(QString::number(samples.size())));
    // ffmpeg's sine has an amplitude of 1/8: about 2900 root mean square in 16-bit samples.
    const double level = rootMeanSquare(samples);
    QVERIFY2(level > 2000 && level < 3800, qPrintable(QString::number(level)));
    // Still 440 Hz: the rate was converted, not just relabelled.
    const double crossings = crossingsPerSecond(samples, sampleRate);
    QVERIFY2(std::abs(crossings - 880) < 30, qPrintable(QString::number(crossings)));
}

void AudioDecoderTest::fileWithoutSamplesGivesNone()
{
    const QString file = m_folder.filePath(u"nothing.wav"_s);
    QVERIFY(SpeechFixtures::run(u"ffmpeg"_s, {u"-loglevel"_s, u"error"_s, u"-y"_s, u"-f"_s, u"lavfi"_s, u"-i"_s,
                                              u"anullsrc=r=16000:cl=mono"_s, u"-t"_s, u"0"_s, file}));
    QVERIFY(AudioDecoder::decodeMono(file, 16000).empty());
}

void AudioDecoderTest::truncatedWaveGivesWhatIsThere()
{
    QFile whole(m_tone);
    QVERIFY(whole.open(QIODevice::ReadOnly));
    const QString file = m_folder.filePath(u"cut.wav"_s);
    QFile cut(file);
    QVERIFY(cut.open(QIODevice::WriteOnly));
    cut.write(whole.read(44 + 16000)); // header and half a second
    cut.close();

    const std::vector<qint16> samples = AudioDecoder::decodeMono(file, 16000);
    QVERIFY2(std::abs(double(samples.size()) - 8000) < 100, qPrintable(QString::number(samples.size())));
}

void AudioDecoderTest::rejectsWhatIsNotAudio_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QString>("complaint");

    QTest::newRow("0-byte asset") << u"empty.m4a"_s << u"无法打开"_s;
    QTest::newRow("random bytes") << u"random.m4a"_s << u"无法打开"_s;
    QTest::newRow("text") << u"note.m4a"_s << u"无法打开"_s;
    QTest::newRow("m4a cut before its index") << u"cut.m4a"_s << u"无法打开"_s;
    QTest::newRow("unknown codec") << u"odd.wav"_s << u"无法解码"_s;
    QTest::newRow("picture without sound") << u"picture.png"_s << u"没有音频"_s;
    QTest::newRow("missing file") << u"gone.m4a"_s << u"无法打开"_s;
}

void AudioDecoderTest::rejectsWhatIsNotAudio()
{
    QFETCH(QString, fileName);
    QFETCH(QString, complaint);

    const QString file = m_folder.filePath(fileName);
    const auto write = [&](const QByteArray &contents) {
        QFile output(file);
        QVERIFY(output.open(QIODevice::WriteOnly | QIODevice::Truncate));
        output.write(contents);
    };
    if (fileName == u"empty.m4a"_s) {
        write({});
    } else if (fileName == u"random.m4a"_s) {
        SpeechFixtures::randomBytes(file, 20000);
    } else if (fileName == u"note.m4a"_s) {
        write("What is the weather like tomorrow?\n");
    } else if (fileName == u"cut.m4a"_s) {
        // ffmpeg writes the index of an m4a at its end.
        QFile whole(SpeechFixtures::encode(m_tone, m_folder.filePath(u"whole.m4a"_s), {u"-c:a"_s, u"aac"_s}));
        QVERIFY(whole.open(QIODevice::ReadOnly));
        write(whole.read(whole.size() / 2));
    } else if (fileName == u"odd.wav"_s) {
        write(waveWithCodec(0x7a7a));
    } else if (fileName == u"picture.png"_s) {
        QVERIFY(SpeechFixtures::run(u"ffmpeg"_s, {u"-loglevel"_s, u"error"_s, u"-y"_s, u"-f"_s, u"lavfi"_s, u"-i"_s,
                                                  u"color=c=blue:s=32x32"_s, u"-frames:v"_s, u"1"_s, file}));
    }

    try {
        const std::vector<qint16> samples = AudioDecoder::decodeMono(file, 16000);
        QFAIL(qPrintable(u"decoded %1 samples"_s.arg(samples.size())));
    } catch (const PlatformError &error) {
        QCOMPARE(error.domain(), u"FFmpeg"_s);
        QVERIFY2(error.localizedDescription().contains(complaint), qPrintable(error.localizedDescription()));
        QVERIFY2(error.localizedDescription().contains(fileName), qPrintable(error.localizedDescription()));
    }
}

void AudioDecoderTest::readsLocalFileWhoseNameLooksLikeAnAddress()
{
    // Relative, such a name would otherwise select FFmpeg's concat or http protocol.
    const QString file = m_folder.filePath(u"concat:tone.wav"_s);
    QVERIFY(QFile::copy(m_tone, file));
    const QString previous = QDir::currentPath();
    QVERIFY(QDir::setCurrent(m_folder.path()));
    std::vector<qint16> samples;
    try {
        samples = AudioDecoder::decodeMono(u"concat:tone.wav"_s, 16000);
    } catch (const std::exception &error) {
        QDir::setCurrent(previous);
        QFAIL(error.what());
    }
    QDir::setCurrent(previous);
    QCOMPARE(samples.size(), size_t(24000));
}

LUMAFOLD_TEST_MAIN(AudioDecoderTest)
#include "testAudioDecoder.moc"
