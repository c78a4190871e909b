// The plain-copy baseline of the speed bench: read(2) and write(2) of up to
// 1 MiB at a time and nothing else, so that what the line itself costs
// shows.
//   bigcopy [BYTES]
// Copies standard input to standard output until end of file, or until
// BYTES have been copied (a pty never ends). 0 when all of them came.
// BIGCOPY_BUFFER=N in the environment reads and writes N bytes at a time
// instead, to show what the size of each call costs.
// Built with the project (CMake target bigcopy).
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr size_t DEFAULT_BUFFER = size_t(1) << 20;

bool write_all(int fd, const uint8_t* from, size_t n) {
    while (n > 0) {
        const ssize_t put = write(fd, from, n);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        from += put;
        n -= size_t(put);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const long long limit = argc > 1 ? std::atoll(argv[1]) : -1;
    const char* chosen = std::getenv("BIGCOPY_BUFFER");
    const size_t buffer_size = chosen && std::atoll(chosen) > 0 ? size_t(std::atoll(chosen)) : DEFAULT_BUFFER;
    std::vector<uint8_t> buffer(buffer_size);
    long long copied = 0;
    while (limit < 0 || copied < limit) {
        size_t want = buffer_size;
        if (limit >= 0 && uint64_t(limit - copied) < want) want = size_t(limit - copied);
        const ssize_t got = read(0, buffer.data(), want);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::perror("bigcopy: read"), 1;
        if (got == 0) break;
        if (!write_all(1, buffer.data(), size_t(got))) return std::perror("bigcopy: write"), 1;
        copied += got;
    }
    return limit >= 0 && copied < limit ? 1 : 0;
}
