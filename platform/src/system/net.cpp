/*
 * Switches on TCP keepalive for a socket and sets the idle time before the first probe and the gap
 * between probes. The options are set in turn; the first failure is returned and the ones already
 * set stay.
 */
#include "telvano/platform/net.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace telvano::platform::net {
namespace {

std::expected<void, core::IoError> set_int(int fd, int level, int name, int value) {
    if (::setsockopt(fd, level, name, &value, sizeof value) != 0) {
        return std::unexpected(core::IoError::from_errno(errno));
    }
    return {};
}

// Rounds down but not below 1, since Linux rejects 0 for these options: 2900 ms gives 2, and 400
// ms gives 1.
int whole_seconds(std::chrono::milliseconds d) {
    return static_cast<int>(
        std::max<long long>(1, std::chrono::duration_cast<std::chrono::seconds>(d).count()));
}

}  // namespace

std::expected<void, core::IoError> set_keepalive(int fd, std::chrono::milliseconds idle,
                                                 std::chrono::milliseconds interval) {
    if (auto r = set_int(fd, SOL_SOCKET, SO_KEEPALIVE, 1); !r) return r;
    if (auto r = set_int(fd, IPPROTO_TCP, TCP_KEEPIDLE, whole_seconds(idle)); !r) return r;
    return set_int(fd, IPPROTO_TCP, TCP_KEEPINTVL, whole_seconds(interval));
}

}  // namespace telvano::platform::net
