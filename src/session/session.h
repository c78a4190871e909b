#pragma once
// The session driver: opening the line and the two session loops.
#include "session/send_list.h"

// Opens com_port from the settings; prints the failure message and leaves
// the port reading as carrier lost when it cannot be opened.
void open_com_port();
// Polls for an ACK for 3 seconds; takes the two bytes that follow it.
bool wait_for_ack();
// Sends every entry, ends the batch; returns the exit code.
int run_send_session(const SendList& list);
// Receives files until the batch ends; returns the exit code.
int run_receive_session();
