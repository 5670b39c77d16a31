/*
 * Pins how ring_view walks a container as a ring. Each range-for starts at a stored cursor and
 * wraps round at most once. A walk stopped early leaves the cursor just after the last element
 * visited, while a full pass leaves it one place after its own start. The cursor is reduced modulo
 * the container's size at the time of the walk, so the container may grow or shrink between walks.
 */
#include "shared/ring_view.h"

#include <gtest/gtest.h>

#include <vector>

using vorn::util::ring_view;

namespace {

// Walks the view, stopping after `stop_after` elements (all when negative); returns the
// elements visited.
std::vector<int> walk(ring_view<std::vector<int>>& view, int stop_after = -1) {
    std::vector<int> seen;
    // Breaking out of the loop is what stops a walk, and the view records how far the walk got.
    for (int v : view) {
        seen.push_back(v);
        if (stop_after >= 0 && static_cast<int>(seen.size()) == stop_after) break;
    }
    return seen;
}

}  // namespace

TEST(RingView, StoppedWalkResumesAfterTheLastElement) {
    std::vector<int> v{10, 20, 30};
    ring_view<std::vector<int>> view(v);
    EXPECT_EQ(walk(view, 2), (std::vector<int>{10, 20}));
    EXPECT_EQ(walk(view), (std::vector<int>{30, 10, 20}));
}

TEST(RingView, CompleteWalkStartsOnePlaceLater) {
    std::vector<int> v{10, 20, 30};
    ring_view<std::vector<int>> view(v);
    EXPECT_EQ(walk(view), (std::vector<int>{10, 20, 30}));
    EXPECT_EQ(walk(view), (std::vector<int>{20, 30, 10}));
    EXPECT_EQ(walk(view), (std::vector<int>{30, 10, 20}));
    EXPECT_EQ(walk(view), (std::vector<int>{10, 20, 30}));
}

TEST(RingView, EmptyVectorYieldsNothingAndMovesTheCursor) {
    std::vector<int> v;
    ring_view<std::vector<int>> view(v);
    EXPECT_TRUE(walk(view).empty());
    // The cursor is now 1: once elements exist the next walk starts at index 1.
    v = {1, 2, 3};
    EXPECT_EQ(walk(view), (std::vector<int>{2, 3, 1}));
}

TEST(RingView, CursorIsTakenModuloTheCurrentSize) {
    std::vector<int> v{1, 2, 3, 4, 5};
    ring_view<std::vector<int>> view(v);
    walk(view, 4);  // next start: index 4
    v.resize(3);
    EXPECT_EQ(walk(view), (std::vector<int>{2, 3, 1}));  // 4 % 3 = 1
}

TEST(RingView, StopOnFirstElementAdvancesByOne) {
    std::vector<int> v{1, 2, 3};
    ring_view<std::vector<int>> view(v);
    EXPECT_EQ(walk(view, 1), (std::vector<int>{1}));
    EXPECT_EQ(walk(view, 1), (std::vector<int>{2}));
    EXPECT_EQ(walk(view, 1), (std::vector<int>{3}));
    EXPECT_EQ(walk(view, 1), (std::vector<int>{1}));
}

TEST(RingView, ElementsCanBeModifiedThroughTheWalk) {
    std::vector<int> v{1, 2, 3};
    ring_view<std::vector<int>> view(v);
    // The walk yields references into the container, so the writes land in v.
    for (int& x : view) x *= 10;
    EXPECT_EQ(v, (std::vector<int>{10, 20, 30}));
}
