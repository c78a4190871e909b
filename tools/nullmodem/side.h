#pragma once
// One end of the cable: a pty pair whose slave a client (pcord) opens.
//
// The null-modem keeps its own descriptor on the slave ("hold") for the whole
// run. A pty master whose slave is not open reports POLLHUP and EIO without
// end, so holding the slave keeps the master quiet; it also lets the relay
// stop and start the slave's output (tcflow) and see what waits unread in its
// input. Clients are then seen through inotify: every open and every final
// close of the slave device is an event, so their count is the number of
// client open file descriptions.
#include <cstdint>
#include <string>

struct Side {
    char name = 'a';              // 'a' or 'b'
    int master = -1;              // non-blocking
    int hold = -1;                // the null-modem's own slave descriptor
    std::string slave_path;       // /dev/pts/N
    std::string link;             // symlink made to slave_path ("" = none)
    int watch = -1;               // inotify watch descriptor of slave_path
    int32_t clients = 0;          // open descriptions other than hold
    bool output_stopped = false;  // the slave's output is stopped (tcflow TCOOFF)
};

// Creates the pty pair, makes the slave raw at the rate (8N1), opens hold
// and adds the inotify watch (after hold, so hold is not counted).
// Returns 0, or -1 with a message in *error.
int side_open(Side* side, int inotify_fd, int64_t rate, std::string* error);

// Makes side->link a symlink to the slave, replacing an existing symlink but
// nothing else. Returns 0, or -1 with a message in *error.
int side_make_link(Side* side, std::string* error);

// Stops or restarts the output of the side's slave (its writer).
void side_set_output_stopped(Side* side, bool stopped);

// Bytes the side's writer has written that the relay has not taken yet
// (those in the master's input queue; more may wait behind them).
int32_t side_unread_from_writer(const Side* side);

// Bytes delivered to the side that its client has not read yet.
int32_t side_unread_by_client(const Side* side);

// Closes master and hold: the clients see a hang-up. Removes the link when
// it still points at this side's slave.
void side_close(Side* side);
