// A bar chart as SVG, drawn by pbxhost: one bar per labelled value, the
// largest filling the height, with the labels below and the values above.
// Presentation attributes only (no style attribute), so the pages' policy
// needs no inline style.
#pragma once

#include <string>
#include <vector>

namespace pbxhost {

struct ChartBar {
    std::string label;
    double value = 0;
    std::string shown;  // the value as the bar's text
};

// An empty text when there are no bars. At most `maxBars` are drawn.
std::string BarChartSvg(const std::vector<ChartBar>& bars, const std::string& caption, size_t maxBars = 62);

}  // namespace pbxhost
