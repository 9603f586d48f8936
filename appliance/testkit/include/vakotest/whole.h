// A test binary run whole.  Each test may change its appliance as it likes
// (files, mounts, the kernel stand-in's chip, signal dispositions, the
// libraries' caches in its process), so with several tests selected inside
// an appliance each one runs in an appliance of its own: a sibling of this
// one (appliance/common/siblings.h), started as `<binary>
// --gtest_filter=<test>` with this process's environment.  This process
// only starts them, several at a time, and reports as GoogleTest does:
// each test's output when it has ended, then the summary; --gtest_shuffle,
// --gtest_random_seed, --gtest_repeat, --gtest_fail_fast and --gtest_brief
// hold for the run (no --gtest_output file is written).  One test selected
// runs in this process, as ctest runs each.
//
// VAKOTEST_JOBS=n runs n tests at a time (default: one per processor).
#pragma once

namespace vakotest {

// For main(), after InitGoogleTest and before RUN_ALL_TESTS: arranges the
// above (a GoogleTest environment that takes over when the tests to run are
// known).
void RunEachTestInAnApplianceOfItsOwn();

} // namespace vakotest
