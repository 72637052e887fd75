// Small helpers shared by the simulator tests: an instance made from the
// compact option text, and readers of what it sent that know nothing of
// the simulator's own code.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/split_lines.h"

#include "sim/simulator.h"

namespace simtest {

struct SimulatorDeleter {
    void operator()(pbxsim::Simulator* simulator) const { pbxsim::DestroySimulator(simulator); }
};
using SimulatorHandle = std::unique_ptr<pbxsim::Simulator, SimulatorDeleter>;

inline SimulatorHandle MakeSimulator(const std::string& text) {
    pbxsim::SimulatorOptions options;
    std::string error;
    EXPECT_TRUE(pbxsim::ParseOptions(text, options, error)) << error;
    SimulatorHandle simulator(pbxsim::CreateSimulator(options, error));
    EXPECT_NE(simulator, nullptr) << error;
    return simulator;
}

// Everything the simulator has ready at nowMs, taken in small reads so
// that segment boundaries are crossed.
inline std::string TakeAll(pbxsim::Simulator& simulator, int64_t nowMs, size_t limit = 1 << 22) {
    std::string bytes;
    uint8_t buffer[61];
    while (bytes.size() < limit) {
        const size_t got = pbxsim::Transmit(simulator, buffer, sizeof buffer, nowMs);
        if (got == 0) {
            break;
        }
        bytes.append(reinterpret_cast<const char*>(buffer), got);
    }
    return bytes;
}

inline void Send(pbxsim::Simulator& simulator, const std::string& text, int64_t nowMs) {
    pbxsim::Receive(simulator, reinterpret_cast<const uint8_t*>(text.data()), text.size(), nowMs);
}

using testtext::SplitLines;

struct Frame {
    size_t declaredLength = 0;
    std::string data;
    uint8_t closingByte = 0;
};

struct FramedStream {
    std::vector<Frame> frames;
    std::string outside;  // bytes between frames
    bool truncated = false;
};

// Reads frames exactly as laid out: STX, length low, length high, that
// many data bytes, one closing byte.  Bytes before an STX are "outside".
inline FramedStream ReadFrames(const std::string& stream) {
    FramedStream result;
    size_t position = 0;
    while (position < stream.size()) {
        if (static_cast<uint8_t>(stream[position]) != 0x02) {
            result.outside += stream[position++];
            continue;
        }
        if (position + 3 > stream.size()) {
            result.truncated = true;
            break;
        }
        Frame frame;
        frame.declaredLength =
            static_cast<uint8_t>(stream[position + 1]) + 256u * static_cast<uint8_t>(stream[position + 2]);
        if (position + 3 + frame.declaredLength + 1 > stream.size()) {
            result.truncated = true;
            break;
        }
        frame.data = stream.substr(position + 3, frame.declaredLength);
        frame.closingByte = static_cast<uint8_t>(stream[position + 3 + frame.declaredLength]);
        result.frames.push_back(frame);
        position += 4 + frame.declaredLength;
    }
    return result;
}

// The text that frames with a correct closing byte carry, joined.
inline std::string GoodFrameText(const FramedStream& stream) {
    std::string text;
    for (const Frame& frame : stream.frames) {
        if (frame.closingByte == 0x03) {
            text += frame.data;
        }
    }
    return text;
}

}  // namespace simtest
