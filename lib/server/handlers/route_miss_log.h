// The rate-limited line of a message that found no route: one limiter per call site (a
// function-local network::log_rate_limit with a 60 s window and 600 notable lines), shared
// text for every site.
// Threads: any; the limiter is atomic.
#pragma once

#include <string>

namespace vorn {

namespace network {
class log_rate_limit;
}

// Writes, when the limiter began a new window since its last use, the warning "[RouteMiss]
// window summary -- site:<site> suppressed:<n> window_s:<window> notable_max:<max>" (taking the
// suppressed count), then, when the limiter admits a notable line, the warning "[RouteMiss]
// site=<site> target=<target> reason=<reason>"; otherwise the line counts as suppressed.
void log_route_miss(network::log_rate_limit& limit, const char* site, const std::string& target,
                    const char* reason);

}  // namespace vorn
