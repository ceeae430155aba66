#include "view/view_checks.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace {

bool same_letters(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

bool loopback_host(std::string_view host, int port) {
    std::string suffix = ":";
    suffix += std::to_string(port);
    std::string_view name = host;
    if (name.ends_with(suffix)) {
        name.remove_suffix(suffix.size());
    } else if (port != 80) {
        return false;
    }
    return name == "127.0.0.1" || name == "[::1]" || same_letters(name, "localhost");
}

bool same_origin(std::string_view origin, std::string_view host) {
    constexpr std::string_view scheme = "http://";
    return origin.starts_with(scheme) && same_letters(origin.substr(scheme.size()), host);
}
