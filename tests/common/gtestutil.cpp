/*
 * Adds a GoogleTest event listener that reports skipped tests in a form CTest can pick up.
 * ReportSkipsToCTest appends the listener, and at the end of the program it walks every suite and
 * test, printing the reason for each skip and then a total. SkipReason pulls a one-line reason out
 * of a test's result parts.
 */
#include "tests/common/gtestutil.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace testutil {
namespace {

// The first line of the message a skipped test gave (GTEST_SKIP() << ...).
std::string SkipReason(const testing::TestResult& result) {
    // Only the first skipped part counts. Trace: "Skipped: no GPU\nmore" is cut at the newline,
    // loses its "Skipped" prefix to give ": no GPU", and then loses the leading colon and space to
    // give "no GPU".
    for (int i = 0; i < result.total_part_count(); ++i) {
        const testing::TestPartResult& part = result.GetTestPartResult(i);
        if (!part.skipped()) continue;
        std::string message = part.message() ? part.message() : "";
        const size_t end = message.find('\n');
        if (end != std::string::npos) message.resize(end);
        if (message.rfind("Skipped", 0) == 0) message.erase(0, 7);
        while (!message.empty() && (message[0] == ' ' || message[0] == ':')) message.erase(0, 1);
        return message.empty() ? "no reason given" : message;
    }
    return "no reason given";
}

class SkipReport : public testing::EmptyTestEventListener {
public:
    void OnTestProgramEnd(const testing::UnitTest& unit) override {
        // Any failure, or no skip at all, prints nothing.
        if (!unit.Passed() || unit.skipped_test_count() == 0) return;
        for (int s = 0; s < unit.total_test_suite_count(); ++s) {
            const testing::TestSuite& suite = *unit.GetTestSuite(s);
            for (int t = 0; t < suite.total_test_count(); ++t) {
                const testing::TestInfo& info = *suite.GetTestInfo(t);
                // Tests left out by a filter report should_run() false and are not listed.
                if (!info.should_run() || !info.result()->Skipped()) continue;
                std::printf("qvrtest: skipped %s.%s: %s\n", suite.name(), info.name(),
                            SkipReason(*info.result()).c_str());
            }
        }
        const int n = unit.skipped_test_count();
        // n = 1 prints "1 test skipped", and n = 3 prints "3 tests skipped".
        std::printf("qvrtest: %d test%s skipped\n", n, n == 1 ? "" : "s");
        std::fflush(stdout);
    }
};

}  // namespace

// GoogleTest's listener list takes ownership of the new listener and deletes it.
void ReportSkipsToCTest() { testing::UnitTest::GetInstance()->listeners().Append(new SkipReport); }

}  // namespace testutil
