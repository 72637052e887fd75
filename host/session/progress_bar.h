// A one-line progress bar on standard error for the replay of a capture,
// drawn only when standard error is a terminal. It is drawn through the
// log writer, so that it and the lines printed around it keep their order.
#pragma once

#include <chrono>
#include <cstddef>

#include "host/log/log_writer.h"

namespace pbxhost {

struct ProgressBar {
    bool enabled = false;
    bool shown = false;
    int drawnPermille = -1;
    std::chrono::steady_clock::time_point lastDraw{};
    LogWriter* log = nullptr;
};

// Enabled when the log's standard error is a terminal.
void StartProgressBar(ProgressBar& bar, LogWriter& log);
// fraction 0..1; redrawn at most ten times a second.
void UpdateProgressBar(ProgressBar& bar, double fraction);
// Takes the bar off the line, so that other output starts on a clean line.
void HideProgressBar(ProgressBar& bar);
// Draws the bar at `fraction` once more, regardless of the redraw limit.
void RedrawProgressBar(ProgressBar& bar, double fraction);
// The bar's text for a fraction, e.g. "[#####-----]  50.0%".
void FormatProgressBar(double fraction, char* text, size_t size);

}  // namespace pbxhost
