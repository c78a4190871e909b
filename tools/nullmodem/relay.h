#pragma once
// The cable itself: moves bytes A->B and B->A, paced, with the faults asked
// for, until the run ends. Single-threaded and poll-driven: it sleeps in
// epoll until bytes arrive, room appears, a client opens or closes, a signal
// comes, or the line's next character time is due.
#include "options.h"

// Sets up both sides, prints their slave paths, relays until the end and
// prints the counts on standard error. Returns the process exit code.
int relay_run(const Options& options);
