#pragma once
// A child process as a file descriptor (Linux 5.3 and later): signalled and waited for without the
// race of a pid that was reaped and reused meanwhile.
#include <csignal>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace quillora::platform {

// Direct system calls: the C library's header of this release does not declare them usably.
inline int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
inline int signalPidfd(int fd, int signal) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0)); }
// waitid's id type for a pidfd, where the header lacks it.
#ifdef P_PIDFD
constexpr int pidfdIdType = P_PIDFD;
#else
constexpr int pidfdIdType = 3;
#endif

} // namespace quillora::platform
