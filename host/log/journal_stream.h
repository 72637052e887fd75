// Whether the program's output is the journal's stream. systemd connects
// a service's standard output and error to the journal and says so in
// JOURNAL_STREAM, "DEVICE:INODE" of that stream; a descriptor is the journal
// while its fstat gives the same pair (a program started from the service
// with its output elsewhere inherits the variable, not the stream).
#pragma once

#include <cstdint>

#include "host/log/log_writer.h"

namespace pbxhost {

// JOURNAL_STREAM's two decimal numbers; false when `text` is null or not of that form.
bool ParseJournalStream(const char* text, uint64_t& device, uint64_t& inode);

// True when `fd` is the stream `journalStream` names.
bool IsJournalStream(const char* journalStream, int fd);

// Where the lines go for a program whose standard output is `messagesFd`
// and standard error `notesFd`. When either is the journal's stream, every
// line goes there, each with its "<N>" prefix: one stream keeps the lines
// in their order and whole, and the journal keeps each line's priority
// (systemd gives both descriptors the same stream when both are the
// journal; standard error is taken when both are). Otherwise the driver's
// messages go to standard output and pbxhost's own lines to standard
// error, as plain text.
LogDestination ChooseLogDestination(const char* journalStream, int messagesFd, int notesFd);

}  // namespace pbxhost
