#include "speech/AudioDecoder.h"

#include "platform/Error.h"

#include <QFile>
#include <QFileInfo>

#include <memory>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

using namespace Qt::StringLiterals;

namespace {

struct FormatCloser
{
    void operator()(AVFormatContext *context) const { avformat_close_input(&context); }
};
struct CodecCloser
{
    void operator()(AVCodecContext *context) const { avcodec_free_context(&context); }
};
struct PacketFreer
{
    void operator()(AVPacket *packet) const { av_packet_free(&packet); }
};
struct FrameFreer
{
    void operator()(AVFrame *frame) const { av_frame_free(&frame); }
};
struct ResamplerFreer
{
    void operator()(SwrContext *context) const { swr_free(&context); }
};

using FormatContext = std::unique_ptr<AVFormatContext, FormatCloser>;
using CodecContext = std::unique_ptr<AVCodecContext, CodecCloser>;
using Packet = std::unique_ptr<AVPacket, PacketFreer>;
using Frame = std::unique_ptr<AVFrame, FrameFreer>;
using Resampler = std::unique_ptr<SwrContext, ResamplerFreer>;

const QString errorDomain = u"FFmpeg"_s;

QString ffmpegReason(int code)
{
    char buffer[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, buffer, sizeof buffer);
    return QString::fromUtf8(buffer);
}

PlatformError ffmpegError(int code, const QString &what)
{
    return PlatformError(errorDomain, code, u"%1：%2"_s.arg(what, ffmpegReason(code)));
}

// The input side of a resampler; when a stream changes format midway a new resampler is needed.
struct InputFormat
{
    AVChannelLayout layout{};
    int sampleFormat = AV_SAMPLE_FMT_NONE;
    int sampleRate = 0;

    bool matches(const AVFrame &frame) const
    {
        return frame.format == sampleFormat && frame.sample_rate == sampleRate
            && av_channel_layout_compare(&layout, &frame.ch_layout) == 0;
    }
};

// Converts decoded frames of whatever layout, format and rate into mono 16-bit samples.
class MonoConverter
{
public:
    MonoConverter(int sampleRate, std::vector<qint16> &output, QString fileName)
        : m_sampleRate(sampleRate)
        , m_output(output)
        , m_fileName(std::move(fileName))
    {
    }
    ~MonoConverter() { av_channel_layout_uninit(&m_input.layout); }
    MonoConverter(const MonoConverter &) = delete;
    MonoConverter &operator=(const MonoConverter &) = delete;

    void convert(const AVFrame &frame)
    {
        if (!m_resampler || !m_input.matches(frame)) {
            flush();
            start(frame);
        }
        run(frame.extended_data, frame.nb_samples);
    }

    // Hands out the samples the resampler still holds back for filtering.
    void flush()
    {
        if (m_resampler)
            run(nullptr, 0);
    }

private:
    void start(const AVFrame &frame)
    {
        av_channel_layout_uninit(&m_input.layout);
        int result = 0;
        if (frame.ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
            av_channel_layout_default(&m_input.layout, frame.ch_layout.nb_channels);
        else
            result = av_channel_layout_copy(&m_input.layout, &frame.ch_layout);
        if (result < 0)
            throw ffmpegError(result, u"无法转换音频文件“%1”的声道"_s.arg(m_fileName));
        m_input.sampleFormat = frame.format;
        m_input.sampleRate = frame.sample_rate;

        AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
        SwrContext *context = nullptr;
        result = swr_alloc_set_opts2(&context, &mono, AV_SAMPLE_FMT_S16, m_sampleRate, &m_input.layout,
                                     static_cast<AVSampleFormat>(frame.format), frame.sample_rate, 0, nullptr);
        m_resampler.reset(context);
        if (result >= 0)
            result = swr_init(m_resampler.get());
        if (result < 0) {
            m_resampler.reset();
            throw ffmpegError(result, u"无法转换音频文件“%1”的采样"_s.arg(m_fileName));
        }
    }

    void run(const uint8_t *const *input, int inputSamples)
    {
        for (;;) {
            const int room = swr_get_out_samples(m_resampler.get(), inputSamples);
            if (room <= 0)
                return;
            const size_t before = m_output.size();
            m_output.resize(before + static_cast<size_t>(room));
            auto *destination = reinterpret_cast<uint8_t *>(m_output.data() + before);
            const int written = swr_convert(m_resampler.get(), &destination, room, const_cast<const uint8_t **>(input),
                                            inputSamples);
            if (written < 0) {
                m_output.resize(before);
                throw ffmpegError(written, u"无法转换音频文件“%1”的采样"_s.arg(m_fileName));
            }
            m_output.resize(before + static_cast<size_t>(written));
            // Feeding input once is enough; a flush repeats until the resampler is empty.
            if (input || written == 0)
                return;
        }
    }

    int m_sampleRate;
    std::vector<qint16> &m_output;
    QString m_fileName;
    InputFormat m_input;
    Resampler m_resampler;
};

} // namespace

namespace AudioDecoder {

std::vector<qint16> decodeMono(const QString &audioFilePath, int sampleRate)
{
    Q_ASSERT(sampleRate > 0);
    // The transcriber logs nothing; what went wrong reaches the caller as the error's text.
    static std::once_flag quietened;
    std::call_once(quietened, [] { av_log_set_level(AV_LOG_QUIET); });
    const QFileInfo file(audioFilePath);
    const QString fileName = file.fileName();

    // The "file:" prefix and the protocol list keep a name like "http:x" or "concat:a|b" from
    // reaching anything but the local file.
    const QByteArray url = "file:" + QFile::encodeName(file.absoluteFilePath());
    AVDictionary *options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    AVFormatContext *openedFormat = nullptr;
    int result = avformat_open_input(&openedFormat, url.constData(), nullptr, &options);
    av_dict_free(&options);
    if (result < 0)
        throw ffmpegError(result, u"无法打开音频文件“%1”"_s.arg(fileName));
    const FormatContext format(openedFormat);

    result = avformat_find_stream_info(format.get(), nullptr);
    if (result < 0)
        throw ffmpegError(result, u"无法读取音频文件“%1”"_s.arg(fileName));

    const AVCodec *codec = nullptr;
    const int streamIndex = av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (streamIndex == AVERROR_STREAM_NOT_FOUND)
        throw ffmpegError(streamIndex, u"文件“%1”里没有音频"_s.arg(fileName));
    if (streamIndex < 0 || !codec)
        throw ffmpegError(streamIndex < 0 ? streamIndex : AVERROR_DECODER_NOT_FOUND,
                          u"无法解码音频文件“%1”"_s.arg(fileName));
    for (unsigned index = 0; index < format->nb_streams; ++index) {
        if (static_cast<int>(index) != streamIndex)
            format->streams[index]->discard = AVDISCARD_ALL;
    }
    const AVStream *stream = format->streams[streamIndex];

    const CodecContext decoder(avcodec_alloc_context3(codec));
    if (!decoder)
        throw ffmpegError(AVERROR(ENOMEM), u"无法解码音频文件“%1”"_s.arg(fileName));
    result = avcodec_parameters_to_context(decoder.get(), stream->codecpar);
    if (result >= 0) {
        decoder->pkt_timebase = stream->time_base;
        result = avcodec_open2(decoder.get(), codec, nullptr);
    }
    if (result < 0)
        throw ffmpegError(result, u"无法解码音频文件“%1”"_s.arg(fileName));

    std::vector<qint16> samples;
    MonoConverter converter(sampleRate, samples, fileName);
    const Packet packet(av_packet_alloc());
    const Frame frame(av_frame_alloc());
    if (!packet || !frame)
        throw ffmpegError(AVERROR(ENOMEM), u"无法解码音频文件“%1”"_s.arg(fileName));

    // A damaged packet here and there is skipped, as players do; a file in which nothing decodes fails.
    int decodedFrames = 0;
    int lastDecodeError = 0;
    const auto receiveFrames = [&] {
        for (;;) {
            const int received = avcodec_receive_frame(decoder.get(), frame.get());
            if (received == AVERROR(EAGAIN) || received == AVERROR_EOF)
                return;
            if (received < 0) {
                lastDecodeError = received;
                return;
            }
            ++decodedFrames;
            converter.convert(*frame);
            av_frame_unref(frame.get());
        }
    };
    const auto sendPacket = [&](const AVPacket *input) {
        int sent = avcodec_send_packet(decoder.get(), input);
        if (sent == AVERROR(EAGAIN)) {
            receiveFrames();
            sent = avcodec_send_packet(decoder.get(), input);
        }
        if (sent < 0 && sent != AVERROR_EOF)
            lastDecodeError = sent;
        receiveFrames();
    };

    while ((result = av_read_frame(format.get(), packet.get())) >= 0) {
        if (packet->stream_index == streamIndex)
            sendPacket(packet.get());
        av_packet_unref(packet.get());
    }
    if (result != AVERROR_EOF)
        throw ffmpegError(result, u"无法读取音频文件“%1”"_s.arg(fileName));
    sendPacket(nullptr);
    converter.flush();

    if (decodedFrames == 0 && lastDecodeError < 0)
        throw ffmpegError(lastDecodeError, u"无法解码音频文件“%1”"_s.arg(fileName));
    return samples;
}

} // namespace AudioDecoder
