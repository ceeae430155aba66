/*
 * Compares the Host and Origin headers purely as text, resolving no name: loopback_host() takes
 * off a valid port and matches what is left, and same_origin() compares the Origin with the whole
 * Host.
 */
#include "view/view_checks.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string>

namespace {

bool same_letters(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // tolower is undefined for negative values, which a plain char may hold.
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

bool loopback_host(std::string_view host) {
    std::string_view name = host;
    // The port, if any: a tunnel or a forward may bring the page to any port of the browser's.
    const std::size_t colon = host.rfind(':');
    // In a bare "[::1]" the last colon belongs to the address; "[::1]:8080" does not end in a
    // bracket, so its port is split off.
    if (colon != std::string_view::npos && !host.ends_with(']')) {
        const std::string_view digits = host.substr(colon + 1);
        unsigned port = 0;
        const auto [end, error] =
            std::from_chars(digits.data(), digits.data() + digits.size(), port);
        // "localhost:", "localhost:80x" and "localhost:0" all fail here.
        if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size() ||
            port == 0 || port > 65535) {
            return false;
        }
        name = host.substr(0, colon);
    }
    return name == "127.0.0.1" || name == "[::1]" || same_letters(name, "localhost");
}

bool same_origin(std::string_view origin, std::string_view host) {
    constexpr std::string_view scheme = "http://";
    // The port is compared too, so a page on another loopback port does not match.
    return origin.starts_with(scheme) && same_letters(origin.substr(scheme.size()), host);
}
