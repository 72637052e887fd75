/*
 * Builds a bar chart as one SVG string. A first pass over the bars to be drawn finds the largest
 * value, which sets the scale; a second gives each bar a slot of fixed width, with its rectangle,
 * its value above and its slanted label below. Coordinates go through Number and texts through
 * Html before they join the markup.
 */
#include "host/serve/chart.h"

#include <algorithm>
#include <cstdio>

#include "host/serve/html.h"

namespace pbxhost {

namespace {

std::string Number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

}  // namespace

std::string BarChartSvg(const std::vector<ChartBar>& bars, const std::string& caption, size_t maxBars) {
    if (bars.empty()) {
        return {};
    }
    // Only the bars drawn set the scale, so a larger one past maxBars does not flatten them.
    const size_t count = std::min(bars.size(), maxBars);
    double largest = 0;
    for (size_t index = 0; index < count; ++index) {
        largest = std::max(largest, bars[index].value);
    }
    const double slot = 40;
    const double chartHeight = 200;
    const double top = 20;
    const double bottom = 60;
    // Room on the left for the first label, which slants down to the left.
    const double left = 50;
    const double width = left + slot * static_cast<double>(count) + 10;
    const double height = top + chartHeight + bottom;
    std::string svg = "<svg class=\"chart\" xmlns=\"http://www.w3.org/2000/svg\" role=\"img\" width=\"" +
                      Number(width) + "\" height=\"" + Number(height) + "\" viewBox=\"0 0 " + Number(width) + " " +
                      Number(height) + "\" aria-label=\"" + Html(caption) + "\">\n<title>" + Html(caption) +
                      "</title>\n";
    svg += "<line x1=\"" + Number(left) + "\" y1=\"" + Number(top + chartHeight) + "\" x2=\"" + Number(width - 10) +
           "\" y2=\"" + Number(top + chartHeight) + "\" stroke=\"currentColor\" stroke-width=\"1\"/>\n";
    for (size_t index = 0; index < count; ++index) {
        const ChartBar& bar = bars[index];
        // A negative value gets no height, and with no value above zero the division is skipped.
        // With a largest of 100, a value of 25 gives 25 / 100 * 200 = 50, so y is 20 + 200 - 50 =
        // 170.
        const double barHeight = largest > 0 ? std::max(0.0, bar.value) / largest * chartHeight : 0;
        const double x = left + slot * static_cast<double>(index) + 6;
        const double y = top + chartHeight - barHeight;
        svg += "<g><rect x=\"" + Number(x) + "\" y=\"" + Number(y) + "\" width=\"" + Number(slot - 12) +
               "\" height=\"" + Number(barHeight) + "\"><title>" + Html(bar.label + ": " + bar.shown) +
               "</title></rect>";
        svg += "<text x=\"" + Number(x + (slot - 12) / 2) + "\" y=\"" + Number(y - 4) + "\" text-anchor=\"middle\">" +
               Html(bar.shown) + "</text>";
        // The label turns about its own end, which so stays under the middle of the bar: for the
        // first bar at x = 56 + 14 = 70, y = 232.
        svg += "<text x=\"" + Number(x + (slot - 12) / 2) + "\" y=\"" + Number(top + chartHeight + 12) +
               "\" text-anchor=\"end\" transform=\"rotate(-45 " + Number(x + (slot - 12) / 2) + " " +
               Number(top + chartHeight + 12) + ")\">" + Html(bar.label) + "</text></g>\n";
    }
    svg += "</svg>\n";
    if (bars.size() > count) {
        svg += "<p>The chart shows the first " + std::to_string(count) + " of " + std::to_string(bars.size()) +
               " bars; the table has them all.</p>\n";
    }
    return svg;
}

}  // namespace pbxhost
