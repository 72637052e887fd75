#include "command/category_change.h"

#include "command/command_port.h"
#include "common/messages.h"
#include "core/host_calls.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace pbxdrv {
namespace {

constexpr char kCommandFormat[] = "EXCAC:DIR=%s,CAT=%s;";
constexpr size_t kCommandBufferSize = 1024;

constexpr size_t kAnswerLineCapacity = 1024;
constexpr char kExecutedKeyword[] = "EXECUTED";
constexpr char kRefusedKeyword[] = "NOT ACCEPTED";
constexpr uint8_t kCarriageReturn = '\r';

enum class Answer { Executed, Refused, Missing, LinkAborted };

// Reads answer lines until one holds an outcome keyword (exact case,
// anywhere in the line; "EXECUTED" wins when both appear).
Answer ReadAnswer(const DriverContext& context) {
    char line[kAnswerLineCapacity + 1];
    size_t length = 0;
    for (int received = 0; received < kReadingPhaseByteLimit; ++received) {
        uint8_t byte = 0;
        int code = CallReadByte(context, &byte);
        if (code == READ_ABORT) return Answer::LinkAborted;
        if (code != READ_OK) return Answer::Missing;
        if (byte == kCarriageReturn) {
            line[length] = 0;
            if (std::strstr(line, kExecutedKeyword)) return Answer::Executed;
            if (std::strstr(line, kRefusedKeyword)) return Answer::Refused;
            length = 0;
            continue;
        }
        // LF and every other control byte, and bytes above 0x7F, are noise.
        if (!IsPrintableByte(byte)) continue;
        if (length < kAnswerLineCapacity) line[length++] = static_cast<char>(byte);
    }
    return Answer::Missing;
}

// Throws away what follows the outcome line; how it ends does not matter.
void DrainAfterAnswer(const DriverContext& context) { DrainPendingOutput(context, nullptr); }

}  // namespace

CategoryChangeResult ChangeCategory(const DriverContext& context, const char* directory, const char* category) {
    char command[kCommandBufferSize];
    int length = std::snprintf(command, sizeof command, kCommandFormat, directory, category);
    // The job loop refuses such fields before they get here; a command that
    // would be cut is never sent.
    if (length < 0 || static_cast<size_t>(length) >= sizeof command) {
        LogNow(context, messages::kCategoryNotChanged.c_str());
        return CategoryChangeResult::Unanswered;
    }

    switch (OpenCommandPort(context)) {
    case PortResult::Ready:
        break;
    case PortResult::NotReady:
        return CategoryChangeResult::Unanswered;
    case PortResult::LinkFailed:
        return CategoryChangeResult::LinkFailed;
    }

    if (SendEchoed(context, command, length) != PortResult::Ready || SendCarriageReturn(context) != PortResult::Ready) {
        LogNow(context, messages::kCategoryNotChanged.c_str());
        return CategoryChangeResult::LinkFailed;
    }

    switch (ReadAnswer(context)) {
    case Answer::Executed:
        LogNow(context, messages::kCategoryChanged.c_str());
        DrainAfterAnswer(context);
        return CategoryChangeResult::Answered;
    case Answer::Refused:
        LogNow(context, messages::kCategoryRefused.c_str());
        DrainAfterAnswer(context);
        return CategoryChangeResult::Answered;
    case Answer::Missing:
        LogNow(context, messages::kCategoryNotChanged.c_str());
        return CategoryChangeResult::Unanswered;
    case Answer::LinkAborted:
        break;
    }
    return CategoryChangeResult::LinkFailed;
}

}  // namespace pbxdrv
