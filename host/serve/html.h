// The console's HTML: every value escaped where it is written, one frame
// for every page (its title, the menu, who is logged in), and the style
// sheet, served as a file of its own because the pages' policy allows no
// inline style or script.
#pragma once

#include <string>
#include <string_view>

namespace pbxhost {

// `text` for an HTML text or a quoted attribute value: & < > " ' escaped.
std::string Html(std::string_view text);

struct PageFrame {
    std::string title;
    std::string current;  // the menu's path shown as the current page
    std::string user;     // empty: nobody is logged in
    std::string role;
    std::string csrf;  // for the log-out form
    bool loginRequired = true;
};

// The page around `body`; or its start and its end, for a page written
// piece by piece.
std::string FramePage(const PageFrame& frame, const std::string& body);
std::string PageStart(const PageFrame& frame);
std::string PageEnd();

// A hidden form field.
std::string HiddenField(const std::string& name, const std::string& value);

// The style sheet, at /style.css.
const std::string& StyleSheet();

}  // namespace pbxhost
