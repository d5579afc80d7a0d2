#include "quillora/shell/FailureWording.h"

#include "quillora/capture/ShownToPeople.h"
#include "quillora/common/FailureSentences.h"
#include "quillora/platform/AtomicFile.h"

#include <cerrno>
#include <system_error>

namespace quillora::shell {

const std::string FailureWording::diskFullText = common::diskFullSentence;
const std::string FailureWording::noPermissionText = common::noPermissionSentence;
const std::string FailureWording::tryAgainText = common::tryAgainSentence;

namespace {

PlatformError single(const std::exception& e) {
    if (auto* file = dynamic_cast<const platform::FileWriteError*>(&e); file && file->code() != 0)
        return {PlatformError::posixDomain, file->code(), nullptr};
    if (auto* sys = dynamic_cast<const std::system_error*>(&e)) {
        const auto& cat = sys->code().category();
        if (cat == std::generic_category() || cat == std::system_category())
            return {PlatformError::posixDomain, sys->code().value(), nullptr};
    }
    return {"other", 0, nullptr};
}

} // namespace

PlatformError FailureWording::platformErrorOf(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        PlatformError top = single(e);
        try {
            std::rethrow_if_nested(e);
        } catch (...) {
            top.underlying = std::make_shared<PlatformError>(platformErrorOf(std::current_exception()));
        }
        return top;
    } catch (...) {
        return {"other", 0, nullptr};
    }
}

bool FailureWording::isDiskFull(const PlatformError& e) {
    if (e.domain == PlatformError::fileDomain) return e.code == 640;
    // No space left on the device, or the disk quota exceeded (whatever number the system gives them).
    if (e.domain == PlatformError::posixDomain) return e.code == ENOSPC || e.code == EDQUOT;
    return false;
}

bool FailureWording::isNoPermission(const PlatformError& e) {
    if (e.domain == PlatformError::fileDomain) return e.code == 513 || e.code == 257;
    if (e.domain == PlatformError::posixDomain) return e.code == EACCES || e.code == EPERM;
    return false;
}

std::string FailureWording::message(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const capture::ShownToPeople& shown) {
        if (auto text = shown.errorDescription()) return *text;
    } catch (...) {
    }
    PlatformError chain = platformErrorOf(error);
    const PlatformError* e = &chain;
    // The error itself and at most seven beneath it.
    for (int level = 0; level < 8 && e; ++level) {
        if (isDiskFull(*e)) return diskFullText;
        if (isNoPermission(*e)) return noPermissionText;
        e = e->underlying.get();
    }
    return tryAgainText;
}

} // namespace quillora::shell
