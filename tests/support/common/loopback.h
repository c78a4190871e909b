#pragma once
// Loopback TCP ports for tests that open a TCP or telnet line.

// A loopback port that was free a moment ago.
int free_port();

// A socket listening on 127.0.0.1 at a port the kernel chose (*port), its
// receive buffer (which its connections take over) `receive_buffer` bytes
// unless 0; -1 when it cannot listen.
int listen_loopback(int* port, int receive_buffer = 0);

// A socket connected to 127.0.0.1:port, its send buffer `send_buffer`
// bytes unless 0; -1 when the connection fails.
int connect_loopback(int port, int send_buffer = 0);
