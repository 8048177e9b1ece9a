// Proxy scripts: FindProxyForURL(url, host) run by an embedded JavaScript
// engine, with the helper functions browsers give such scripts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace Kestrane::Platform {

class Network;

// False when the program was built without a script engine.
bool ProxyScriptEngineAvailable();
// Whether a script that never returns is stopped (after 3 s); the packaged
// engine without its source cannot do that.
bool ProxyScriptTimeLimited();

// Runs the script's FindProxyForURL; `result` gets its answer as the script
// wrote it ("PROXY host:port; DIRECT"). ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT
// for a script that does not compile, throws, or answers no text.
// dnsResolve and isResolvable ask `network` (none: nothing resolves).
int32_t RunProxyScript(std::string_view script, const std::string& url, const std::string& host,
                       Network* network, std::string* result);

}  // namespace Kestrane::Platform
