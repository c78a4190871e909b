// A guest-side probe for the UART test bed, linked static into the guest's
// initramfs (which holds busybox and nothing else):
//
//   uart_probe mcr PORT                 prints the 8250's modem control register
//   uart_probe mcr PORT VALUE           writes it (hex or decimal)
//   uart_probe outq DEVICE SECONDS SKIP samples the driver's output queue
//                                       (TIOCOUTQ) every millisecond for
//                                       SECONDS; prints the largest after the
//                                       first SKIP seconds, how often it was
//                                       not empty then, and the samples taken
//   uart_probe rate DEVICE              prints the line's rate in bit/s as the
//                                       driver reports it (busybox stty
//                                       shows a rate given apart as 0)
//
// PORT is the UART's I/O base (0x2F8 for ttyS1). The guest kernel has no
// /dev/port, so the register is reached with ioperm() and inb/outb: on x86
// only (the ARM boards' UARTs have no I/O ports, and their beds no mcr).
#include <asm/termbits.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#if defined(__x86_64__) || defined(__i386__)
#include <sys/io.h>
#define UART_PROBE_PORTS 1
#endif

namespace {

constexpr unsigned MCR_OFFSET = 4;

#ifdef UART_PROBE_PORTS
int modem_control(int argc, char** argv) {
    const unsigned long base = std::strtoul(argv[2], nullptr, 0);
    const unsigned long reg = base + MCR_OFFSET;
    if (ioperm(reg, 1, 1) != 0) {
        std::perror("uart_probe: ioperm");
        return 1;
    }
    if (argc > 3) outb(static_cast<unsigned char>(std::strtoul(argv[3], nullptr, 0)), reg);
    std::printf("mcr 0x%02x\n", unsigned(inb(reg)));
    return 0;
}
#else
int modem_control(int, char**) {
    std::fputs("uart_probe: no I/O ports here\n", stderr);
    return 1;
}
#endif

int64_t now_us() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

int output_queue(char** argv) {
    // Non-blocking and without a lock: pcord holds the line meanwhile.
    const int fd = open(argv[2], O_RDONLY | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        std::perror("uart_probe: open");
        return 1;
    }
    const int64_t start = now_us();
    const int64_t end = start + int64_t(std::atof(argv[3]) * 1e6);
    const int64_t from = start + int64_t(std::atof(argv[4]) * 1e6);
    int largest = 0;
    long busy = 0, samples = 0;
    for (int64_t now = start; now < end; now = now_us()) {
        int queued = 0;
        if (ioctl(fd, TIOCOUTQ, &queued) != 0) break;
        if (std::getenv("UART_PROBE_TRACE") && (now - start) / 250000 != (now - start - 1000) / 250000)
            std::printf("t %.2f q %d\n", double(now - start) / 1e6, queued);
        if (now >= from) {
            if (queued > largest) largest = queued;
            if (queued > 0) ++busy;
            ++samples;
        }
        const timespec pause{0, 1000000};
        nanosleep(&pause, nullptr);
    }
    close(fd);
    std::printf("outq largest %d busy %ld samples %ld\n", largest, busy, samples);
    return 0;
}

int line_rate(char** argv) {
    const int fd = open(argv[2], O_RDONLY | O_NOCTTY | O_NONBLOCK);
    termios2 t{};
    if (fd < 0 || ioctl(fd, TCGETS2, &t) != 0) {
        std::perror("uart_probe: TCGETS2");
        return 1;
    }
    close(fd);
    std::printf("%u\n", unsigned(t.c_ospeed));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "mcr") == 0) return modem_control(argc, argv);
    if (argc == 5 && std::strcmp(argv[1], "outq") == 0) return output_queue(argv);
    if (argc == 3 && std::strcmp(argv[1], "rate") == 0) return line_rate(argv);
    std::fputs("usage: uart_probe mcr PORT [VALUE] | uart_probe outq DEVICE SECONDS SKIP | uart_probe rate DEVICE\n",
               stderr);
    return 2;
}
