// The script every page gets first in its head: the page's external object
// (callc, asyncallc, asyncalld, getCom) talking to the host's loopback
// server, the host's page behaviour (key filter, context menu, no dragging of
// links, no file drop, navigation guard, element-id events) and the reports
// of the page's size.
#pragma once

#include <string>
#include <string_view>

namespace Kestrane::UI {

// The script text for a host at `base` ("http://127.0.0.1:PORT") with the
// session token.
// `admittedOrigin`: the origin of a start page from "ResUrl" that may also
// use the bridge; empty for none.
// `socketBase`: "ws://127.0.0.1:PORT" of the call-out stream's WebSocket;
// empty: the page uses the event stream.
std::string PageShimScript(std::string_view base, std::string_view token,
                           std::string_view admittedOrigin = {}, std::string_view socketBase = {});

// The page with the shim inserted first in its head (or in front of the page
// when it has no head).
std::string InjectPageShim(std::string_view html, std::string_view shimScript);

}  // namespace Kestrane::UI
