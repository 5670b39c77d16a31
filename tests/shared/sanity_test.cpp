/*
 * Checks that severity levels stream as their names and that a value outside the named ones is
 * written as its number.
 */
#include <gtest/gtest.h>
#include "helper/boost_logger.h"
#include <sstream>

TEST(SeverityLevel, WrittenByName) {
    const std::pair<severity_level, const char*> cases[] = {
        {debug, "debug"}, {normal, "normal"}, {warning, "warning"}, {error, "error"},
        {critical, "critical"}, {static_cast<severity_level>(7), "7"}};
    for (const auto& c : cases) {
        std::ostringstream os;
        os << c.first;
        EXPECT_EQ(os.str(), c.second);
    }
}
