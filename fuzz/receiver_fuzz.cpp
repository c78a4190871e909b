// The receiver fed through the scripted line: the input (fuzz_line.h) is
// what a sender puts on the line, the session runs in the fuzzers' own
// directory to its end, and then:
//   - no write is larger than block_buffer, and no output file grows past
//     the length its header gave;
//   - a file logged as received is on disk with exactly the header's length,
//     and each receive_file that reports a file logged that one file;
//   - the end of the batch created no file; a stopped transfer set exit 1;
//   - the session ends within 5 minutes (on the scripted clock) of the
//     sender's last byte;
//   - the receiver sends nothing but ResendRequests, CompletionAcks,
//     ReadySignals and the AbortSignal, each whole (only a hang-up may cut
//     the last one short);
//   - nothing outside the directory was touched, only regular files inside.
// The other functions are watched through the linker's --wrap (CMakeLists).
// PCORD_FUZZ_VERBOSE=1 prints what each run came to.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_dir.h"
#include "fuzz_line.h"
#include "protocol/receiver.h"
#include "protocol/transfer_log.h"
#include "protocol/transfer_settings.h"
#include "protocol/wire.h"
#include "screen/screen.h"
#include "session/session.h"
#include "support/scripted/scripted_line.h"
#include "system/file.h"

namespace {

constexpr int32_t END_LIMIT = 30000;  // hundredths after the last byte

[[noreturn]] void violated(const std::string& what) {
    std::fprintf(stderr, "receiver invariant violated: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

// The output file of the receive_file call under way.
struct Output {
    bool created = false;
    std::string name;
    int32_t length = 0;  // file_length of the header it was created for
    FileHandle handle = -1;
    int64_t written = 0;
};

FileHeader last_decoded;
Output output;
int creations = 0;  // in this receive_file call
int logs = 0;
std::string logged_name;
int32_t last_byte_at = 0;
bool verbose = false;
std::string results;  // for the verbose report

// What the receiver put on the line, read as its sequences; empty when
// every byte belongs to one.
std::string unexpected_output(const std::vector<uint8_t>& sent, bool cut_allowed) {
    size_t i = 0;
    while (i < sent.size()) {
        const uint8_t b = sent[i];
        if (b == RESEND || b == ACK) {
            if (i + 2 >= sent.size()) return cut_allowed ? "" : "a reply cut short";
            if (sent[i + 2] != uint8_t(~sent[i + 1]))
                return "a reply without its complement at byte " + std::to_string(i);
            i += 3;
        } else if (b == ReadySignal) {
            ++i;
        } else if (b == ENQ) {
            size_t pairs = 0;
            while (i + 1 < sent.size() && sent[i] == ENQ && sent[i + 1] == CAN) {
                ++pairs;
                i += 2;
            }
            if (cut_allowed && i + 1 == sent.size() && sent[i] == ENQ) ++i;  // half a pair, then the hang-up
            if (pairs != ABORT_PAIRS && !(cut_allowed && i == sent.size()))
                return "an AbortSignal of " + std::to_string(pairs) + " pairs";
        } else {
            return "a stray byte " + std::to_string(b) + " at byte " + std::to_string(i);
        }
    }
    return "";
}

}  // namespace

extern "C" {

void __real__Z13header_decodePKhP10FileHeader(const uint8_t* in, FileHeader* header);
void __wrap__Z13header_decodePKhP10FileHeader(const uint8_t* in, FileHeader* header) {
    __real__Z13header_decodePKhP10FileHeader(in, header);
    last_decoded = *header;
}

int __real__Z11file_createPKciPi(const char* path, int attribute, FileHandle* handle);
int __wrap__Z11file_createPKciPi(const char* path, int attribute, FileHandle* handle) {
    if (std::strchr(path, '/')) violated(std::string("a file created outside the directory: ") + path);
    const int code = __real__Z11file_createPKciPi(path, attribute, handle);
    if (code == 0) {
        // Only a header that has just been decoded creates a file.
        output = Output{true, path, last_decoded.file_length, *handle, 0};
        ++creations;
    }
    return code;
}

int __real__Z10file_writeiiPKvPi(FileHandle handle, int32_t count, const void* buffer, int32_t* written);
int __wrap__Z10file_writeiiPKvPi(FileHandle handle, int32_t count, const void* buffer, int32_t* written) {
    if (count < 0 || count > MAX_BLOCK_SIZE) violated("a write of " + std::to_string(count) + " bytes");
    if (!output.created || handle != output.handle) violated("a write to a file not created for this header");
    if (output.written + count > output.length)
        violated("'" + output.name + "' written past its length " + std::to_string(output.length) + ": " +
                 std::to_string(output.written + count));
    const int code = __real__Z10file_writeiiPKvPi(handle, count, buffer, written);
    if (code == 0) output.written += *written;
    return code;
}

void __real__Z12log_transfer7LogSidePKciiiS1_(LogSide side, const char* name, int32_t length, int32_t start,
                                              int32_t end, const char* renamed_from);
void __wrap__Z12log_transfer7LogSidePKciiiS1_(LogSide side, const char* name, int32_t length, int32_t start,
                                              int32_t end, const char* renamed_from) {
    if (side != LogSide::receiver) violated("a sender's log line");
    if (!output.created || output.name != name)
        violated(std::string("logged a file not created for its header: ") + name);
    if (length != output.length)
        violated("logged length " + std::to_string(length) + ", header's " + std::to_string(output.length));
    struct stat st {};
    if (stat(name, &st) != 0) violated(std::string("logged and not on disk: ") + name);
    if (st.st_size != length)
        violated("'" + std::string(name) + "' logged with " + std::to_string(length) + " bytes, " +
                 std::to_string(st.st_size) + " on disk");
    ++logs;
    logged_name = name;
    __real__Z12log_transfer7LogSidePKciiiS1_(side, name, length, start, end, renamed_from);
}

Received __real__Z12receive_fileP10ReceiveRun(ReceiveRun* run);
Received __wrap__Z12receive_fileP10ReceiveRun(ReceiveRun* run) {
    output = Output{};
    creations = 0;
    logs = 0;
    const Received received = __real__Z12receive_fileP10ReceiveRun(run);
    switch (received) {
    case Received::file:
        if (logs != 1 || logged_name != output.name) violated("a file reported received without its one log line");
        if (verbose) results += "file(" + output.name + "," + std::to_string(output.length) + ") ";
        break;
    case Received::batch_over:
        if (creations != 0) violated("the end of the batch after a file was created");
        if (verbose) results += "batch_over ";
        break;
    case Received::stopped:
        if (logs != 0) violated("a stopped transfer logged a file");
        if (exit_status != 1) violated("a stopped transfer left exit_status " + std::to_string(exit_status));
        if (verbose) results += "stopped ";
        break;
    }
    return received;
}

int LLVMFuzzerInitialize(int* argc, char*** argv) {
    verbose = std::getenv("PCORD_FUZZ_VERBOSE") != nullptr;
    screen_init_columns(80);
    fuzz_dir_create(argc, argv);
    return 0;
}

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const FuzzLine line = fuzz_line_settings(data[0]);
    fuzz_dir_enter();
    // The receiver's few bytes leave at once, as the real port hands a short
    // burst to the kernel at once: on the scripted line a CompletionAck still
    // queued would be discarded by the next call's flush of the ring.
    last_byte_at = fuzz_line_open(line, fuzz_chunks(data + 1, size - 1), false);
    results.clear();
    scripted_line().peer = [](ScriptedLine&) {
        if (int32_t(uint32_t(fake_clock_now()) - uint32_t(last_byte_at)) > END_LIMIT)
            violated("still receiving 5 minutes after the sender's last byte");
    };

    const int code = run_receive_session();

    scripted_line().peer = nullptr;
    if (verbose) {
        std::string sent;
        for (const uint8_t b : scripted_line().sent) {
            char text[4];
            std::snprintf(text, sizeof text, "%02X", b);
            sent += text;
        }
        std::fprintf(stderr, "exit %d: %s| sent %s\n", code, results.c_str(), sent.c_str());
    }
    const std::string odd = unexpected_output(scripted_line().sent, !scripted_line().carrier);
    if (!odd.empty()) violated("the receiver sent " + odd);
    const std::string problem = fuzz_dir_check_and_leave();
    if (!problem.empty()) violated(problem);
    return 0;
}

}  // extern "C"
