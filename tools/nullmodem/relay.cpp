#include "relay.h"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "capture.h"
#include "faults.h"
#include "side.h"

namespace {

// A character is 10 bit times; credit is kept in bit-microseconds so that
// pacing is exact in integers: one microsecond at `rate` earns `rate`.
constexpr int64_t CHAR_COST = 10 * 1000000;
// A writer's output is stopped once this much waits untaken in the kernel
// and started again below the second level (a UART driver's 4 KB buffer).
constexpr int32_t STOP_AT = 3584;
constexpr int32_t RESUME_BELOW = 3072;
constexpr size_t OUT_SIZE = 4096;
constexpr int64_t NEVER = INT64_MAX;
// A hang-up waits at least the first time (bytes written to a master reach
// the slave's input a moment later) and at most the second for the clients
// to read what crossed.
constexpr int64_t LINGER_MIN_US = 50000;
constexpr int64_t LINGER_US = 250000;

struct Counts {
    int64_t relayed = 0, flipped = 0, dropped = 0, inserted = 0;
};

struct Direction {
    int index = DIR_AB;
    Side* from = nullptr;
    Side* to = nullptr;
    FaultState faults;
    DamageState damage;
    std::vector<std::string> damaged;  // units damaged in the current take
    Counts counts;
    int64_t credit = 0;  // bit-microseconds
    int64_t credit_at_us = 0;
    uint8_t out[OUT_SIZE];  // taken from `from`, not yet written to `to`
    size_t out_start = 0, out_end = 0;
    std::vector<uint8_t> noise;  // a burst waiting for the line
    int64_t next_noise_us = NEVER;
    int64_t stall_until_us = 0;  // 0: not stalled
    bool stall_done = false;
    bool more = false;     // stopped by buffer size, not by the line: go on at once
    bool backlog = false;  // bytes were waiting for the line at the last step
};

struct Line {
    const Options* options = nullptr;
    Side sides[2];
    Direction directions[2];
    Capture capture;
    int64_t cap = 0;           // bucket size in bit-microseconds (a few ms of line time)
    int64_t catch_up_cap = 0;  // the same while bytes wait (a quarter second)
    int64_t wake_level = 0;    // credit worth waking up for
    bool ever_opened = false;
    int64_t hangup_at_us = 0;      // the line is going down since then (0: not)
    const char* ending = nullptr;  // capture word of the way it goes: "hangup" or "end"
};

int64_t now_us(int64_t start) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000 - start;
}

bool paced(const Line& line) { return line.options->rate > 0; }

void accrue(Line& line, Direction& d, int64_t now) {
    if (!paced(line)) return;
    const int64_t elapsed = now - d.credit_at_us;
    d.credit_at_us = now;
    if (elapsed <= 0) return;
    // An idle line starts a transfer with at most a few ms of burst. While
    // bytes wait, a late wake-up (a loaded machine) is made up for instead,
    // so that the line keeps its rate over time. Beyond a second the bucket
    // is full anyway (and the product stays small).
    const int64_t cap = d.backlog ? line.catch_up_cap : line.cap;
    d.credit = std::min(cap, d.credit + std::min<int64_t>(elapsed, 1000000) * line.options->rate);
}

int64_t chars_available(const Line& line, const Direction& d) { return paced(line) ? d.credit / CHAR_COST : INT64_MAX; }

void spend(const Line& line, Direction& d, int64_t chars) {
    if (paced(line)) d.credit -= chars * CHAR_COST;
}

// Writes what waits in d.out; true when nothing is left.
bool flush_out(Direction& d) {
    while (d.out_start < d.out_end) {
        const ssize_t n = write(d.to->master, d.out + d.out_start, d.out_end - d.out_start);
        if (n > 0) {
            d.out_start += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return false;  // EAGAIN: the destination's input is full
    }
    d.out_start = d.out_end = 0;
    return true;
}

int64_t total_relayed(const Line& line) {
    return line.directions[0].counts.relayed + line.directions[1].counts.relayed;
}

void take_noise(Line& line, Direction& d, int64_t now) {
    const DirectionFaults& f = d.faults.config;
    if (f.noise_interval <= 0 || line.hangup_at_us != 0) return;
    while (now >= d.next_noise_us) {
        uint8_t burst[65536];
        const int n = fault_noise_burst(&d.faults, line.options->noise_length, burst);
        d.noise.insert(d.noise.end(), burst, burst + n);
        d.next_noise_us += fault_noise_gap_us(&d.faults);
    }
    if (d.noise.empty()) return;
    const int64_t n =
        std::min<int64_t>({chars_available(line, d), int64_t(d.noise.size()), int64_t(OUT_SIZE - d.out_end)});
    if (n <= 0) return;
    std::memcpy(d.out + d.out_end, d.noise.data(), size_t(n));
    capture_bytes(&line.capture, now, d.index, 'N', d.noise.data(), size_t(n));
    d.out_end += size_t(n);
    d.noise.erase(d.noise.begin(), d.noise.begin() + n);
    d.counts.inserted += n;
    spend(line, d, n);
}

// The units damaged in the last take, as capture events after its bytes.
void record_damage(Line& line, Direction& d, int64_t now) {
    for (const std::string& unit : d.damaged)
        capture_event(&line.capture, now, ((d.index == DIR_AB ? "ab-damage:" : "ba-damage:") + unit).c_str());
    d.damaged.clear();
}

void take_data(Line& line, Direction& d, int64_t now) {
    d.more = false;
    if (d.stall_until_us != 0 || line.hangup_at_us != 0) return;
    int64_t n = std::min<int64_t>(chars_available(line, d), int64_t(OUT_SIZE - d.out_end));
    bool by_buffer = n == int64_t(OUT_SIZE - d.out_end);
    const int64_t stall_after = d.faults.config.stall_after;
    if (stall_after >= 0 && !d.stall_done) n = std::min(n, stall_after - d.counts.relayed);
    const int64_t hangup_after = line.options->hangup_after_bytes;
    if (hangup_after >= 0) n = std::min(n, hangup_after - total_relayed(line));
    if (n > 0) {
        uint8_t taken[OUT_SIZE];
        ssize_t k;
        do k = read(d.from->master, taken, size_t(n));
        while (k < 0 && errno == EINTR);
        if (k > 0) {
            spend(line, d, k);
            d.counts.relayed += k;
            d.more = by_buffer && k == n;
            // Records in order, one per run of delivered or of dropped bytes.
            uint8_t dropped[OUT_SIZE];
            size_t dropped_count = 0;
            size_t run_start = d.out_end;
            int run = -1;  // 0: delivered, 1: dropped
            int flipped = 0;
            auto close_run = [&]() {
                if (run == 0) capture_bytes(&line.capture, now, d.index, 'D', d.out + run_start, d.out_end - run_start);
                if (run == 1) capture_bytes(&line.capture, now, d.index, 'X', dropped, dropped_count);
            };
            for (ssize_t i = 0; i < k; ++i) {
                const char* damaged = nullptr;
                const uint8_t mask = damage_mask(&d.damage, taken[i], &damaged);
                if (damaged) d.damaged.push_back(damaged);
                if (d.damage.resend_ended) damage_resend_seen(&line.directions[DIR_AB].damage);
                const int drop = fault_drop(&d.faults);
                if (drop != run) {
                    close_run();
                    run = drop;
                    run_start = d.out_end;
                    dropped_count = 0;
                }
                if (drop) {
                    dropped[dropped_count++] = taken[i];
                    ++d.counts.dropped;
                    continue;
                }
                const uint8_t b = uint8_t(fault_flip(&d.faults, taken[i]) ^ mask);
                if (b != taken[i]) ++flipped;
                d.out[d.out_end++] = b;
            }
            close_run();
            d.counts.flipped += flipped;
            record_damage(line, d, now);
            if (flipped > 0) {
                const std::string word =
                    std::string(d.index == DIR_AB ? "ab-flip:" : "ba-flip:") + std::to_string(flipped);
                capture_event(&line.capture, now, word.c_str());
            }
        }
    }
    if (stall_after >= 0 && !d.stall_done && d.counts.relayed >= stall_after) {
        d.stall_done = true;
        d.stall_until_us = now + int64_t(line.options->stall_seconds * 1e6);
        capture_event(&line.capture, now, d.index == DIR_AB ? "ab-stall" : "ba-stall");
    }
}

// The writer's output is stopped while about 4 KB wait for the line.
// Returns the bytes waiting.
int32_t watch_writer(Direction& d) {
    const int32_t waiting = side_unread_from_writer(d.from);
    if (waiting >= STOP_AT)
        side_set_output_stopped(d.from, true);
    else if (waiting < RESUME_BELOW)
        side_set_output_stopped(d.from, false);
    return waiting;
}

void step(Line& line, Direction& d, int64_t now) {
    accrue(line, d, now);
    if (d.stall_until_us != 0 && now >= d.stall_until_us) {
        d.stall_until_us = 0;
        capture_event(&line.capture, now, d.index == DIR_AB ? "ab-resume" : "ba-resume");
    }
    if (flush_out(d)) {
        take_noise(line, d, now);
        take_data(line, d, now);
        flush_out(d);
    }
    const int32_t waiting = watch_writer(d);
    d.backlog = d.stall_until_us == 0 && d.out_start == d.out_end && line.hangup_at_us == 0 && waiting > 0;
}

// When the direction next needs attention without an event (NEVER: only on events).
int64_t next_wake(const Line& line, const Direction& d, int64_t now) {
    int64_t wake = NEVER;
    if (d.out_start < d.out_end) return now + 20000;  // also woken when room appears
    if (d.more) return now;
    if (d.next_noise_us != NEVER) wake = std::min(wake, d.next_noise_us);
    if (d.stall_until_us != 0) wake = std::min(wake, d.stall_until_us);
    // After a full budget the line is busy: come back when a few characters'
    // worth has built up. With credit left the source was empty, and its next
    // byte wakes the loop.
    if (paced(line) && (d.credit < CHAR_COST || !d.noise.empty()) && d.stall_until_us == 0) {
        const int64_t level = d.noise.empty() ? line.wake_level : CHAR_COST;
        if (d.credit < level)
            wake = std::min(wake, now + (level - d.credit + line.options->rate - 1) / line.options->rate);
        else
            wake = std::min(wake, now);
    }
    return wake;
}

void print_counts(const Line& line) {
    const Counts& ab = line.directions[DIR_AB].counts;
    const Counts& ba = line.directions[DIR_BA].counts;
    std::fprintf(stderr,
                 "nullmodem: ab relayed=%lld flipped=%lld dropped=%lld inserted=%lld; "
                 "ba relayed=%lld flipped=%lld dropped=%lld inserted=%lld\n",
                 (long long)ab.relayed, (long long)ab.flipped, (long long)ab.dropped, (long long)ab.inserted,
                 (long long)ba.relayed, (long long)ba.flipped, (long long)ba.dropped, (long long)ba.inserted);
}

void read_open_events(Line& line, int inotify_fd, int64_t now) {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t n = read(inotify_fd, buffer, sizeof buffer);
        if (n <= 0) return;
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += ssize_t(sizeof(inotify_event) + event->len);
            for (Side& side : line.sides) {
                if (event->wd != side.watch) continue;
                char word[16];
                if (event->mask & IN_OPEN) {
                    ++side.clients;
                    line.ever_opened = true;
                    std::snprintf(word, sizeof word, "%c-open", side.name);
                    capture_event(&line.capture, now, word);
                }
                if (event->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) {
                    if (side.clients > 0) --side.clients;
                    std::snprintf(word, sizeof word, "%c-close", side.name);
                    capture_event(&line.capture, now, word);
                }
            }
        }
    }
}

void remove_links(Line& line) {
    for (Side& side : line.sides) {
        Side copy = side;
        copy.master = copy.hold = -1;
        side_close(&copy);
        side.link.clear();
    }
}

void finish(Line& line, int64_t now, const char* word) {
    for (Direction& d : line.directions) flush_out(d);
    capture_event(&line.capture, now, word);
    capture_close(&line.capture);
    for (Side& side : line.sides) side_close(&side);
    print_counts(line);
}

// The descriptors the relay sleeps on.
struct Waits {
    int signal_fd = -1;
    int inotify_fd = -1;
    int epoll_fd = -1;
};

// Signals arrive through a descriptor, so that a signal never cuts into a
// relay pass. 0, or 1 with a message.
int open_waits(Waits* w) {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    w->signal_fd = signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
    w->inotify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    w->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (w->signal_fd >= 0 && w->inotify_fd >= 0 && w->epoll_fd >= 0) return 0;
    std::fprintf(stderr, "nullmodem: %s\n", std::strerror(errno));
    return 1;
}

// Both sides, their links and the capture. 0, or 1 with a message (and
// nothing left behind).
int open_line(Line& line, const Options& options, int inotify_fd) {
    std::string error;
    for (Side& side : line.sides) {
        if (side_open(&side, inotify_fd, options.rate, &error) != 0) {
            std::fprintf(stderr, "nullmodem: %s\n", error.c_str());
            return 1;
        }
    }
    for (Side& side : line.sides) {
        if (side_make_link(&side, &error) != 0) {
            std::fprintf(stderr, "nullmodem: %s\n", error.c_str());
            remove_links(line);
            return 1;
        }
    }
    if (!options.capture.empty() && capture_open(&line.capture, options.capture.c_str(), options.rate) != 0) {
        std::fprintf(stderr, "nullmodem: %s: %s\n", options.capture.c_str(), std::strerror(errno));
        remove_links(line);
        return 1;
    }
    return 0;
}

void start_directions(Line& line, const Options& options) {
    if (paced(line)) {
        const int64_t chars = std::max<int64_t>(2, (options.rate * 6 + 9999) / 10000);  // 6 ms of line time
        line.cap = chars * CHAR_COST;
        line.wake_level = std::max(CHAR_COST, line.cap / 2);
        line.catch_up_cap = std::max(line.cap, options.rate * 250000);
    }
    for (int i = 0; i < 2; ++i) {
        Direction& d = line.directions[i];
        d.index = i;
        d.from = &line.sides[i];
        d.to = &line.sides[1 - i];
        fault_init(&d.faults, options.faults[i], options.seed, i);
        damage_init(&d.damage, i, options.damage);
        d.credit = line.cap;
        if (options.faults[i].noise_interval > 0) d.next_noise_us = fault_noise_gap_us(&d.faults);
    }
}

void watch(const Line& line, const Waits& w) {
    epoll_event event{};
    for (const Side& side : line.sides) {
        event.events = EPOLLIN | EPOLLOUT | EPOLLET;
        event.data.fd = side.master;
        epoll_ctl(w.epoll_fd, EPOLL_CTL_ADD, side.master, &event);
    }
    event.events = EPOLLIN;
    event.data.fd = w.inotify_fd;
    epoll_ctl(w.epoll_fd, EPOLL_CTL_ADD, w.inotify_fd, &event);
    event.data.fd = w.signal_fd;
    epoll_ctl(w.epoll_fd, EPOLL_CTL_ADD, w.signal_fd, &event);
}

// When the line ends by itself: at --max-seconds, at a hang-up.
struct Ends {
    int64_t max_us = NEVER;
    int64_t hangup_us = NEVER;
    int64_t hangup_bytes = -1;
};

bool hangup_bytes_reached(const Line& line, const Ends& ends) {
    return ends.hangup_bytes >= 0 && total_relayed(line) >= ends.hangup_bytes;
}

// A hang-up or the end is due: the line starts going down.
void start_going_down(Line& line, int64_t now, bool signalled, const Ends& ends) {
    if (signalled || now >= ends.max_us)
        line.ending = "end";
    else if (now >= ends.hangup_us || hangup_bytes_reached(line, ends))
        line.ending = "hangup";
    if (line.ending) line.hangup_at_us = now;
}

// Going down, the line first lets the clients read what crossed.
bool lingered_enough(const Line& line, int64_t now) {
    const bool read_all = side_unread_by_client(&line.sides[0]) == 0 && side_unread_by_client(&line.sides[1]) == 0 &&
                          line.directions[0].out_end == 0 && line.directions[1].out_end == 0;
    const int64_t lingered = now - line.hangup_at_us;
    return (read_all && lingered >= LINGER_MIN_US) || lingered >= LINGER_US;
}

// One pass: clients coming and going, the ends, bytes moved both ways.
// True once the line has ended (and finished); otherwise *wake is when to
// look again.
bool relay_pass(Line& line, const Waits& w, int64_t now, const Ends& ends, int64_t* wake) {
    read_open_events(line, w.inotify_fd, now);
    signalfd_siginfo info{};
    const bool signalled = read(w.signal_fd, &info, sizeof info) == ssize_t(sizeof info);
    if (line.ever_opened && line.sides[0].clients == 0 && line.sides[1].clients == 0) {
        finish(line, now, "end");
        return true;
    }
    if (line.hangup_at_us == 0) {
        start_going_down(line, now, signalled, ends);
    } else if (signalled) {  // a second request: at once
        finish(line, now, line.ending);
        return true;
    }
    for (Direction& d : line.directions) step(line, d, now);
    *wake = std::min(ends.max_us, ends.hangup_us);
    if (line.hangup_at_us != 0) {
        if (lingered_enough(line, now)) {
            finish(line, now, line.ending);
            return true;
        }
        *wake = now + 5000;
    } else if (hangup_bytes_reached(line, ends)) {
        *wake = now;
    }
    for (const Direction& d : line.directions) *wake = std::min(*wake, next_wake(line, d, now));
    capture_tick(&line.capture, now);
    return false;
}

void sleep_until(const Waits& w, int64_t now, int64_t wake) {
    epoll_event events[8];
    if (wake <= now) {
        epoll_wait(w.epoll_fd, events, 8, 0);
        return;
    }
    timespec timeout{};
    if (wake != NEVER) {
        const int64_t wait = wake - now;
        timeout.tv_sec = time_t(wait / 1000000);
        timeout.tv_nsec = long(wait % 1000000) * 1000;
    }
    epoll_pwait2(w.epoll_fd, events, 8, wake == NEVER ? nullptr : &timeout, nullptr);
}

}  // namespace

int relay_run(const Options& options) {
    static Line line;  // large buffers: not on the stack
    line.options = &options;
    line.sides[0].name = 'a';
    line.sides[1].name = 'b';
    line.sides[0].link = options.link[0];
    line.sides[1].link = options.link[1];

    Waits waits;
    if (open_waits(&waits) != 0 || open_line(line, options, waits.inotify_fd) != 0) return 1;
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const int64_t start = int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
    start_directions(line, options);
    watch(line, waits);

    std::printf("%s\n%s\n", line.sides[0].slave_path.c_str(), line.sides[1].slave_path.c_str());
    std::fflush(stdout);

    Ends ends;
    if (options.max_seconds > 0) ends.max_us = int64_t(options.max_seconds * 1e6);
    if (options.hangup_after_seconds > 0) ends.hangup_us = int64_t(options.hangup_after_seconds * 1e6);
    ends.hangup_bytes = options.hangup_after_bytes;
    for (;;) {
        const int64_t now = now_us(start);
        int64_t wake = NEVER;
        if (relay_pass(line, waits, now, ends, &wake)) return 0;
        sleep_until(waits, now, wake);
    }
}
