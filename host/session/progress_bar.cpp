/*
 * Draws the replay's bar through the log writer, overwriting one terminal line in place.
 * StartProgressBar must come first, as it sets the writer the others draw with; updates then pass
 * a throttle before they reach RedrawProgressBar, which records what was drawn and when.
 */
#include "host/session/progress_bar.h"

#include <cstdio>

namespace pbxhost {

namespace {

constexpr int kBarWidth = 40;

}  // namespace

void StartProgressBar(ProgressBar& bar, LogWriter& log) {
    bar = ProgressBar{};
    bar.log = &log;
    bar.enabled = log.IsTerminal(LogOutput::Notes);
}

void FormatProgressBar(double fraction, char* text, size_t size) {
    if (fraction < 0.0) {
        fraction = 0.0;
    }
    if (fraction > 1.0) {
        fraction = 1.0;
    }
    char filled[kBarWidth + 1];
    // Rounded down: 0.99 gives 39 of 40 marks, so the bar is full only at 1.0.
    const int full = static_cast<int>(fraction * kBarWidth);
    for (int index = 0; index < kBarWidth; ++index) {
        filled[index] = index < full ? '#' : '-';
    }
    filled[kBarWidth] = '\0';
    std::snprintf(text, size, "replay [%s] %5.1f%%", filled, fraction * 100.0);
}

void RedrawProgressBar(ProgressBar& bar, double fraction) {
    if (!bar.enabled || fraction < 0.0) {
        return;
    }
    // The carriage return puts the new bar over the old one; the text after it has a fixed width
    // up to 100.0%, so nothing of the old bar remains.
    char text[96] = {'\r'};
    FormatProgressBar(fraction, text + 1, sizeof text - 1);
    bar.log->Raw(LogOutput::Notes, text);
    bar.shown = true;
    bar.drawnPermille = static_cast<int>(fraction * 1000.0);
    bar.lastDraw = std::chrono::steady_clock::now();
}

void UpdateProgressBar(ProgressBar& bar, double fraction) {
    if (!bar.enabled || fraction < 0.0) {
        return;
    }
    const int permille = static_cast<int>(fraction * 1000.0);
    const auto now = std::chrono::steady_clock::now();
    // Fractions 0.5001 and 0.5004 are both 500 and draw once. The end, 1000, is exempt from the
    // time limit, or a fast finish would leave the bar short.
    if (permille == bar.drawnPermille ||
        (bar.shown && now - bar.lastDraw < std::chrono::milliseconds(100) && permille < 1000)) {
        return;
    }
    RedrawProgressBar(bar, fraction);
}

void HideProgressBar(ProgressBar& bar) {
    if (bar.enabled && bar.shown) {
        bar.log->Raw(LogOutput::Notes, "\r\033[K");
        bar.shown = false;
    }
}

}  // namespace pbxhost
