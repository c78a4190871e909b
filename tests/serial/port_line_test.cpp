// Opening, line settings, carrier and closing on a real pty.
#include <fcntl.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include "serial/line_rate.h"
#include "serial/port_fixture.h"

namespace {

// Exercises a serial port's whole life on a pseudo-terminal, where the test holds the master as
// the far end and the port opens the slave by path. Terminal settings belong to the line and not
// to a descriptor, so reading them through pty.slave shows what the port has set. Tests that must
// prepare or occupy the line call pty_open first and then port_open; the others use open_port. The
// order is buffers, open, then the setters, and close must put back what open found.
class PortLine : public PtyPort {};

TEST_F(PortLine, OpenMakesTheLineRaw8N1AtTheRateAndCloseRestoresIt) {
    pty = pty_open();
    termios cooked{};
    ASSERT_EQ(tcgetattr(pty.slave, &cooked), 0);
    // Input and output processing starts switched on, so the zero checks further down show that
    // opening cleared it.
    cooked.c_iflag |= ICRNL | IXON | IXOFF | ISTRIP;
    cooked.c_oflag |= OPOST | ONLCR;
    cooked.c_lflag |= ICANON | ECHO | ISIG;
    // The character size is a multi-bit field and has to be cleared first: on Linux, CS7 ORed onto
    // CS8 still reads as CS8.
    cooked.c_cflag = (cooked.c_cflag & ~CSIZE) | CS7 | PARENB;
    cooked.c_cc[VMIN] = 100;
    cooked.c_cc[VTIME] = 2;
    cfsetspeed(&cooked, B9600);
    ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &cooked), 0);
    // Read back instead of copying cooked: tcsetattr succeeds if any of the changes took effect,
    // and a driver may adjust the rest.
    termios original{};
    ASSERT_EQ(tcgetattr(pty.slave, &original), 0);

    // Success is 1 here but 0 for port_open.
    ASSERT_EQ(port_set_buffers(&port, 2048, 4096), 1);
    ASSERT_EQ(port_open(&port, pty.slave_path.c_str(), 57600, 0), 0);
    port_set_drop_bad_bytes(&port, true);
    port_set_handshake(&port, PORT_HANDSHAKE_CTS);
    port_set_xon_xoff(&port, 0);
    termios running{};
    ASSERT_EQ(tcgetattr(pty.slave, &running), 0);
    EXPECT_EQ(cfgetospeed(&running), B57600);
    EXPECT_EQ(cfgetispeed(&running), B57600);
    EXPECT_EQ(running.c_cflag & (CSIZE | PARENB | CSTOPB), tcflag_t(CS8));
    EXPECT_EQ(running.c_iflag & (IXON | IXOFF | ICRNL | ISTRIP), 0u);
    EXPECT_NE(running.c_iflag & IGNPAR, 0u);
    EXPECT_EQ(running.c_oflag & OPOST, 0u);
    EXPECT_EQ(running.c_lflag & (ICANON | ECHO | ISIG), 0u);
    // With both at zero, a read returns at once with whatever is there, even nothing.
    EXPECT_EQ(running.c_cc[VMIN], 0);
    EXPECT_EQ(running.c_cc[VTIME], 0);
    // Bytes cross unchanged both ways.
    write_all(pty.master, {'\r', 0x11, 0x13, 0xFF, '\n'});
    ASSERT_TRUE(wait_rx_count(5));
    // Each byte would show a leftover setting: ICRNL turns '\r' into '\n', IXON swallows 0x11 and
    // 0x13, and ISTRIP makes 0xFF into 0x7F.
    uint8_t got[5] = {};
    EXPECT_EQ(port_get_block(&port, got, 5), 5);
    EXPECT_EQ(std::vector<uint8_t>(got, got + 5), (std::vector<uint8_t>{'\r', 0x11, 0x13, 0xFF, '\n'}));
    port_put_block(&port, got, 5);
    // On the way out, ONLCR would put a '\r' before the final '\n'.
    EXPECT_EQ(read_for(pty.master, 100, 5), std::vector<uint8_t>(got, got + 5));

    port_close(&port);
    termios after{};
    ASSERT_EQ(tcgetattr(pty.slave, &after), 0);
    EXPECT_EQ(after.c_iflag, original.c_iflag);
    EXPECT_EQ(after.c_oflag, original.c_oflag);
    EXPECT_EQ(after.c_cflag, original.c_cflag);
    EXPECT_EQ(after.c_lflag, original.c_lflag);
    EXPECT_EQ(0, memcmp(after.c_cc, original.c_cc, sizeof after.c_cc));
    EXPECT_EQ(cfgetospeed(&after), B9600);
}

struct RateCase {
    int32_t bits_per_second;
    bool opens;
};

class PortLineRate : public PtyPort, public ::testing::WithParamInterface<RateCase> {};

TEST_P(PortLineRate, OpensAtAnyRateFrom50To4000000) {
    pty = pty_open();
    const int result = port_open(&port, pty.slave_path.c_str(), GetParam().bits_per_second, 0);
    EXPECT_EQ(result == 0, GetParam().opens);
    if (!GetParam().opens) {
        EXPECT_EQ(port.modem_status, 0);
    }
}

// 50 and 4000000 are the accepted limits, with 49 and 4000001 just outside them. 12345 has no
// termios B constant and must open all the same.
INSTANTIATE_TEST_SUITE_P(Rates, PortLineRate,
                         ::testing::Values(RateCase{300, true}, RateCase{2400, true}, RateCase{19200, true},
                                           RateCase{50, true}, RateCase{230400, true}, RateCase{4000000, true},
                                           RateCase{12345, true}, RateCase{0, false}, RateCase{49, false},
                                           RateCase{4000001, false}, RateCase{-2400, false}));

// A rate between the table's rows is given to the driver in bits per
// second and stays through the later settings (handshake, XON/XOFF, bad
// bytes); close puts back the rate the line had, also one given that way.
TEST_F(PortLine, ARateBetweenTheTableRowsHoldsAndTheOriginalComesBack) {
    struct Case {
        int32_t original;  // 0: B9600 through termios
        int32_t asked;
        int32_t running;
    };
    // The rows go from a constant to a free rate, from free to free, from free back to a constant,
    // and again from a constant to a free rate.
    for (const Case c :
         {Case{0, 12345, 12345}, Case{31250, 12345, 12345}, Case{31250, 2400, 2400}, Case{0, 250000, 250000}}) {
        pty = pty_open();
        termios before{};
        ASSERT_EQ(tcgetattr(pty.slave, &before), 0);
        cfsetspeed(&before, B9600);
        ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &before), 0);
        if (c.original) {
            ASSERT_EQ(line_set_rate(pty.slave, c.original), 0);
        }
        // Taken from the line because c.original is 0 in the rows that start at B9600.
        const int32_t original = line_read_rate(pty.slave);

        ASSERT_EQ(port_set_buffers(&port, 2048, 4096), 1);
        ASSERT_EQ(port_open(&port, pty.slave_path.c_str(), c.asked, 0), 0) << c.asked;
        port_set_drop_bad_bytes(&port, true);
        port_set_handshake(&port, PORT_HANDSHAKE_CTS);
        port_set_xon_xoff(&port, 0);
        EXPECT_EQ(line_read_rate(pty.slave), c.running) << c.asked;
        port_close(&port);
        EXPECT_EQ(line_read_rate(pty.slave), original) << c.asked << " from " << original;
        pty_close(pty);
    }
}

TEST_F(PortLine, ADeviceInUseCannotBeOpened) {
    pty = pty_open();
    const int holder = open(pty.slave_path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(holder, 0);
    // An flock lock belongs to the open file description, so it conflicts with another open even
    // within this process.
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    EXPECT_NE(port_open(&port, pty.slave_path.c_str(), 2400, 0), 0);
    EXPECT_EQ(port.modem_status, 0);
    // Closing the only descriptor drops the lock, which lets the next open succeed.
    close(holder);
    // Nor can a second pcord share it while the first holds it.
    ASSERT_EQ(port_open(&port, pty.slave_path.c_str(), 2400, 0), 0);
    AsyncPort second;
    EXPECT_NE(port_open(&second, pty.slave_path.c_str(), 2400, 0), 0);
    port_close(&second);
}

TEST_F(PortLine, AMissingDeviceFailsAndItsPortIsInert) {
    EXPECT_NE(port_open(&port, "/nonexistent/ttyS9", 2400, 0), 0);
    EXPECT_EQ(port.modem_status, 0);
    EXPECT_EQ(port_put_byte(&port, 1), -1);
    EXPECT_EQ(port_get_byte(&port), PORT_NONE_WAITING);
    EXPECT_EQ(port_rx_count(&port), 0);
    const auto start = std::chrono::steady_clock::now();
    // Waits count hundredths of a second: 5 is 50 ms, checked against 45 ms.
    EXPECT_EQ(port_wait(&port, 5, PORT_WAIT_RX), 0u);  // a plain sleep
    EXPECT_GE(seconds_since(start), 0.045);
    // Closing must be harmless after a failed open, and when repeated.
    port_close(&port);
    port_close(&port);
}

TEST_F(PortLine, HangUpIsCarrierLostAndEarlierBytesStayReadable) {
    open_port();
    write_all(pty.master, {'a', 'b', 'c'});
    // The bytes must be in the port's own ring before the master goes away.
    ASSERT_TRUE(wait_rx_count(3));
    close(pty.master);
    pty.master = -1;
    const auto start = std::chrono::steady_clock::now();
    // 200 would be 2 s, so finishing in under 1 s proves the early wake.
    EXPECT_EQ(port_wait(&port, 200, 0), 0u);  // wakes on the hang-up
    EXPECT_LT(seconds_since(start), 1.0);
    EXPECT_EQ(port.modem_status & PORT_CARRIER, 0);
    EXPECT_EQ(port_get_byte(&port), 'a');
    // Peek counts from the next unread byte and removes nothing: with 'a' gone, 0 is 'b' and 1 is
    // 'c'.
    EXPECT_EQ(port_peek(&port, 1), 'c');
    EXPECT_EQ(port_get_byte(&port), 'b');
    EXPECT_EQ(port_get_byte(&port), 'c');
    EXPECT_EQ(port_get_byte(&port), PORT_NONE_WAITING);
    EXPECT_EQ(port.modem_status & PORT_CARRIER, 0);  // lost stays lost
    EXPECT_EQ(port_wait(&port, 200, PORT_WAIT_RX), 0u);
    EXPECT_LT(seconds_since(start), 1.0);
    // Closing a hung-up line does not wait for bytes that cannot go.
    port_put_block(&port, pattern(3000).data(), 3000);
    port_close(&port);
    // start was never reset, so this one second covers both waits and the close.
    EXPECT_LT(seconds_since(start), 1.0);
}

TEST_F(PortLine, APauseAfterTheHangUpSleepsInsteadOfSpinning) {
    open_port();
    close(pty.master);
    pty.master = -1;
    EXPECT_EQ(port_wait(&port, 100, 0), 0u);  // the hang-up ends this one
    EXPECT_EQ(port.modem_status & PORT_CARRIER, 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(port_wait(&port, 20, 0), 0u);  // a plain sleep now
    EXPECT_GE(seconds_since(start), 0.19);
    EXPECT_EQ(port_wait(&port, 20, PORT_WAIT_RX), 0u);  // waiting for input is over at once
    // 200 ms went to the sleep above; a second full one would reach 400 ms and break this bound.
    EXPECT_LT(seconds_since(start), 0.35);
}

TEST_F(PortLine, CarrierIsUpOnAPtyAndWithTheLocalOption) {
    open_port(9600, 4096, PORT_LOCAL);
    EXPECT_NE(port.modem_status & PORT_CARRIER, 0);
    port_set_dtr(&port, false);  // no modem lines: no effect
    port_wait(&port, 2, PORT_WAIT_RX);
    EXPECT_NE(port.modem_status & PORT_CARRIER, 0);
}

}  // namespace
