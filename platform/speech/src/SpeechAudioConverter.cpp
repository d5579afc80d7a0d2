/*
 * Resamples and downmixes float audio with libswresample, adding the result to the end of the
 * caller's vector. A single resampler context is set up by the first conversion and passed from
 * call to call, holding back a few samples so that consecutive buffers join smoothly. Flushing
 * therefore belongs after the last buffer, to collect that remainder.
 */
#include "quillora/speech/SpeechRecognition.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <cmath>

namespace quillora::speech {

struct SpeechAudioConverter::State {
    SwrContext* swr = nullptr;
    int rate = 0;
    int channels = 0;
    ~State() { swr_free(&swr); }

    bool configure(int sampleRate, int channelCount) {
        if (swr && rate == sampleRate && channels == channelCount) return true;
        // A change of format discards whatever the old context still held, so flush first if that
        // tail matters. Freeing also nulls the pointer, so after a failed setup the next call
        // starts afresh.
        swr_free(&swr);
        AVChannelLayout in{}, out{};
        av_channel_layout_default(&in, channelCount);
        av_channel_layout_default(&out, 1);
        if (swr_alloc_set_opts2(&swr, &out, AV_SAMPLE_FMT_S16, kSpeechSampleRate, &in, AV_SAMPLE_FMT_FLT, sampleRate,
                                0, nullptr) < 0 ||
            swr_init(swr) < 0) {
            swr_free(&swr);
            av_channel_layout_uninit(&in);
            return false;
        }
        av_channel_layout_uninit(&in);
        rate = sampleRate;
        channels = channelCount;
        return true;
    }
};

SpeechAudioConverter::SpeechAudioConverter() : state_(std::make_unique<State>()) {}
SpeechAudioConverter::~SpeechAudioConverter() = default;

bool SpeechAudioConverter::convert(std::span<const float> interleaved, int sampleRate, int channels,
                                   std::vector<std::int16_t>& out) {
    if (sampleRate <= 0 || channels <= 0 || channels > 64) return false;
    if (!state_->configure(sampleRate, channels)) return false;
    // Integer division drops an incomplete last frame: 7 floats in 2 channels give 3 frames.
    const int frames = static_cast<int>(interleaved.size() / static_cast<std::size_t>(channels));
    if (frames == 0) return true;
    // An upper bound that includes samples held from earlier calls; the vector grows to it and is
    // then cut to what was made.
    const int capacity = swr_get_out_samples(state_->swr, frames);
    if (capacity < 0) return false;
    const std::size_t before = out.size();
    out.resize(before + static_cast<std::size_t>(capacity));
    auto* dst = reinterpret_cast<std::uint8_t*>(out.data() + before);
    const auto* src = reinterpret_cast<const std::uint8_t*>(interleaved.data());
    const int made = swr_convert(state_->swr, &dst, capacity, &src, frames);
    // On an error the count is negative, and clamping it to zero restores the vector's earlier
    // length.
    out.resize(before + static_cast<std::size_t>(std::max(made, 0)));
    return made >= 0;
}

void SpeechAudioConverter::flush(std::vector<std::int16_t>& out) {
    if (!state_->swr) return;
    const int capacity = swr_get_out_samples(state_->swr, 0);
    if (capacity <= 0) return;
    const std::size_t before = out.size();
    out.resize(before + static_cast<std::size_t>(capacity));
    auto* dst = reinterpret_cast<std::uint8_t*>(out.data() + before);
    // Null input with a zero count tells the resampler to drain what it holds.
    const int made = swr_convert(state_->swr, &dst, capacity, nullptr, 0);
    out.resize(before + static_cast<std::size_t>(std::max(made, 0)));
}

} // namespace quillora::speech
