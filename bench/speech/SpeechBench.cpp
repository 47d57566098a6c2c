// Transcribing a spoken question of about ten seconds, as the watch sends it (AAC in an m4a file).
//
// TranscribeQuestion is the whole road: MacTranscriber::transcribe with the standard models, that is
// decoding and resampling on the thread pool, then PocketSphinx loading the US English model and
// recognising in its child process. Its counter rtf is the real-time factor: seconds of work per
// second of speech; the goal is at most 0.3. DecodeQuestion is the FFmpeg part alone.

#include "CoroTest.h"

#include "speech/AudioDecoder.h"
#include "speech/MacTranscriber.h"

#include <QCoreApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>

using namespace Qt::StringLiterals;

namespace {

const QString question = u"Can you look at the failing tests in the payment service, explain why the database "
                         "migration breaks on the staging server, and suggest a fix?"_s;

void runTool(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(60'000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        throw std::runtime_error(
            qPrintable(u"%1 failed: %2"_s.arg(program, QString::fromLocal8Bit(process.readAll()))));
}

// The spoken question, made once with flite and encoded like a watch recording.
struct Recording
{
    QTemporaryDir folder;
    QString file;
    double seconds = 0;

    Recording()
    {
        const QString wave = folder.filePath(u"question.wav"_s);
        file = folder.filePath(u"question.m4a"_s);
        runTool(u"flite"_s, {u"-voice"_s, u"rms"_s, u"-t"_s, question, u"-o"_s, wave});
        runTool(u"ffmpeg"_s, {u"-loglevel"_s, u"error"_s, u"-y"_s, u"-i"_s, wave, u"-ar"_s, u"44100"_s, u"-ac"_s,
                              u"2"_s, u"-c:a"_s, u"aac"_s, file});
        seconds = double(AudioDecoder::decodeMono(file, 16000).size()) / 16000.0;
    }
};

const Recording &recording()
{
    static const Recording made;
    return made;
}

double lastRealTimeFactor = 0;

void TranscribeQuestion(benchmark::State &state)
{
    const Recording &audio = recording();
    double busySeconds = 0;
    QString text;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        text = CoroTest::await(MacTranscriber::transcribe(audio.file, u"en-US"_s), std::chrono::minutes(5));
        busySeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    lastRealTimeFactor = busySeconds / (double(state.iterations()) * audio.seconds);
    state.counters["rtf"] = lastRealTimeFactor;
    state.counters["audio_seconds"] = audio.seconds;
    state.SetLabel(text.left(60).toStdString());
}
BENCHMARK(TranscribeQuestion)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void DecodeQuestion(benchmark::State &state)
{
    const Recording &audio = recording();
    double busySeconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(AudioDecoder::decodeMono(audio.file, 16000));
        busySeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["rtf"] = busySeconds / (double(state.iterations()) * audio.seconds);
}
BENCHMARK(DecodeQuestion)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    if (QStandardPaths::findExecutable(u"flite"_s).isEmpty() || QStandardPaths::findExecutable(u"ffmpeg"_s).isEmpty()) {
        std::fprintf(stderr, "SpeechBench needs flite and ffmpeg to make its spoken question\n");
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (lastRealTimeFactor > 0)
        std::printf("Real-time factor of a %.1f-second question: %.2f (goal: at most 0.3)\n", recording().seconds,
                    lastRealTimeFactor);
    return 0;
}
