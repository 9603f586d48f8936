// Sibling appliances: a process inside an appliance asks the runner that
// made it to run a command in a new appliance made the same way, beside this
// one rather than inside it (overlayfs stacks only two deep, and a test may
// make an appliance of its own).  Shared by the runner and the test kit.
//
// The asker connects to kSiblingsSocket (a SOCK_SEQPACKET socket) and sends
// its request as one message: the decimal count of the command's words and a NUL, then the
// words, each ending in a NUL, with three descriptors (the command's stdin,
// stdout and stderr) attached.  The runner answers with the command's exit
// status (decimal, 128+signal when it was killed) in a message of its own
// when it has ended, then closes; an asker that hangs up first ends the command.  Text, not words of
// the machine: the asker may run under an emulator of another byte order.
#pragma once

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

namespace vakoappliance {

inline constexpr const char *kSiblingsSocket = "/.sandbox/siblings";
// A request is one message of at most this many bytes.
inline constexpr size_t kSiblingRequestMax = 64 * 1024;

// Sends data as one message over sock with fds[0..n) (false on failure).
inline bool SendFds(int sock, const int *fds, size_t n, const std::string &data)
{
    std::vector<char> control(CMSG_SPACE(n * sizeof(int)));
    iovec iov{const_cast<char *>(data.data()), data.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(n * sizeof(int));
    memcpy(CMSG_DATA(c), fds, n * sizeof(int));
    ssize_t sent;
    while ((sent = sendmsg(sock, &msg, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    }
    return sent == static_cast<ssize_t>(data.size());
}

// Receives one message and exactly n descriptors (close-on-exec) into fds;
// its data, or none (descriptors that came are closed then).
inline std::optional<std::string> RecvFds(int sock, int *fds, size_t n, size_t maxData)
{
    std::string data(maxData, '\0');
    std::vector<char> control(CMSG_SPACE(n * sizeof(int)));
    iovec iov{data.data(), data.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    ssize_t got;
    while ((got = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
    }
    size_t have = 0;
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
            continue;
        size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int fd;
            memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
            if (have < n)
                fds[have++] = fd;
            else
                close(fd);
        }
    }
    if (got <= 0 || have != n || (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC))) {
        for (size_t i = 0; i < have; ++i)
            close(fds[i]);
        return std::nullopt;
    }
    data.resize(static_cast<size_t>(got));
    return data;
}

// The request's text for a command.
inline std::string SiblingRequest(const std::vector<std::string> &argv)
{
    std::string text = std::to_string(argv.size()) + '\0';
    for (const std::string &word : argv)
        text += word + '\0';
    return text;
}

// The command of a request's text, or none when it is not one.
inline std::optional<std::vector<std::string>> ParseSiblingRequest(const std::string &text)
{
    size_t end = text.find('\0');
    if (end == std::string::npos || end == 0 || end > 6 || text.find_first_not_of("0123456789") < end)
        return std::nullopt;
    size_t count = strtoul(text.c_str(), nullptr, 10);
    std::vector<std::string> argv;
    for (size_t at = end + 1; at < text.size();) {
        size_t stop = text.find('\0', at);
        if (stop == std::string::npos)
            return std::nullopt;
        argv.push_back(text.substr(at, stop - at));
        at = stop + 1;
    }
    if (argv.empty() || argv.size() != count)
        return std::nullopt;
    return argv;
}

} // namespace vakoappliance
