/*
 * Opens IPv4 TCP sockets on the loopback address for tests. Binding to port 0 makes the kernel
 * choose a port, which getsockname then reads back. The caller owns and closes a returned socket.
 */
#include "support/common/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
sockaddr_in loopback_address(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    return a;
}
}  // namespace

// The socket is closed before the return, so the port is not reserved and should be used soon.
int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback_address(0);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    close(fd);
    return ntohs(a.sin_port);
}

int listen_loopback(int* port, int receive_buffer) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    // The size is set before listen because accepted connections inherit it from the listening
    // socket.
    if (receive_buffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in a = loopback_address(0);
    socklen_t length = sizeof a;
    // The calls run in this order and stop at the first failure, which leaves *port untouched.
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

int connect_loopback(int port, int send_buffer) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (send_buffer > 0) setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    const sockaddr_in a = loopback_address(port);
    // The kernel completes the connection from the listen queue, so this can succeed before the
    // other side calls accept.
    if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}
