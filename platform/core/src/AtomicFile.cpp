#include "quillora/platform/AtomicFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace quillora::platform {
namespace fs = std::filesystem;

namespace {

std::string errnoText(const char* what, const fs::path& path) {
    return std::string(what) + " " + path.string() + ": " + std::strerror(errno);
}

std::string randomSuffix() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string s;
    for (int i = 0; i < 10; ++i) s.push_back(digits[rng() % 36]);
    return s;
}

void writeAll(int fd, const std::byte* data, size_t size, const fs::path& path) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw FileWriteError(errnoText("cannot write", path), errno);
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
}

} // namespace

void writeFileAtomically(const fs::path& path, std::span<const std::byte> bytes, WriteOptions options) {
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    fs::path temp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temp = folder / ("." + path.filename().string() + "." + randomSuffix() + ".tmp");
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, options.mode);
        if (fd < 0 && errno != EEXIST) throw FileWriteError(errnoText("cannot create", temp), errno);
    }
    if (fd < 0) throw FileWriteError("cannot create a temporary file in " + folder.string());
    // The umask may have cleared bits; the file must carry exactly the asked mode.
    ::fchmod(fd, options.mode);
    try {
        writeAll(fd, bytes.data(), bytes.size(), temp);
        if (::fsync(fd) != 0) throw FileWriteError(errnoText("cannot sync", temp), errno);
    } catch (...) {
        ::close(fd);
        ::unlink(temp.c_str());
        throw;
    }
    ::close(fd);
    if (options.exclusive) {
        // link() fails when the name exists, so two writers can never take the same name.
        if (::link(temp.c_str(), path.c_str()) != 0) {
            int saved = errno;
            ::unlink(temp.c_str());
            errno = saved;
            throw FileWriteError(errnoText("cannot create", path), saved);
        }
        ::unlink(temp.c_str());
    } else if (::rename(temp.c_str(), path.c_str()) != 0) {
        int saved = errno;
        ::unlink(temp.c_str());
        errno = saved;
        throw FileWriteError(errnoText("cannot replace", path), saved);
    }
    int dirfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd >= 0) {
        ::fsync(dirfd);
        ::close(dirfd);
    }
}

void writeFileAtomically(const fs::path& path, std::string_view bytes, WriteOptions options) {
    writeFileAtomically(path, std::as_bytes(std::span(bytes.data(), bytes.size())), options);
}

void createPrivateDirectory(const fs::path& folder, unsigned mode) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec && !fs::is_directory(folder))
        throw FileWriteError("cannot create folder " + folder.string() + ": " + ec.message(), ec.value());
    if (::chmod(folder.c_str(), mode) != 0) throw FileWriteError(errnoText("cannot set permissions of", folder), errno);
}

std::string readFile(const fs::path& path) {
    // One read of the whole size where the size is known (a byte-wise stream copy cost more than
    // sending the file); a file that grows or shrinks meanwhile is read to its actual end.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw FileWriteError("cannot read " + path.string());
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st{};
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) throw FileWriteError("cannot read " + path.string());
    std::string data;
    std::size_t size = 0;
    data.resize(S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 65536);
    for (;;) {
        if (size == data.size()) data.resize(data.size() * 2);
        const ssize_t n = ::read(fd, data.data() + size, data.size() - size);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw FileWriteError("cannot read " + path.string());
        }
        if (n == 0) break;
        size += static_cast<std::size_t>(n);
    }
    data.resize(size);
    return data;
}

} // namespace quillora::platform
