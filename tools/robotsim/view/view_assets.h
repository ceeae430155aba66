// The page's files, built into robotsim from page/: nothing is served from disk.
#pragma once

#include <string_view>

extern const std::string_view page_html;
extern const std::string_view page_js;
extern const std::string_view page_css;
extern const std::string_view page_icon;
