// What every GoogleTest program of the project adds to GoogleTest's own run.
#pragma once

namespace testutil {

// Makes skipped tests visible to CTest: when the run had skipped tests and no
// failure, the end of the run prints one line per skipped test with its
// reason and then "qvrtest: <n> test(s) skipped", which qvr_add_test
// (cmake/Wine.cmake) reports as a skipped test. A run with a failure prints
// no such line, so a failure is never hidden behind a skip. Call after
// InitGoogleTest.
void ReportSkipsToCTest();

}  // namespace testutil
