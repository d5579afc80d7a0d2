#pragma once
// Names of new capture files: prefix, space, the local date and time in the pattern
// "yyyy-MM-dd 'at' h.mm.ss.SSS a" (user's locale and time zone), then " 2", " 3", ... on a clash.
#include <chrono>
#include <filesystem>
#include <string>

namespace quillora::capture {

// The date text of `when` in the user's locale (LC_ALL, LC_TIME, LANG) and time zone.
std::string captureDateText(std::chrono::system_clock::time_point when);
// The same in an explicit ICU locale ("en_US", "de_DE", "ja_JP") and time zone ("UTC", "Europe/Berlin").
std::string captureDateText(std::chrono::system_clock::time_point when, const std::string& locale,
                            const std::string& timeZone);

// A file name that does not exist yet in `folder`. The name is only chosen here; callers that
// write the file reserve it atomically and ask again when another writer took it first.
std::string uniqueCaptureFileName(const std::filesystem::path& folder, const std::string& prefix,
                                  const std::string& extension,
                                  std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

} // namespace quillora::capture
