#include "intake/framed_byte_source.h"

#include "core/host_calls.h"

namespace pbxdrv {
namespace {

constexpr uint8_t kStartOfText = 0x02;
constexpr uint8_t kEndOfText = 0x03;

// Outside a frame every failure is either an abort or "nothing yet".
int HeaderFailure(int code) { return code == READ_ABORT ? READ_ABORT : READ_TIMEOUT; }

}  // namespace

int ReadFramedByte(const DriverContext& context, RecordModeState& state, uint8_t* byte) {
    *byte = 0;
    pbxrt::ByteQueue& fifo = state.frameFifo;
    if (pbxrt::ByteQueuePop(&fifo, byte)) return READ_OK;

    uint8_t frame[kFrameDataCapacity];
    for (;;) {
        uint8_t received = 0;
        int code;
        do {
            code = CallReadByte(context, &received);
            if (code != READ_OK) return HeaderFailure(code);
        } while (received != kStartOfText);

        uint8_t lengthLow = 0;
        uint8_t lengthHigh = 0;
        if ((code = CallReadByte(context, &lengthLow)) != READ_OK) return HeaderFailure(code);
        if ((code = CallReadByte(context, &lengthHigh)) != READ_OK) return HeaderFailure(code);
        // A longer frame is read to its first kFrameDataCapacity bytes only,
        // and the byte after them is taken as its closing byte.
        size_t length = lengthLow + 256u * lengthHigh;
        if (length > kFrameDataCapacity) length = kFrameDataCapacity;

        for (size_t at = 0; at < length; ++at) {
            if ((code = CallReadByte(context, &frame[at])) != READ_OK) {
                *byte = 0;
                return code;
            }
        }
        uint8_t closing = 0;
        if ((code = CallReadByte(context, &closing)) != READ_OK) return code;
        // A wrong closing byte loses the frame; the byte is not a start byte.
        if (closing != kEndOfText || length == 0) continue;

        // The rest goes to the queue; should memory run out, the frame is
        // lost as a whole rather than delivered in part.
        if (length > 1 && !pbxrt::ByteQueuePush(&fifo, frame + 1, length - 1)) continue;
        *byte = frame[0];
        return READ_OK;
    }
}

}  // namespace pbxdrv
