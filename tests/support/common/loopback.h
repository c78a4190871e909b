#pragma once
// Loopback TCP ports for tests that open a TCP or telnet line.

// A loopback port that was free a moment ago.
int free_port();
