// Transcribing a spoken question of about ten seconds, as the watch sends it (AAC in an m4a file).
//
// ColdQuestion is the whole road with a PocketSphinx helper started for the question alone, which
// loads the US English model first. WarmQuestion is the same road with the model already loaded
// in the program's kept helper: every question after the first. BareEngine is PocketSphinx
// itself, in this process, on samples decoded beforehand, with the model loaded once: what no
// road can beat. Each reports rtf, the real-time factor: seconds of work per second of speech.
// DecodeQuestion is the FFmpeg part alone. The summary line prints the three side by side; the
// goal for warm questions is at most 0.15.

#include "CoroTest.h"

#include "speech/AudioDecoder.h"
#include "speech/MacTranscriber.h"
#include "speech/SpeechModelCatalog.h"
#include "speech/SpeechRecognizer.h"
#include "speech/SpeechRecognizerPool.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <pocketsphinx.h>
#include <sphinxbase/err.h>

#include <chrono>
#include <cstdio>
#include <map>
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
    std::vector<qint16> samples;
    double seconds = 0;

    Recording()
    {
        const QString wave = folder.filePath(u"question.wav"_s);
        file = folder.filePath(u"question.m4a"_s);
        runTool(u"flite"_s, {u"-voice"_s, u"rms"_s, u"-t"_s, question, u"-o"_s, wave});
        runTool(u"ffmpeg"_s, {u"-loglevel"_s, u"error"_s, u"-y"_s, u"-i"_s, wave, u"-ar"_s, u"44100"_s, u"-ac"_s,
                              u"2"_s, u"-c:a"_s, u"aac"_s, file});
        samples = AudioDecoder::decodeMono(file, 16000);
        seconds = double(samples.size()) / 16000.0;
    }
};

const Recording &recording()
{
    static const Recording made;
    return made;
}

const SpeechModel &englishModel()
{
    static const SpeechModel model = SpeechModelCatalog::standardSystemModels().constFirst();
    return model;
}

// Real-time factors by benchmark, for the summary.
std::map<std::string, double> realTimeFactors;

// Times `body` once per iteration and reports the real-time factor under `name`.
template<typename Body>
void measure(benchmark::State &state, const char *name, Body body)
{
    const Recording &audio = recording();
    double busySeconds = 0;
    QString text;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        text = body(audio);
        busySeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    const double factor = busySeconds / (double(state.iterations()) * audio.seconds);
    realTimeFactors[name] = factor;
    state.counters["rtf"] = factor;
    state.counters["audio_seconds"] = audio.seconds;
    state.SetLabel(text.left(60).toStdString());
}

void ColdQuestion(benchmark::State &state)
{
    const MacTranscriber::Recognizers cold{SpeechModelCatalog::standard(), nullptr, {}};
    measure(state, "cold", [&](const Recording &audio) {
        return CoroTest::await(MacTranscriber::transcribe(audio.file, u"en-US"_s, cold), std::chrono::minutes(5));
    });
}
BENCHMARK(ColdQuestion)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void WarmQuestion(benchmark::State &state)
{
    SpeechRecognizerPool pool;
    const MacTranscriber::Recognizers warm{SpeechModelCatalog::standard(), &pool, {}};
    const auto transcribe = [&](const Recording &audio) {
        return CoroTest::await(MacTranscriber::transcribe(audio.file, u"en-US"_s, warm), std::chrono::minutes(5));
    };
    // The first question loads the model; this one is not counted.
    (void)transcribe(recording());
    measure(state, "warm", transcribe);
}
BENCHMARK(WarmQuestion)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BareEngine(benchmark::State &state)
{
    err_set_logfp(nullptr);
    // The options the helper loads the model with.
    const QList<QByteArray> options = SpeechRecognizer::decoderOptions(englishModel());
    std::vector<char *> arguments;
    for (const QByteArray &option : options)
        arguments.push_back(const_cast<char *>(option.constData()));
    cmd_ln_t *config = cmd_ln_parse_r(nullptr, ps_args(), static_cast<int32>(arguments.size()), arguments.data(), TRUE);
    ps_decoder_t *decoder = config ? ps_init(config) : nullptr;
    if (!decoder) {
        state.SkipWithError("PocketSphinx could not load the US English model");
        return;
    }
    measure(state, "bare engine", [&](const Recording &audio) {
        ps_start_utt(decoder);
        ps_process_raw(decoder, audio.samples.data(), audio.samples.size(), FALSE, TRUE);
        ps_end_utt(decoder);
        const char *hypothesis = ps_get_hyp(decoder, nullptr);
        return QString::fromUtf8(hypothesis ? hypothesis : "");
    });
    ps_free(decoder);
    cmd_ln_free_r(config);
}
BENCHMARK(BareEngine)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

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
    const auto factor = [](const char *name) {
        const auto found = realTimeFactors.find(name);
        return found == realTimeFactors.end() ? QStringLiteral("—") : QString::number(found->second, 'f', 2);
    };
    if (!realTimeFactors.empty())
        std::printf("Real-time factor of a %.1f-second question: cold %s, warm %s, bare engine %s "
                    "(goal for warm questions: at most 0.15)\n",
                    recording().seconds, qPrintable(factor("cold")), qPrintable(factor("warm")),
                    qPrintable(factor("bare engine")));
    return 0;
}
