#pragma once
// The wire format shared by both ends: control bytes, sequences, the file
// header, block sizes and the time-outs that shape the exchange.
#include <cstddef>
#include <cstdint>

// Control bytes
constexpr uint8_t SOH = 0x01;  // frame start; alone from the receiver: ReadySignal
constexpr uint8_t STX = 0x02;  // SizeNotice start
constexpr uint8_t EOT = 0x04;  // all blocks sent; second byte of BatchEnd
constexpr uint8_t ENQ = 0x05;
constexpr uint8_t ACK = 0x06;
constexpr uint8_t CAN = 0x18;
constexpr uint8_t RESEND = 'C';  // first byte of a ResendRequest
constexpr uint8_t HAIL = 0xAE;   // announces a file

// Sequences (besides BlockFrame and SizeNotice, built by the sender)
constexpr uint8_t RecoveryCall[3] = {ACK, ENQ, CAN};
constexpr uint8_t ReadySignal = SOH;
constexpr uint8_t BatchEnd[2] = {HAIL, EOT};
constexpr int ABORT_PAIRS = 20;       // AbortSignal: ENQ, CAN, 20 times over
constexpr int ABORT_PAIRS_HEARD = 3;  // pairs in a row that the sender takes as the AbortSignal
constexpr uint8_t SizeNoticeLead[3] = {STX, ENQ, HAIL};

// Block sizes
constexpr int CRC_BLOCK_SIZE = 512;
constexpr int ARQ_BLOCK_SIZE = 16384;
constexpr int MAX_BLOCK_SIZE = 16384;             // size of block_buffer
constexpr int32_t CRC_SINGLE_BLOCK_LIMIT = 2048;  // "CRC": up to this, one block
constexpr int HEADER_SIZE = 46;

// Transmit ring sizes by mode, receive ring size.
constexpr int RX_RING_SIZE = 2048;
constexpr int TX_RING_CRC = 4096;
constexpr int TX_RING_ARQ = 17000;
// Blocks the line may hold between the two ends, and the bytes a frame
// adds to its block (SOH, the number and its complement, the check).
constexpr int LEAD_BLOCKS = 128;
constexpr int FRAME_OVERHEAD = 5;

// Time-outs. Seconds for receive_byte, hundredths for deadlines.
namespace timeouts {
// either end
constexpr int32_t TX_STALL_LIMIT = 6000;  // 60 s without room to send: the line has gone
// sender
constexpr int HAIL_READ_S = 5;             // "C" after HAIL, per read
constexpr int32_t START_WAIT = 6000;       // 60 s for the start signal
constexpr int32_t COMPLETION_WAIT = 9000;  // 90 s for the CompletionAck
constexpr int32_t EOT_REPEAT = 500;        // EOT again after 5 s without a CompletionAck
constexpr int REPLY_BYTE_S = 15;           // number and complement of a reply
constexpr int32_t READY_WAIT = 3000;       // 30 s for the ReadySignal
constexpr int32_t RECOVERY_REPEAT = 200;   // RecoveryCall at most every 2 s
constexpr int RECOVERY_READ_S = 1;
constexpr int32_t BATCH_ACK_WAIT = 300;    // 3 s for the ACK of BatchEnd
constexpr int32_t BATCH_PAUSE = 200;       // 2 s before BatchEnd
constexpr int32_t BATCH_END_LIMIT = 3000;  // BatchEnd repeated for at most 30 s
constexpr int PAIR_BYTE_S = 1;             // the rest of a reply met while waiting
// receiver
constexpr int32_t HAIL_WAIT = 3000;  // 30 s for HAIL
constexpr int HAIL_READ_S_RX = 30;
constexpr int32_t FRAME_WAIT = 2000;  // 20 s for the next frame start
constexpr int HUNT_READ_S = 3;
constexpr int NOTICE_BYTE_S = 3;
constexpr int FRAME_NUMBER_S = 5;
constexpr int32_t PAYLOAD_STALL = 1000;  // 10 s without payload bytes
constexpr int CHECK_BYTE_S = 5;
constexpr int32_t RESYNC_REPEAT = 150;  // 1.5 s between ResendRequests
constexpr int GROUP_FIRST_S = 2;
constexpr int GROUP_NEXT_S = 1;
constexpr int32_t QUIET_WAIT = 3000;          // 30 s for a quiet line
constexpr int32_t RESYNC_LIMIT = 6000;        // 60 s of silence while asking for a RecoveryCall
constexpr int32_t RESYNC_HARD_LIMIT = 18000;  // 3 min of asking, whatever comes
constexpr int32_t QUIET_BEFORE_HAIL = 200;    // 2 s without a byte: a HAIL after it starts afresh
}  // namespace timeouts

constexpr int ERROR_COUNT_START = -10;  // failures in a row start here for each file

// Sender identification: "Kovalin v1.32", 0xE1, 0x00.
constexpr uint8_t SENDER_ID[15] = {'K', 'o', 'v', 'a', 'l', 'i', 'n', ' ', 'v', '1', '.', '3', '2', 0xE1, 0x00};

// The file header, block 0's payload. Text fields are NUL-terminated within
// their width; the decoder never reads past a field.
struct FileHeader {
    int32_t file_length = 0;
    uint16_t file_date = 0;
    uint16_t file_time = 0;
    char file_name[17] = {};
    uint8_t sender_id[19] = {};
    uint16_t data_block_size = 0;
};

// 46 bytes, little-endian, zero padding.
void header_encode(const FileHeader& header, uint8_t out[HEADER_SIZE]);
void header_decode(const uint8_t in[HEADER_SIZE], FileHeader* header);

// The file's block size: by mode, then fitted to a small file.
int32_t fit_block_size(int32_t file_length, bool arq);
// Number of data blocks: 1 when the length is at most the block size,
// otherwise the length divided by it, rounded up.
int32_t count_blocks(int32_t file_length, int32_t block_size);
