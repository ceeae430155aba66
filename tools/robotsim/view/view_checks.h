// Who may talk to the page's server. It listens on the loopback address, but that alone does not
// keep other sites out: a page from anywhere can make the browser send requests to 127.0.0.1,
// and a name of theirs can be made to resolve to it (DNS rebinding). So a request must name the
// server by a loopback Host, and whatever changes something (a button, a console line) must come
// from the page itself.
#pragma once

#include <string_view>

// 127.0.0.1, localhost (in any case) or [::1], with any port or none: the browser names the port
// it reached, which a tunnel (ssh -L 9000:127.0.0.1:PORT) makes another than the server's.
bool loopback_host(std::string_view host);
// The Origin of a request sent by the page that `host` served: "http://" and that Host.
bool same_origin(std::string_view origin, std::string_view host);
