#include "quillora/media/MovieHeaderPlacement.h"

#include "quillora/media/MovieWriter.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <linux/falloc.h>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <vector>

namespace quillora::media {

namespace {

[[noreturn]] void fail(const std::string& what, std::error_code code = {}) {
    throw MediaError("cannot put the movie header first: " + what, code);
}

// The system's error travels with the text: a full disk or a refused write is told as such.
[[noreturn]] void failErrno(const std::string& what) {
    const int error = errno;
    fail(what + ": " + std::strerror(error), std::error_code(error, std::generic_category()));
}

std::uint32_t be32(const unsigned char* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

std::uint64_t be64(const unsigned char* p) { return (std::uint64_t(be32(p)) << 32) | be32(p + 4); }

void put32(std::string& out, std::uint32_t v) {
    const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    out.append(b, 4);
}

void put64(std::string& out, std::uint64_t v) {
    put32(out, std::uint32_t(v >> 32));
    put32(out, std::uint32_t(v));
}

struct Box {
    std::string type;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

class File {
public:
    File(const std::filesystem::path& path, int flags, mode_t mode = 0) : fd_(::open(path.c_str(), flags | O_CLOEXEC, mode)) {
        if (fd_ < 0) failErrno("cannot open " + path.filename().string());
    }
    ~File() {
        if (fd_ >= 0) ::close(fd_);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    int fd() const { return fd_; }

    void readAt(void* into, std::size_t size, std::uint64_t offset) const {
        auto* p = static_cast<char*>(into);
        while (size > 0) {
            const ssize_t n = ::pread(fd_, p, size, static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) failErrno("read failed");
            if (n == 0) fail("the file ends early");
            p += n, size -= static_cast<std::size_t>(n), offset += static_cast<std::uint64_t>(n);
        }
    }
    void writeAt(std::string_view bytes, std::uint64_t offset) const {
        const char* p = bytes.data();
        std::size_t size = bytes.size();
        while (size > 0) {
            const ssize_t n = ::pwrite(fd_, p, size, static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) failErrno("write failed");
            p += n, size -= static_cast<std::size_t>(n), offset += static_cast<std::uint64_t>(n);
        }
    }

private:
    int fd_;
};

// The top-level boxes, each checked to lie inside the file.
std::vector<Box> topLevelBoxes(const File& file, std::uint64_t fileSize) {
    std::vector<Box> boxes;
    std::uint64_t at = 0;
    while (at < fileSize) {
        if (fileSize - at < 8) fail("a box header is cut off");
        unsigned char header[16];
        file.readAt(header, 8, at);
        Box box{std::string(reinterpret_cast<char*>(header + 4), 4), at, be32(header)};
        if (box.size == 1) {
            if (fileSize - at < 16) fail("a box header is cut off");
            file.readAt(header + 8, 8, at + 8);
            box.size = be64(header + 8);
            if (box.size < 16) fail("a box has a bad size");
        } else if (box.size == 0) {
            box.size = fileSize - at; // to the end of the file
        } else if (box.size < 8) {
            fail("a box has a bad size");
        }
        if (box.size > fileSize - at) fail("a box runs past the end of the file");
        boxes.push_back(box);
        at += box.size;
    }
    return boxes;
}

bool isContainer(std::string_view type) {
    return type == "moov" || type == "trak" || type == "mdia" || type == "minf" || type == "stbl";
}

// Rebuilds a box of the movie header with every chunk offset moved by `delta`. With `wide`, 32-bit
// offset tables become 64-bit ones; without it, an offset that no longer fits in 32 bits sets
// `overflow` (the caller then rebuilds wide).
struct OffsetShifter {
    std::int64_t delta = 0;
    bool wide = false;
    bool overflow = false;

    std::string box(std::string_view bytes) {
        if (bytes.size() < 8) fail("a header box is cut off");
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
        std::uint64_t size = be32(p);
        std::size_t headerSize = 8;
        if (size == 1) {
            if (bytes.size() < 16) fail("a header box is cut off");
            size = be64(p + 8);
            headerSize = 16;
        }
        if (size != bytes.size()) fail("a header box has a bad size");
        std::string type(bytes.substr(4, 4));
        const std::string_view payload = bytes.substr(headerSize);
        std::string body;
        if (isContainer(type)) {
            std::size_t at = 0;
            while (at < payload.size()) {
                if (payload.size() - at < 8) fail("a header box is cut off");
                const auto* c = reinterpret_cast<const unsigned char*>(payload.data() + at);
                std::uint64_t childSize = be32(c);
                if (childSize == 1) {
                    if (payload.size() - at < 16) fail("a header box is cut off");
                    childSize = be64(c + 8);
                }
                if (childSize < 8 || childSize > payload.size() - at) fail("a header box has a bad size");
                body += box(payload.substr(at, childSize));
                at += childSize;
            }
        } else if (type == "stco" || type == "co64") {
            const bool from64 = type == "co64";
            if (payload.size() < 8) fail("a chunk table is cut off");
            const auto* q = reinterpret_cast<const unsigned char*>(payload.data());
            const std::uint32_t count = be32(q + 4);
            const std::size_t entry = from64 ? 8 : 4;
            if ((payload.size() - 8) / entry < count) fail("a chunk table is cut off");
            const bool to64 = from64 || wide;
            if (to64) type = "co64";
            body.append(payload.substr(0, 8));
            for (std::uint32_t i = 0; i < count; ++i) {
                const std::uint64_t old = from64 ? be64(q + 8 + i * entry) : be32(q + 8 + i * entry);
                const std::int64_t moved = static_cast<std::int64_t>(old) + delta;
                if (moved < 0) fail("a chunk would start before the file");
                if (to64) put64(body, static_cast<std::uint64_t>(moved));
                else {
                    if (static_cast<std::uint64_t>(moved) > std::numeric_limits<std::uint32_t>::max()) overflow = true;
                    put32(body, static_cast<std::uint32_t>(moved));
                }
            }
        } else {
            body.assign(payload);
        }
        if (body.size() + 8 > std::numeric_limits<std::uint32_t>::max()) fail("the header is too large");
        std::string out;
        out.reserve(body.size() + 8);
        put32(out, static_cast<std::uint32_t>(body.size() + 8));
        out += type;
        out += body;
        return out;
    }
};

std::string freeBox(std::uint64_t size) {
    std::string out;
    put32(out, static_cast<std::uint32_t>(size));
    out += "free";
    out.resize(size, '\0');
    return out;
}

// Copies `length` bytes from `from` at `offset` to the end of `to` (in the kernel where it can).
void copyRange(const File& from, std::uint64_t offset, std::uint64_t length, const File& to, std::uint64_t toOffset) {
    loff_t in = static_cast<loff_t>(offset), out = static_cast<loff_t>(toOffset);
    bool kernel = true;
    std::vector<char> buffer;
    while (length > 0) {
        const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(length, 8u << 20));
        if (kernel) {
            const ssize_t n = ::copy_file_range(from.fd(), &in, to.fd(), &out, chunk, 0);
            if (n > 0) {
                length -= static_cast<std::uint64_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n == 0) fail("the file ends early");
            if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) failErrno("copy failed");
            kernel = false; // not across these file systems: copy through memory
            buffer.resize(1u << 20);
        }
        const std::size_t n = std::min<std::size_t>(chunk, buffer.size());
        from.readAt(buffer.data(), n, static_cast<std::uint64_t>(in));
        to.writeAt(std::string_view(buffer.data(), n), static_cast<std::uint64_t>(out));
        in += static_cast<loff_t>(n), out += static_cast<loff_t>(n), length -= n;
    }
}

} // namespace

HeaderPlacementResult placeMovieHeaderFirst(const std::filesystem::path& path) {
    File file(path, O_RDWR);
    struct stat info{};
    if (::fstat(file.fd(), &info) != 0) failErrno("cannot read the file's size");
    const auto fileSize = static_cast<std::uint64_t>(info.st_size);
    const auto boxes = topLevelBoxes(file, fileSize);
    std::optional<Box> ftyp, mdat, moov;
    for (const auto& b : boxes) {
        if (b.type == "ftyp" && !ftyp && !mdat) ftyp = b;
        else if (b.type == "mdat" && !mdat) mdat = b;
        else if (b.type == "moov" && !moov) moov = b;
        else if (b.type == "mdat" || b.type == "moov" || b.type == "ftyp") fail("unexpected second " + b.type);
        else if (mdat) fail("unexpected " + b.type + " after the media data");
    }
    if (!ftyp || !mdat || !moov) fail("the file lacks ftyp, mdat or moov");
    if (moov->offset < mdat->offset) return {HeaderPlacement::inPlace, moov->size, mdat->offset}; // already first
    if (moov->offset + moov->size != fileSize) fail("the header is not the last box");
    if (moov->size > (64u << 20) || ftyp->size > 4096) fail("the header is implausibly large");

    std::string ftypBytes(ftyp->size, '\0'), moovBytes(moov->size, '\0');
    file.readAt(ftypBytes.data(), ftypBytes.size(), ftyp->offset);
    file.readAt(moovBytes.data(), moovBytes.size(), moov->offset);

    // In place: ftyp, the header and "free" filling the space up to the media data, whose offsets
    // stay as they are. Until the old header is cut off, the file holds both (the first one counts).
    const std::uint64_t head = mdat->offset;
    const std::uint64_t used = ftyp->size + moov->size;
    if (used == head || used + 8 <= head) {
        std::string bytes = ftypBytes + moovBytes;
        if (used < head) bytes += freeBox(head - used);
        file.writeAt(bytes, 0);
        if (::ftruncate(file.fd(), static_cast<off_t>(moov->offset)) != 0) failErrno("cannot cut off the old header");
        return {HeaderPlacement::inPlace, moov->size, head};
    }

    // Too little room. The header grows by the chunk tables that must become 64-bit; its size
    // does not depend on the shift otherwise.
    auto buildHeader = [&](std::int64_t delta) {
        for (bool wide : {false, true}) {
            OffsetShifter shifter;
            shifter.wide = wide;
            shifter.delta = delta;
            std::string header = shifter.box(moovBytes);
            if (!shifter.overflow) return header;
        }
        fail("unreachable");
    };

    // Where the file system can insert whole blocks at the head, the media data moves by moving
    // block references, not bytes: ftyp, the header (chunks moved by the inserted length) and
    // "free" up to the media data go into the inserted blocks and the old head.
    struct statfs fsInfo{};
    const std::uint64_t block = ::fstatfs(file.fd(), &fsInfo) == 0 && fsInfo.f_bsize > 0 ? fsInfo.f_bsize : 4096;
    std::uint64_t inserted = 0;
    std::string header;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const std::uint64_t need = ftyp->size + (header.empty() ? moov->size : header.size()) + 8;
        const std::uint64_t length = need > head ? (need - head + block - 1) / block * block : block;
        if (length == inserted && !header.empty()) break;
        inserted = length;
        header = buildHeader(static_cast<std::int64_t>(inserted));
    }
    if (ftyp->size + header.size() + 8 <= head + inserted &&
        ::fallocate(file.fd(), FALLOC_FL_INSERT_RANGE, 0, static_cast<off_t>(inserted)) == 0) {
        try {
            // The inserted range is a hole: its blocks are reserved before the write, so a full
            // disk fails here and the insertion is taken back whole.
            if (::fallocate(file.fd(), 0, 0, static_cast<off_t>(inserted)) != 0) failErrno("cannot fill the inserted room");
            file.writeAt(ftypBytes + header + freeBox(head + inserted - ftyp->size - header.size()), 0);
        } catch (...) {
            (void)::fallocate(file.fd(), FALLOC_FL_COLLAPSE_RANGE, 0, static_cast<off_t>(inserted));
            throw;
        }
        if (::ftruncate(file.fd(), static_cast<off_t>(moov->offset + inserted)) != 0)
            failErrno("cannot cut off the old header");
        return {HeaderPlacement::inserted, header.size(), head};
    }

    // Otherwise ftyp, the header with every chunk moved, then the media data, into a new file that
    // replaces the old one once it is complete.
    // The shift is the header's own size less the old head; widened tables grow the header, so
    // build until the size the shift assumed is the size built.
    header = buildHeader(0);
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::string built = buildHeader(static_cast<std::int64_t>(ftyp->size + header.size()) -
                                        static_cast<std::int64_t>(mdat->offset));
        const bool stable = built.size() == header.size();
        header = std::move(built);
        if (stable) break;
    }
    std::filesystem::path temporary = path;
    temporary += ".header-XXXXXX";
    std::string pattern = temporary.string();
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) failErrno("cannot create a temporary file");
    ::close(fd);
    temporary = pattern;
    try {
        File out(temporary, O_WRONLY);
        if (::fchmod(out.fd(), info.st_mode & 07777) != 0) failErrno("cannot set the file's mode");
        out.writeAt(ftypBytes + header, 0);
        copyRange(file, mdat->offset, moov->offset - mdat->offset, out, ftyp->size + header.size());
        if (::fsync(out.fd()) != 0) failErrno("cannot flush the new file");
    } catch (...) {
        std::error_code ec;
        std::filesystem::remove(temporary, ec);
        throw;
    }
    std::error_code ec;
    std::filesystem::rename(temporary, path, ec);
    if (ec) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        fail("cannot replace the file: " + ec.message(), ec);
    }
    return {HeaderPlacement::rewritten, header.size(), head};
}

std::size_t movieHeaderSpace(double seconds, int videoFrameRate, int audioTracks, int audioSampleRate) {
    if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
    // Per picture a size, a duration run (capture times vary) and a share of the chunk tables; per
    // AAC packet a size and a share of the chunk tables; plus the fixed boxes. A 60 s 1080p30
    // recording with two sound tracks measured 16 and 8 bytes: the figures keep a margin.
    const double pictures = seconds * std::max(0, videoFrameRate);
    const double packets = seconds * std::max(0, audioTracks) * std::max(0, audioSampleRate) / 1024.0;
    const double bytes = 16384 + pictures * 18 + packets * 9;
    const double rounded = std::ceil(std::min(bytes, 64.0 * 1024 * 1024) / 4096) * 4096;
    return static_cast<std::size_t>(rounded);
}

} // namespace quillora::media
