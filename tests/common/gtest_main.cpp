// Main function of the test programs that need no script engine.
#include <gtest/gtest.h>

#include "tests/common/gtestutil.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    testutil::ReportSkipsToCTest();
    return RUN_ALL_TESTS();
}
