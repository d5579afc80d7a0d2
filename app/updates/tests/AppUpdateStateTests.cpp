#include "quillora/updates/AppUpdateState.h"

#include <gtest/gtest.h>

using namespace quillora;

TEST(AppUpdateState, ShowsThePendingUpdateAndTellsOnlyOfChanges) {
    updates::AppUpdateState state;
    int changes = 0;
    auto connection = state.changed.connect([&] { ++changes; });
    state.state().setReadyUpdate(policies::PendingUpdate{"2.0", std::nullopt});
    EXPECT_FALSE(state.visibleUpdate()) << "a ready update shows only once overdue";
    state.state().setPendingUpdate(policies::PendingUpdate{"2.1", "Faster saves"});
    ASSERT_TRUE(state.visibleUpdate());
    EXPECT_EQ(state.visibleUpdate()->version, "2.1");
    EXPECT_EQ(state.pendingUpdate()->summary, "Faster saves");
    state.state().setPendingUpdate(policies::PendingUpdate{"2.1", "Faster saves"});
    EXPECT_EQ(changes, 2);
}
