#pragma once
// Very long captures go to the clipboard as a reduced PNG that other programs can paste:
// at most 8000 pixels on the long side and 32 million pixels, shrunk further while over 3.75 MB.
#include <QByteArray>
#include <QImage>
#include <optional>

namespace quillora::library {

struct PasteableImage {
    struct Result {
        QByteArray png;
        int width = 0;
        int height = 0;
    };
    // None unless the image is long (long side over 8000, or at least 4000 and 4 times the short side).
    static std::optional<Result> make(const QImage& image);
    static bool isLong(int width, int height);
};

} // namespace quillora::library
