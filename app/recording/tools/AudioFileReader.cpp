#include "AudioFileReader.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <memory>

namespace quillora::recording::tools {

namespace {
struct FormatCloser {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecFreer {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFreer {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFreer {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwrFreer {
    void operator()(SwrContext* s) const { swr_free(&s); }
};
} // namespace

bool readAudioFile(const std::string& path, int track, const std::function<void(AudioFileChunk&)>& chunk,
                   std::string& error) {
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) {
        error = "the file could not be opened";
        return false;
    }
    std::unique_ptr<AVFormatContext, FormatCloser> format(raw);
    if (avformat_find_stream_info(format.get(), nullptr) < 0) {
        error = "the file could not be read";
        return false;
    }
    std::vector<int> audio;
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        if (format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) audio.push_back(static_cast<int>(i));
    }
    if (audio.empty()) {
        error = "the file has no audio";
        return false;
    }
    if (track >= static_cast<int>(audio.size())) {
        error = "the file has no audio track " + std::to_string(track);
        return false;
    }
    const int index = track < 0 ? audio.back() : audio[static_cast<std::size_t>(track)];
    AVStream* stream = format->streams[index];
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!codec) {
        error = "the audio cannot be decoded";
        return false;
    }
    std::unique_ptr<AVCodecContext, CodecFreer> decoder(avcodec_alloc_context3(codec));
    if (!decoder || avcodec_parameters_to_context(decoder.get(), stream->codecpar) < 0 ||
        avcodec_open2(decoder.get(), codec, nullptr) < 0) {
        error = "the audio cannot be decoded";
        return false;
    }
    const int channels = std::max(1, std::min(2, decoder->ch_layout.nb_channels));
    AVChannelLayout outLayout{};
    av_channel_layout_default(&outLayout, channels);
    SwrContext* swrRaw = nullptr;
    if (swr_alloc_set_opts2(&swrRaw, &outLayout, AV_SAMPLE_FMT_FLT, 48000, &decoder->ch_layout, decoder->sample_fmt,
                            decoder->sample_rate, 0, nullptr) < 0 ||
        swr_init(swrRaw) < 0) {
        swr_free(&swrRaw);
        error = "the audio cannot be converted";
        return false;
    }
    std::unique_ptr<SwrContext, SwrFreer> swr(swrRaw);
    std::unique_ptr<AVFrame, FrameFreer> frame(av_frame_alloc());
    std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
    auto convert = [&](const AVFrame* in) {
        const int capacity = swr_get_out_samples(swr.get(), in ? in->nb_samples : 0);
        if (capacity <= 0) return;
        AudioFileChunk out;
        out.channels = channels;
        out.samples.resize(static_cast<std::size_t>(capacity) * static_cast<std::size_t>(channels));
        auto* dst = reinterpret_cast<std::uint8_t*>(out.samples.data());
        const int made = swr_convert(swr.get(), &dst, capacity, in ? const_cast<const std::uint8_t**>(in->extended_data) : nullptr,
                                     in ? in->nb_samples : 0);
        if (made <= 0) return;
        out.samples.resize(static_cast<std::size_t>(made) * static_cast<std::size_t>(channels));
        chunk(out);
    };
    auto drain = [&] {
        while (avcodec_receive_frame(decoder.get(), frame.get()) == 0) {
            convert(frame.get());
            av_frame_unref(frame.get());
        }
    };
    while (av_read_frame(format.get(), packet.get()) >= 0) {
        if (packet->stream_index == index && avcodec_send_packet(decoder.get(), packet.get()) == 0) drain();
        av_packet_unref(packet.get());
    }
    avcodec_send_packet(decoder.get(), nullptr);
    drain();
    convert(nullptr);
    return true;
}

} // namespace quillora::recording::tools
