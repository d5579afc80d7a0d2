/*
 * Checks that a subscriber to one service type gets that type's whole current set after each
 * advert or withdrawal, and nothing once unsubscribed.
 */
#include <gtest/gtest.h>

#include "quillora/platform/net/ServiceBrowser.h"

using namespace quillora::platform::net;

TEST(InProcessServiceRegistry, ReportsWholeSetOnEveryChange) {
    InProcessServiceRegistry registry;
    std::vector<std::size_t> sizes;
    const int id = registry.subscribe("_qlora-pair._tcp", [&](const auto& set) { sizes.push_back(set.size()); });
    registry.advertise({"MAC-1", "_qlora-pair._tcp", "local.", 4000});
    registry.advertise({"MAC-2", "_qlora-pair._tcp", "local.", 4001});
    registry.advertise({"other", "_qlora-back._tcp", "local.", 4002});
    registry.withdraw("MAC-1", "_qlora-pair._tcp");
    registry.unsubscribe(id);
    registry.advertise({"MAC-3", "_qlora-pair._tcp", "local.", 4003});
    // MAC-1 makes 1, MAC-2 makes 2, withdrawing MAC-1 leaves 1; the other type and the late MAC-3
    // add no entry.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 2, 1}));
    EXPECT_EQ(registry.browse("_qlora-pair._tcp").size(), 2u);
}
