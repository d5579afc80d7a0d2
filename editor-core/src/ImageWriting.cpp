#include "quillora/editor/ImageWriting.h"

#include "quillora/editor/AnnotationRecord.h"
#include "quillora/editor/Sha256.h"
#include "quillora/platform/AtomicFile.h"
#include "quillora/platform/ImageThumbnail.h"
#include "quillora/platform/Logger.h"
#include "quillora/platform/PngCodec.h"

#include <openssl/evp.h>
#include <turbojpeg.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillora::editor {

namespace {
const char* describe(ImageWriteError::Case c) {
    return c == ImageWriteError::Case::encodingFailed ? "The image could not be prepared. Your edits are still open."
                                                      : "The original image is unavailable. Restore the file and try again.";
}

const platform::Logger& imageSaveLog() {
    static const platform::Logger log("com.quillora.mac", "ImageSave");
    return log;
}

constexpr size_t maxDecodedPixels = size_t(1) << 28;
// Twice a 4K screen.
constexpr std::int64_t largeImagePixels = std::int64_t(3840) * 2160 * 2;
} // namespace

ImageWriteError::ImageWriteError(Case c) : std::runtime_error(describe(c)), case_(c) {}

Bytes encodeImageData(const platform::RgbaImage& image, bool asJPEG) {
    if (image.empty() || image.pixels.size() < image.stride() * size_t(image.height))
        throw ImageWriteError(ImageWriteError::Case::encodingFailed);
    return encodeImageData(platform::RgbaView::of(image), asJPEG);
}

Bytes encodeImageData(const platform::RgbaView& image, bool asJPEG) {
    if (!image.data || image.width <= 0 || image.height <= 0 || image.stride < size_t(image.width) * 4)
        throw ImageWriteError(ImageWriteError::Case::encodingFailed);
    if (!asJPEG) {
        try {
            // A capture far beyond a screen (a long scrolling capture) is written the way captures
            // are: the quick deflater takes a third of the time for a file a few per cent larger,
            // which is what a save the user waits for needs.
            const bool large = std::int64_t(image.width) * image.height > largeImagePixels;
            return platform::encodePng(image, {.effort = large ? platform::PngEffort::quick : platform::PngEffort::thorough});
        } catch (const std::exception&) {
            throw ImageWriteError(ImageWriteError::Case::encodingFailed);
        }
    }
    tjhandle handle = tjInitCompress();
    if (!handle) throw ImageWriteError(ImageWriteError::Case::encodingFailed);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    int rc = tjCompress2(handle, image.data, image.width, int(image.stride), image.height, image.bgra ? TJPF_BGRA : TJPF_RGBA,
                         &out, &size, TJSAMP_420, 92, TJFLAG_ACCURATEDCT);
    Bytes bytes;
    if (rc == 0) bytes.assign(out, out + size);
    tjFree(out);
    tjDestroy(handle);
    if (rc != 0) throw ImageWriteError(ImageWriteError::Case::encodingFailed);
    return bytes;
}

void writeOwnerOnlyFileAtomically(const std::filesystem::path& path, const Bytes& bytes) {
    try {
        platform::writeFileAtomically(path, std::span(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()),
                                      {.mode = 0600, .exclusive = false});
    } catch (const platform::FileWriteError& error) {
        // Keep the errno so the user sees the right sentence for full disks and locked folders.
        throw FileSystemError(error.what(), error.code());
    }
    // The rename may have kept an older file's wider mode on some systems; make it owner-only.
    if (::chmod(path.c_str(), 0600) != 0) throw FileSystemError("chmod failed", errno);
}

void writeImageFile(const platform::RgbaImage& image, const std::filesystem::path& url, bool asJPEG) {
    Bytes bytes = encodeImageData(image, asJPEG);
    writeOwnerOnlyFileAtomically(url, bytes);
}

std::string imageSaveErrorMessage(const std::exception& error) {
    imageSaveLog().error("Image save failed: " + platform::Logger::redact(platform::Private{error.what()}));
    if (dynamic_cast<const EditableImageError*>(&error))
        return "The editable notes could not be saved. Your edits are still open.";
    if (const auto* e = dynamic_cast<const ImageWriteError*>(&error)) return describe(e->errorCase());
    int code = 0;
    if (const auto* fs = dynamic_cast<const FileSystemError*>(&error)) code = fs->code();
    else if (const auto* fw = dynamic_cast<const platform::FileWriteError*>(&error)) code = fw->code();
    else if (const auto* se = dynamic_cast<const std::system_error*>(&error)) {
        if (se->code().category() == std::generic_category() || se->code().category() == std::system_category())
            code = se->code().value();
    }
    if (code == EACCES || code == EPERM || code == EROFS)
        return "Quillora cannot write to this folder. Check its access, then try again. Your edits are still open.";
    if (code == ENOSPC || code == EDQUOT)
        return "There is not enough free space to save this image. Free up some storage, then try again. "
               "Your edits are still open.";
    return "The image could not be saved. Your edits are still open. Try saving again.";
}

std::optional<ImageInfo> readImageInfo(const Bytes& bytes) {
    // The platform's reader applies the decoders' caps to the declared size: an image it would
    // refuse to decode does not open here either.
    auto info = platform::readImageInfo(bytes.data(), bytes.size());
    if (!info) return std::nullopt;
    return ImageInfo{info->width, info->height};
}

std::optional<platform::RgbaImage> decodeImage(const Bytes& bytes) {
    if (platform::readPngInfo(bytes.data(), bytes.size())) {
        try {
            return platform::decodePng(bytes.data(), bytes.size(), maxDecodedPixels);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    auto info = readImageInfo(bytes);
    if (!info || size_t(info->width) * size_t(info->height) > maxDecodedPixels) return std::nullopt;
    tjhandle handle = tjInitDecompress();
    if (!handle) return std::nullopt;
    platform::RgbaImage image(info->width, info->height);
    // A warning means missing or corrupt data: the image is refused rather than shown half grey.
    int rc = tjDecompress2(handle, bytes.data(), static_cast<unsigned long>(bytes.size()), image.pixels.data(),
                           info->width, int(image.stride()), info->height, TJPF_RGBA,
                           TJFLAG_ACCURATEDCT | TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS);
    tjDestroy(handle);
    if (rc != 0) return std::nullopt;
    return image;
}

Sha256Digest sha256(const void* data, size_t size) {
    Sha256Digest digest{};
    unsigned int length = 0;
    if (EVP_Digest(data, size, digest.data(), &length, EVP_sha256(), nullptr) != 1 || length != 32)
        throw std::runtime_error("SHA-256 failed");
    return digest;
}

std::string sha256HexString(const Sha256Digest& digest) {
    static const char* hex = "0123456789abcdef";
    std::string s;
    s.reserve(64);
    for (auto b : digest) {
        s.push_back(hex[b >> 4]);
        s.push_back(hex[b & 15]);
    }
    return s;
}

} // namespace quillora::editor
