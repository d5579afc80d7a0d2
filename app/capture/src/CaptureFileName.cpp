#include "quillora/capture/CaptureFileName.h"

#include <cstdlib>
#include <memory>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

namespace quillora::capture {
namespace fs = std::filesystem;

namespace {

constexpr const char* kPattern = "yyyy-MM-dd 'at' h.mm.ss.SSS a";

// The POSIX locale name of the time category ("de_DE.UTF-8@euro" -> "de_DE@euro").
std::string userTimeLocale() {
    for (const char* var : {"LC_ALL", "LC_TIME", "LANG"}) {
        const char* v = std::getenv(var);
        if (v && *v) {
            std::string s(v);
            if (s == "C" || s == "POSIX" || s.rfind("C.", 0) == 0) return "en_US_POSIX";
            if (auto dot = s.find('.'); dot != std::string::npos) {
                auto at = s.find('@', dot);
                s = s.substr(0, dot) + (at == std::string::npos ? "" : s.substr(at));
            }
            return s;
        }
    }
    return "en_US_POSIX";
}

std::string format(std::chrono::system_clock::time_point when, const icu::Locale& locale, icu::TimeZone* zone) {
    UErrorCode status = U_ZERO_ERROR;
    icu::SimpleDateFormat formatter(icu::UnicodeString::fromUTF8(kPattern), locale, status);
    if (U_FAILURE(status)) {
        status = U_ZERO_ERROR;
        formatter = icu::SimpleDateFormat(icu::UnicodeString::fromUTF8(kPattern), icu::Locale("en_US_POSIX"), status);
    }
    formatter.adoptTimeZone(zone);
    const double millis = static_cast<double>(
        std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count());
    icu::UnicodeString text;
    formatter.format(millis, text);
    std::string out;
    text.toUTF8String(out);
    return out;
}

} // namespace

std::string captureDateText(std::chrono::system_clock::time_point when) {
    return format(when, icu::Locale::createCanonical(userTimeLocale().c_str()), icu::TimeZone::detectHostTimeZone());
}

std::string captureDateText(std::chrono::system_clock::time_point when, const std::string& locale,
                            const std::string& timeZone) {
    return format(when, icu::Locale::createCanonical(locale.c_str()),
                  icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(timeZone)));
}

std::string uniqueCaptureFileName(const fs::path& folder, const std::string& prefix, const std::string& extension,
                                  std::chrono::system_clock::time_point now) {
    const std::string date = captureDateText(now);
    std::string candidate = prefix + " " + date + "." + extension;
    std::error_code ec;
    if (!fs::exists(folder / candidate, ec)) return candidate;
    for (unsigned n = 2;; ++n) {
        candidate = prefix + " " + date + " " + std::to_string(n) + "." + extension;
        if (!fs::exists(folder / candidate, ec)) return candidate;
    }
}

} // namespace quillora::capture
