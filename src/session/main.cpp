// pcord: file transfer over a serial line. One run is one session, sending
// or receiving; the exit code tells the caller whether every file went
// through.
#include <cstdio>

#include "screen/screen.h"
#include "screen/status_window.h"
#include "serial/port.h"
#include "session/command_line.h"
#include "session/port_list.h"
#include "session/send_list.h"
#include "session/session.h"
#include "session/settings.h"
#include "session/shutdown.h"
#include "system/console.h"
#include "system/signals.h"

namespace {

// --list-ports: one device a line; nothing found is said on standard error.
int list_ports() {
    const auto ports = list_serial_ports();
    for (const auto& port : ports) std::puts(port.c_str());
    if (ports.empty())
        std::fputs(
            "pcord: no serial devices found (looked for /dev/serial/by-id/*, /dev/serial*, /dev/ttyS*, "
            "/dev/ttyAMA*, /dev/ttyUSB*, /dev/ttyACM*)\n",
            stderr);
    return ports.empty() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    signals_install();
    signals_set_emergency_exit(end_process_in_emergency);
    signals_set_suspend(suspend_in_signal);

    CommandLine command;
    std::string error;
    switch (parse_command_line(argc, argv, &command, &error)) {
    case ParseResult::help:
        std::fputs(usage_text(), stdout);
        return 0;
    case ParseResult::version:
        std::puts("pcord " PCORD_VERSION);
        return 0;
    case ParseResult::list_ports:
        return list_ports();
    case ParseResult::usage_error:
    case ParseResult::unknown_speed:
        std::fputs(error.c_str(), stderr);
        return 1;
    case ParseResult::run:
        break;
    }
    // Before anything touches the terminal or the line.
    if (!check_port_path(command, &error)) {
        std::fputs(error.c_str(), stderr);
        return 1;
    }
    line_speed = command.line_speed;
    port_rate = command.port_rate;
    port_number = command.port_number;
    port_path = command.port_path;
    port_local = command.local;
    if (command.retries != 0) retry_limit = command.retries;

    console_open(port_path.c_str(), command.quiet);
    screen_init();

    const bool sending = command.mode == 'S' || command.mode == 's';
    const bool receiving = command.mode == 'R' || command.mode == 'r';
    SendList list;
    if (sending) list = build_send_list(command.files);

    open_com_port();
    port_flush_tx(&com_port);
    open_status_window();

    if (sending) end_process(run_send_session(list));
    if (receiving) end_process(run_receive_session());
    end_process(exit_status);
}
