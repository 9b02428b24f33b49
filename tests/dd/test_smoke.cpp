/*
 * Checks that a fully built test model registers exactly 488 items.
 */
#include "support/test_model.hpp"

TEST(Smoke, ModelRegistersAllItems) {
    test::TestModel m;
    EXPECT_EQ(m.registry.items().size(), 488u);
}
