#include "quillora/recordingcore/GestureEvents.h"

#include <algorithm>
#include <limits>

namespace quillora::recordingcore {

namespace {
bool nonEmpty(const std::optional<std::string>& s) { return s && !s->empty(); }

void putOptional(nlohmann::json& json, const char* key, const std::optional<std::string>& value) {
    if (value)
        json[key] = *value;
}
std::optional<std::string> readOptional(const nlohmann::json& json, const char* key) {
    auto it = json.find(key);
    if (it == json.end() || it->is_null())
        return std::nullopt;
    return it->get<std::string>();
}
} // namespace

AXSnapshot::Quality AXSnapshot::quality() const {
    if (!nonEmpty(role))
        return Quality::missing;
    if (nonEmpty(label) || nonEmpty(value) || nonEmpty(url))
        return Quality::good;
    return Quality::poor;
}

const char* toString(AXSnapshot::Quality quality) {
    switch (quality) {
    case AXSnapshot::Quality::good: return "good";
    case AXSnapshot::Quality::poor: return "poor";
    case AXSnapshot::Quality::missing: return "missing";
    }
    return "missing";
}

void to_json(nlohmann::json& json, const AXSnapshot::Parent& parent) {
    json = nlohmann::json::object();
    putOptional(json, "role", parent.role);
    putOptional(json, "label", parent.label);
}

void from_json(const nlohmann::json& json, AXSnapshot::Parent& parent) {
    if (!json.is_object())
        throw nlohmann::json::type_error::create(302, "a parent is an object", &json);
    parent.role = readOptional(json, "role");
    parent.label = readOptional(json, "label");
}

void to_json(nlohmann::json& json, const AXSnapshot& s) {
    json = nlohmann::json::object();
    putOptional(json, "role", s.role);
    putOptional(json, "label", s.label);
    putOptional(json, "value", s.value);
    putOptional(json, "identifier", s.identifier);
    putOptional(json, "subrole", s.subrole);
    putOptional(json, "url", s.url);
    json["parents"] = s.parents;
}

void from_json(const nlohmann::json& json, AXSnapshot& s) {
    s.parents = json.at("parents").get<std::vector<AXSnapshot::Parent>>();
    s.role = readOptional(json, "role");
    s.label = readOptional(json, "label");
    s.value = readOptional(json, "value");
    s.identifier = readOptional(json, "identifier");
    s.subrole = readOptional(json, "subrole");
    s.url = readOptional(json, "url");
}

void to_json(nlohmann::json& json, AXSnapshot::Quality quality) { json = toString(quality); }

void from_json(const nlohmann::json& json, AXSnapshot::Quality& quality) {
    const auto& raw = json.get_ref<const std::string&>();
    for (auto q : {AXSnapshot::Quality::good, AXSnapshot::Quality::poor, AXSnapshot::Quality::missing})
        if (raw == toString(q)) {
            quality = q;
            return;
        }
    throw nlohmann::json::other_error::create(501, "unknown quality " + raw, &json);
}

void to_json(nlohmann::json& json, const AppContext& c) {
    json = nlohmann::json{{"bundle_id", c.bundleID}, {"name", c.name}};
    putOptional(json, "window_title", c.windowTitle);
}

void from_json(const nlohmann::json& json, AppContext& c) {
    c.bundleID = json.at("bundle_id").get<std::string>();
    c.name = json.at("name").get<std::string>();
    c.windowTitle = readOptional(json, "window_title");
}

void to_json(nlohmann::json& json, const GestureEvent& e) {
    json = nlohmann::json{{"timestamp", e.timestamp},
                          {"kind", e.kind == GestureEvent::Kind::cursorSettle ? "cursor_settle" : "laser_stroke_end"},
                          {"position", {e.position.x, e.position.y}},
                          {"app_context", e.appContext}};
    if (e.axSnapshot)
        json["ax_snapshot"] = *e.axSnapshot;
}

void from_json(const nlohmann::json& json, GestureEvent& e) {
    e.timestamp = json.at("timestamp").get<double>();
    const auto& kind = json.at("kind").get_ref<const std::string&>();
    if (kind == "cursor_settle")
        e.kind = GestureEvent::Kind::cursorSettle;
    else if (kind == "laser_stroke_end")
        e.kind = GestureEvent::Kind::laserStrokeEnd;
    else
        throw nlohmann::json::other_error::create(501, "unknown gesture kind " + kind, &json);
    const auto& position = json.at("position");
    if (!position.is_array() || position.size() != 2)
        throw nlohmann::json::type_error::create(302, "position is an array of two numbers", &json);
    e.position = {position[0].get<double>(), position[1].get<double>()};
    e.appContext = json.at("app_context").get<AppContext>();
    if (auto it = json.find("ax_snapshot"); it != json.end() && !it->is_null())
        e.axSnapshot = it->get<AXSnapshot>();
    else
        e.axSnapshot.reset();
}

std::vector<double> LaserKeyframeSelector::pauseCandidates(const std::vector<TranscriptionWord>& words,
                                                           double pauseThreshold) {
    std::vector<double> result;
    if (words.size() < 2)
        return result;
    for (std::size_t i = 1; i < words.size(); ++i)
        if (words[i].start - words[i - 1].end - pauseThreshold > 0.000001)
            result.push_back(words[i].start);
    return result;
}

std::vector<double> LaserKeyframeSelector::motionCandidates(const std::vector<LaserCursorSample>& samples,
                                                            double moveDistance, double moveWindow) {
    std::vector<double> result;
    if (samples.size() < 2)
        return result;
    double last = -std::numeric_limits<double>::infinity();
    const double squared = moveDistance * moveDistance;
    for (std::size_t i = 1; i < samples.size(); ++i) {
        for (std::size_t j = i; j-- > 0;) {
            if (!(samples[i].timestamp - samples[j].timestamp <= moveWindow))
                break;
            const double dx = samples[i].x - samples[j].x, dy = samples[i].y - samples[j].y;
            if (dx * dx + dy * dy > squared) {
                if (samples[i].timestamp - last >= moveWindow) {
                    result.push_back(samples[i].timestamp);
                    last = samples[i].timestamp;
                }
                break;
            }
        }
    }
    return result;
}

std::vector<double> LaserKeyframeSelector::intervalCandidates(double interval, double duration) {
    std::vector<double> result;
    if (!(interval > 0 && interval < duration))
        return result;
    // An interval too small to move the sum forward, or one that would give millions of moments,
    // stops early instead of looping or filling memory.
    constexpr std::size_t maximumMoments = 1'000'000;
    for (double t = interval; t < duration && result.size() < maximumMoments; t += interval) {
        if (!result.empty() && !(t > result.back()))
            break;
        result.push_back(t);
    }
    return result;
}

std::vector<double> LaserKeyframeSelector::thin(const std::vector<double>& sorted, double minimumSpacing,
                                                int maximumCount) {
    std::vector<double> result;
    for (double t : sorted) {
        if (!result.empty() && t - result.back() < minimumSpacing)
            continue;
        result.push_back(t);
        if (int(result.size()) >= maximumCount)
            break;
    }
    return result;
}

std::vector<double> LaserKeyframeSelector::select(const std::vector<TranscriptionWord>& words,
                                                  const std::vector<LaserCursorSample>& samples, const Options& o) {
    std::vector<double> candidates{0.0};
    for (double t : pauseCandidates(words, o.pauseThreshold))
        candidates.push_back(t);
    for (double t : motionCandidates(samples, o.moveDistance, o.moveWindow))
        candidates.push_back(t);
    for (double t : intervalCandidates(o.interval, o.duration))
        candidates.push_back(t);
    // Times that are not numbers cannot be ordered; they are left out rather than break the sort.
    std::erase_if(candidates, [](double t) { return t != t; });
    std::stable_sort(candidates.begin(), candidates.end());
    return thin(candidates, o.minimumSpacing, o.maximumCount);
}

std::optional<LaserSessionState::Action> LaserSessionState::update(bool fnHeld, bool shiftHeld, Date now) {
    isFnHeld = fnHeld;
    isShiftHeld = shiftHeld;
    if (!sessionStartedAt) {
        if (!fnHeld)
            return std::nullopt;
        sessionStartedAt = now;
        return Action{Action::Kind::sessionStarted, now, std::nullopt};
    }
    if (fnHeld)
        return std::nullopt;
    const Date start = *sessionStartedAt;
    sessionStartedAt.reset();
    return Action{Action::Kind::sessionEnded, start, now};
}

} // namespace quillora::recordingcore
