#pragma once
// Runs a check against a folder its process may not write to. A root test run writes anywhere, so
// then the check runs in a child process that has dropped to the unprivileged "nobody" user.
#include <filesystem>
#include <functional>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quillora::recordingcore::testsupport {

// `check` returns true when it passed. The folder is made read-only (0555, files 0644) for the check.
inline bool withReadOnlyFolder(const std::filesystem::path& folder, const std::function<bool()>& check) {
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        ::chmod(entry.path().c_str(), 0644);
    ::chmod(folder.c_str(), 0555);
    for (auto parent = folder.parent_path(); parent != parent.root_path(); parent = parent.parent_path()) {
        struct stat info {};
        if (::stat(parent.c_str(), &info) == 0 && (info.st_mode & 0001) == 0 && geteuid() == 0)
            ::chmod(parent.c_str(), info.st_mode | 0001); // let the child pass through the temporary folder
        if (parent == std::filesystem::temp_directory_path())
            break;
    }
    bool passed = false;
    if (geteuid() != 0) {
        passed = check();
    } else {
        const pid_t child = fork();
        if (child == 0) {
            if (setgid(65534) != 0 || setuid(65534) != 0)
                _exit(3);
            _exit(check() ? 0 : 1);
        }
        int status = 0;
        passed = child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    ::chmod(folder.c_str(), 0700);
    return passed;
}

} // namespace quillora::recordingcore::testsupport
