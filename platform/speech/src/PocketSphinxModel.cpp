#include "quillora/speech/SpeechRecognition.h"

#include <pocketsphinx.h>

#include <algorithm>
#include <fstream>
#include <system_error>

namespace quillora::speech {

std::optional<std::string> spokenWord(std::string_view word) {
    if (word.empty()) return std::nullopt;
    if (word.front() == '<' || word.front() == '[') return std::nullopt;
    if (word.size() >= 2 && word.substr(0, 2) == "++") return std::nullopt;
    std::string text(word);
    if (!text.empty() && text.back() == ')') {
        auto open = text.rfind('(');
        if (open != std::string::npos && open > 0 &&
            std::all_of(text.begin() + static_cast<long>(open) + 1, text.end() - 1,
                        [](char c) { return c >= '0' && c <= '9'; }) &&
            open + 2 < text.size()) {
            text.resize(open);
        }
    }
    if (text.empty()) return std::nullopt;
    return text;
}

namespace {

struct Decoder {
    ps_decoder_t* ps = nullptr;
    explicit Decoder(ps_decoder_t* p) : ps(p) {}
    ~Decoder() {
        if (ps) ps_free(ps);
    }
};

// The files of a model folder: the acoustic model (a sub-folder holding "mdef"), the language
// model ("*.lm.bin", the phone model excepted) and the dictionary ("*.dict").
struct ModelFiles {
    std::filesystem::path hmm, lm, dict;
};

std::optional<ModelFiles> findModelFiles(const std::filesystem::path& dir) {
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) return std::nullopt;
    ModelFiles files;
    std::vector<std::filesystem::path> entries;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) entries.push_back(entry.path());
    std::sort(entries.begin(), entries.end());
    for (const auto& path : entries) {
        const std::string name = path.filename().string();
        if (files.hmm.empty() && std::filesystem::is_directory(path, ec) && std::filesystem::exists(path / "mdef", ec)) {
            files.hmm = path;
        } else if (files.lm.empty() && name.size() > 7 && name.ends_with(".lm.bin") &&
                   name.find("phone") == std::string::npos) {
            files.lm = path;
        } else if (files.dict.empty() && name.ends_with(".dict")) {
            files.dict = path;
        }
    }
    if (files.hmm.empty() || files.lm.empty() || files.dict.empty()) return std::nullopt;
    return files;
}

// The first bytes of a file (fewer when it is shorter); none when it cannot be read.
std::optional<std::string> head(const std::filesystem::path& file, std::size_t count) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes(count, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(count));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

// Why a model folder's files would not load, or nothing when they look whole.
std::optional<std::string> modelFilesFault(const ModelFiles& files) {
    std::error_code ec;
    auto startsWith = [](const std::optional<std::string>& bytes, std::string_view prefix, std::size_t at = 0) {
        return bytes && bytes->size() >= at + prefix.size() && std::string_view(*bytes).substr(at, prefix.size()) == prefix;
    };
    // The acoustic model's tables: the parameter files carry the "s3" header, the model
    // definition is text ("0.3") or binary ("BMDF"), and the mixture weights come plain or packed.
    for (const char* name : {"means", "variances", "transition_matrices"}) {
        if (!startsWith(head(files.hmm / name, 3), "s3\n")) return std::string("the acoustic model's ") + name + " is missing or damaged";
    }
    const auto mdef = head(files.hmm / "mdef", 4);
    if (!startsWith(mdef, "BMDF") && !startsWith(mdef, "0.3")) return std::string("the acoustic model's mdef is missing or damaged");
    const bool weights = startsWith(head(files.hmm / "mixture_weights", 3), "s3\n") ||
                         startsWith(head(files.hmm / "sendump", 40), "BEGIN FILE FORMAT", 4);
    if (!weights) return std::string("the acoustic model's mixture weights are missing or damaged");
    // The language model in the recogniser's binary forms: the trie, or the older dump whose title
    // follows its length.
    const auto lm = head(files.lm, 32);
    if (!startsWith(lm, "Trie Language Model") && !startsWith(lm, "Darpa Trigram LM", 4))
        return std::string("the language model is damaged");
    const auto size = std::filesystem::file_size(files.dict, ec);
    if (ec || size == 0) return std::string("the dictionary is empty");
    return std::nullopt;
}

std::string localeOf(const std::filesystem::path& directory) {
    // Debian ships US English only; a model folder named after another locale reports that one.
    const std::string name = directory.filename().string();
    return name == "en-us" || name.empty() ? "en-US" : name;
}

} // namespace

struct SpeechModel::Impl {
    cmd_ln_t* config = nullptr;
    std::mutex lock;
    std::unique_ptr<Decoder> spare;  // the decoder loaded ahead, while no stream holds it

    ~Impl() {
        spare.reset();
        if (config) cmd_ln_free_r(config);
    }

    std::unique_ptr<Decoder> takeDecoder() {
        {
            std::lock_guard guard(lock);
            if (spare) return std::move(spare);
        }
        ps_decoder_t* ps = ps_init(config);
        if (!ps) return nullptr;
        return std::make_unique<Decoder>(ps);
    }

    void giveBack(std::unique_ptr<Decoder> decoder) {
        std::lock_guard guard(lock);
        if (!spare) spare = std::move(decoder);
    }
};

namespace {

class PocketSphinxStream final : public SpeechStream {
public:
    PocketSphinxStream(std::shared_ptr<SpeechModel::Impl> model, std::unique_ptr<Decoder> decoder)
        : model_(std::move(model)), decoder_(std::move(decoder)) {
        // Frames of a stream count from its first sample; utterances inside it keep counting.
        ps_start_stream(decoder_->ps);
        ps_start_utt(decoder_->ps);
    }

    ~PocketSphinxStream() override {
        if (!finished_) ps_end_utt(decoder_->ps);
        model_->giveBack(std::move(decoder_));
    }

    StreamProgress feed(std::span<const std::int16_t> samples) override {
        StreamProgress progress;
        if (finished_ || samples.empty()) return progress;
        // Whole chunks of 0.1 s from the stream's first sample, whatever the sizes of the buffers
        // fed: the speech/silence decision is taken at the same samples however the audio was
        // split, so a file read in large blocks and a microphone's small buffers give the same words.
        std::size_t at = 0;
        if (!carry_.empty()) {
            const std::size_t take = std::min(kChunk - carry_.size(), samples.size());
            carry_.insert(carry_.end(), samples.begin(), samples.begin() + static_cast<long>(take));
            at = take;
            if (carry_.size() < kChunk) return progress;
            processChunk(carry_, progress);
            carry_.clear();
        }
        for (; samples.size() - at >= kChunk; at += kChunk) processChunk(samples.subspan(at, kChunk), progress);
        carry_.assign(samples.begin() + static_cast<long>(at), samples.end());
        // The volatile text costs a search back through the utterance: asked for once per second
        // of audio, not for every buffer.
        samplesSinceHyp_ += samples.size();
        if (uttHasSpeech_ && samplesSinceHyp_ >= static_cast<std::size_t>(kSpeechSampleRate)) {
            samplesSinceHyp_ = 0;
            const char* hyp = ps_get_hyp(decoder_->ps, nullptr);
            std::string text = hyp ? hyp : "";
            if (text != lastPartial_) {
                lastPartial_ = text;
                progress.partialText = text;
            }
        }
        return progress;
    }

    StreamProgress finish() override {
        StreamProgress progress;
        if (finished_) return progress;
        finished_ = true;
        if (!carry_.empty()) ps_process_raw(decoder_->ps, carry_.data(), carry_.size(), FALSE, FALSE);
        carry_.clear();
        endUtterance(progress);
        return progress;
    }

private:
    static constexpr std::size_t kChunk = 1600;

    // An utterance ends at a pause. Speech (or a noise the recogniser takes for speech) that goes
    // on without one is ended after this long: the search's memory and the cost of the volatile
    // text grow with the utterance, and its words would otherwise wait for the pause.
    static constexpr std::size_t kLongestUtterance = 50 * static_cast<std::size_t>(kSpeechSampleRate);

    void processChunk(std::span<const std::int16_t> chunk, StreamProgress& progress) {
        ps_process_raw(decoder_->ps, chunk.data(), chunk.size(), FALSE, FALSE);
        const bool inSpeech = ps_get_in_speech(decoder_->ps) != 0;
        if (inSpeech && !uttHasSpeech_) {
            uttHasSpeech_ = true;
            uttSamples_ = 0;
        }
        uttSamples_ += chunk.size();
        if (uttHasSpeech_ && (!inSpeech || uttSamples_ >= kLongestUtterance)) {
            endUtterance(progress);
            ps_start_utt(decoder_->ps);
        }
    }

    void endUtterance(StreamProgress& progress) {
        ps_end_utt(decoder_->ps);
        uttHasSpeech_ = false;
        uttSamples_ = 0;
        // The volatile text shown for this utterance is gone: its words are final now.
        if (!lastPartial_.empty()) progress.partialText = std::string();
        lastPartial_.clear();
        const int framesPerSecond = cmd_ln_int32_r(model_->config, "-frate");
        const double frame = 1.0 / (framesPerSecond > 0 ? framesPerSecond : 100);
        int32 score = 0;
        for (ps_seg_t* seg = ps_seg_iter(decoder_->ps); seg; seg = ps_seg_next(seg)) {
            (void)score;
            const char* raw = ps_seg_word(seg);
            auto word = spokenWord(raw ? raw : "");
            if (!word) continue;
            int sf = 0, ef = 0;
            ps_seg_frames(seg, &sf, &ef);
            // This decoder's frames count from the start of the stream, not of the utterance.
            progress.finalWords.push_back({*word, sf * frame, (ef + 1) * frame});
        }
    }

    std::shared_ptr<SpeechModel::Impl> model_;
    std::unique_ptr<Decoder> decoder_;
    bool uttHasSpeech_ = false;
    std::size_t uttSamples_ = 0;  // fed since the utterance in progress began to hear speech
    bool finished_ = false;
    std::size_t samplesSinceHyp_ = 0;
    std::string lastPartial_;
    std::vector<std::int16_t> carry_;  // the samples of a chunk not yet whole
};

} // namespace

std::filesystem::path SpeechModel::defaultDirectory() {
    return "/usr/share/pocketsphinx/model/en-us";
}

SpeechModel::~SpeechModel() = default;

std::shared_ptr<SpeechModel> SpeechModel::load(const std::filesystem::path& directory, std::string* error) {
    auto fail = [&](std::string message) -> std::shared_ptr<SpeechModel> {
        if (error) *error = std::move(message);
        return nullptr;
    };
    auto files = findModelFiles(directory);
    if (!files) return fail("no speech model in the folder");
    const std::string hmm = files->hmm.string(), lm = files->lm.string(), dict = files->dict.string();
    // Narration runs beside a screen recording, so the search is kept narrow: at most 2000 active
    // states and 10 word exits a frame. On narrated test speech this nearly halves the decoder's
    // CPU time at about the same word error rate.
    cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(), "-dict",
                                   dict.c_str(), "-logfn", "/dev/null", "-maxhmmpf", "2000", "-maxwpf", "10",
                                   nullptr);
    if (!config) return fail("the speech model's settings were refused");
    auto impl = std::make_shared<Impl>();
    impl->config = config;
    ps_decoder_t* ps = ps_init(config);
    if (!ps) return fail("the speech model could not be loaded");
    impl->spare = std::make_unique<Decoder>(ps);
    std::shared_ptr<SpeechModel> model(new SpeechModel());
    model->directory_ = directory;
    model->locale_ = localeOf(directory);
    model->impl_ = std::move(impl);
    return model;
}

std::optional<std::string> SpeechModel::check(const std::filesystem::path& directory, std::string* error) {
    const auto files = findModelFiles(directory);
    std::optional<std::string> fault = files ? modelFilesFault(*files) : std::string("no speech model in the folder");
    if (fault) {
        if (error) *error = std::move(*fault);
        return std::nullopt;
    }
    return localeOf(directory);
}

std::unique_ptr<SpeechStream> SpeechModel::openStream() {
    auto decoder = impl_->takeDecoder();
    if (!decoder) return nullptr;
    return std::make_unique<PocketSphinxStream>(impl_, std::move(decoder));
}

} // namespace quillora::speech
