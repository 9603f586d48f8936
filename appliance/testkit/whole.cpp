/*
 * Runs each selected GoogleTest test as a process of its own, started through StartSibling with a
 * command filtered to that one test, several at a time, and folds their outputs into one
 * GoogleTest-like report. EachAlone, registered as a global environment, takes over in SetUp once
 * GoogleTest has applied filter, sharding and seed. It orders the names, RunAll starts and polls
 * the siblings, Judge turns each one's captured output and status into a verdict, and PrintSummary
 * closes each repeat. The process then exits with the run's status. RUN_ALL_TESTS runs tests
 * itself only when fewer than two were selected, which is the case of every sibling.
 */
#include "vakotest/whole.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "vakotest/nested.h"
#include "vakotest/run.h"

// Read by TestCommand to pass this process's environment on to each sibling.
extern char **environ;

namespace vakotest {

namespace {

// A test that has not ended after ctest's limit for one (cmake/vako.cmake)
// hangs: a guard, never a measure.
constexpr int64_t kHangMs = 300 * 1000;

// Names as Suite.Test, in registration order, of the tests should_run() marks, that is, those left
// after the filter and this process's shard.
std::vector<std::string> SelectedTests()
{
    std::vector<std::string> names;
    const testing::UnitTest &unit = *testing::UnitTest::GetInstance();
    for (int i = 0; i < unit.total_test_suite_count(); ++i) {
        const testing::TestSuite &suite = *unit.GetTestSuite(i);
        for (int j = 0; j < suite.total_test_count(); ++j)
            if (suite.GetTestInfo(j)->should_run())
                names.push_back(std::string(suite.name()) + "." + suite.GetTestInfo(j)->name());
    }
    return names;
}

// One generator and one Fisher-Yates walk: a seed gives the same order on
// every machine and build.
void Shuffle(std::vector<std::string> &names, int seed)
{
    std::minstd_rand random(static_cast<uint32_t>(seed));
    // For each i from the size down to 2, slot i-1 swaps with random() % i in [0, i), so the same
    // --gtest_random_seed repeats a failing order.
    for (size_t i = names.size(); i > 1; --i)
        std::swap(names[i - 1], names[random() % i]);
}

// How many tests run at once.
size_t Jobs()
{
    const char *asked = getenv("VAKOTEST_JOBS");
    // An unset VAKOTEST_JOBS uses the online processors; a value strtol reads as 0 or below, such
    // as "abc" or "-2", falls to 1 on the next line, as does a sysconf failure (-1).
    long n = asked ? strtol(asked, nullptr, 10) : sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<size_t>(n) : 1;
}

// The command of one test: this binary, in this process's environment but
// for the sharding this process has done already.
std::vector<std::string> TestCommand(const std::string &name)
{
    // env -i clears the inherited environment and sets back each NAME=VALUE word, so dropping the
    // sharding variables keeps the sibling from sharding again: under GTEST_TOTAL_SHARDS=4 it
    // could find its one test outside its shard and run nothing.
    std::vector<std::string> argv = {"/usr/bin/env", "-i"};
    for (char **e = environ; *e; ++e) {
        std::string_view v(*e);
        if (!v.starts_with("GTEST_TOTAL_SHARDS=") && !v.starts_with("GTEST_SHARD_INDEX=") &&
            !v.starts_with("GTEST_SHARD_STATUS_FILE="))
            argv.emplace_back(v);
    }
    for (std::string &word : ThisProgramCommand())
        argv.push_back(std::move(word));
    // brief=0 and color=no keep the plain "[       OK ] " lines IsTestEnd looks for; repeat=1
    // because EachAlone does the repeating.
    argv.insert(argv.end(), {"--gtest_filter=" + name, "--gtest_repeat=1", "--gtest_brief=0", "--gtest_color=no"});
    if (GTEST_FLAG_GET(also_run_disabled_tests))
        argv.push_back("--gtest_also_run_disabled_tests");
    return argv;
}

enum class Kind { kPassed, kSkipped, kFailed };

// One started sibling: out carries its output, conn the status text it sends, each -1 once closed;
// started (MonotonicMs) times the hang guard.
struct Running {
    std::string name;
    int conn = -1, out = -1;
    std::string output, status;
    int64_t started = 0;
};

bool IsTestEnd(std::string_view line, std::string_view name)
{
    for (std::string_view tag : {"[       OK ] ", "[  FAILED  ] ", "[  SKIPPED ] "}) {
        if (!line.starts_with(tag))
            continue;
        std::string_view rest = line.substr(tag.size());
        // Only the whole name counts: S.T ends at the line's end or before " (5 ms)", so "[
        // OK ] S.Tx (1 ms)" does not end S.T.
        if (rest.starts_with(name) && (rest.size() == name.size() || rest.substr(name.size()).starts_with(" (")))
            return true;
    }
    return false;
}

// GoogleTest's lines around the one test of a run, which the summary of
// this run replaces.
bool IsFrame(std::string_view line)
{
    for (std::string_view start : {"Note: Google Test filter = ", "Note: Randomizing tests' orders", "[==========]",
                                   "[----------]", "[  PASSED  ]", "[  FAILED  ]", "[  SKIPPED ]", "  YOU HAVE "})
        if (line.starts_with(start))
            return true;
    // The count of failed tests at the end.
    std::string_view count = line.substr(std::min(line.find_first_not_of(' '), line.size()));
    // Example: "  2 FAILED TESTS" gives count "2 FAILED TESTS" and tail " FAILED TESTS"; tail
    // being shorter proves at least one digit was there.
    std::string_view tail = count.substr(std::min(count.find_first_not_of("0123456789"), count.size()));
    return line.empty() || (tail.size() < count.size() && (tail == " FAILED TEST" || tail == " FAILED TESTS"));
}

// What the run of r says: its output without GoogleTest's frame, and how it
// went.  A test passed when it ended so and its run with status 0.
Kind Judge(const Running &r, bool hung, std::string &text)
{
    // A last line without '\n' is kept too.
    std::vector<std::string_view> lines;
    std::string_view all(r.output);
    while (!all.empty()) {
        size_t nl = all.find('\n');
        lines.push_back(all.substr(0, nl));
        all.remove_prefix(nl == std::string_view::npos ? all.size() : nl + 1);
    }
    const std::string run = "[ RUN      ] " + r.name;
    // begin is lines.size() when the RUN line is absent; end then equals it, and the kept range
    // below covers no line.
    size_t begin = std::find(lines.begin(), lines.end(), run) - lines.begin();
    size_t end = begin;
    while (end < lines.size() && !IsTestEnd(lines[end], r.name))
        ++end;
    // Inside [begin, end] every line is kept, even one that looks like frame, such as a test's own
    // "[----------]"; outside, frame lines are dropped.
    for (size_t i = 0; i < lines.size(); ++i)
        if ((i >= begin && i <= end) || !IsFrame(lines[i]))
            text.append(lines[i]).append("\n");
    // An empty status, a sibling that sent none, reads as -1.
    int status = r.status.empty() ? -1 : atoi(r.status.c_str());
    std::string why;
    if (hung)
        why = "no end after " + std::to_string(kHangMs / 1000) + " s: ended";
    else if (begin == lines.size())
        why = "did not run: exit status " + std::to_string(status);
    else if (end == lines.size() || status != 0)
        why = "exit status " + std::to_string(status);
    // With no reason found, lines[end] is a real end line and its tag picks skipped; any other tag
    // counts as passed.
    if (why.empty())
        return lines[end].starts_with("[  SKIPPED ]") ? Kind::kSkipped : Kind::kPassed;
    // A sibling that never reached its test gets a RUN line of its own, so its failure reads like
    // any other.
    if (begin == lines.size())
        text.append(run).append("\n");
    text.append("[  FAILED  ] " + r.name + " (" + why + ")\n");
    return Kind::kFailed;
}

std::string Tests(size_t n) { return std::to_string(n) + (n == 1 ? " test" : " tests"); }

// skipped holds tests GoogleTest skipped and, under fail-fast, names never started.
struct Tally {
    size_t ran = 0, passed = 0;
    std::vector<std::string> skipped, failed;
};

// Runs names, Jobs() at a time, printing each one's output as it ends.
Tally RunAll(const std::vector<std::string> &names)
{
    Tally tally;
    // brief prints only failures' text; failFast stops starting tests after the first failure.
    const bool brief = GTEST_FLAG_GET(brief), failFast = GTEST_FLAG_GET(fail_fast);
    std::vector<Running> running;
    size_t next = 0;
    const size_t jobs = Jobs();
    // Reports r once: a nonempty notStarted is StartSibling's error and fails the test without
    // Judge. The text is flushed at once so each test's output appears as it ends, then whichever
    // of conn and out is still open is closed.
    auto finish = [&](Running &r, const std::string &notStarted, bool hung) {
        std::string text;
        Kind kind = Kind::kFailed;
        if (notStarted.empty())
            kind = Judge(r, hung, text);
        else
            text = "[ RUN      ] " + r.name + "\n" + notStarted + "\n[  FAILED  ] " + r.name + "\n";
        if (kind == Kind::kFailed || !brief)
            fputs(text.c_str(), stdout);
        fflush(stdout);
        ++tally.ran;
        if (kind == Kind::kPassed)
            ++tally.passed;
        else
            (kind == Kind::kSkipped ? tally.skipped : tally.failed).push_back(r.name);
        for (int fd : {r.conn, r.out})
            if (fd >= 0)
                close(fd);
    };
    for (;;) {
        // Fills free slots up to jobs: with jobs 4 and 10 names, four start and each finished one
        // lets the next in.
        while (next < names.size() && running.size() < jobs && !(failFast && !tally.failed.empty())) {
            Running r;
            r.name = names[next++];
            Sibling sibling = StartSibling(TestCommand(r.name));
            r.conn = sibling.conn;
            r.out = sibling.out;
            r.started = MonotonicMs();
            if (sibling.error.empty())
                running.push_back(std::move(r));
            else
                finish(r, sibling.error, false);
        }
        // Nothing runs and nothing more may start: every name was started, or fail-fast holds back
        // the rest.
        if (running.empty())
            break;
        std::vector<pollfd> fds;
        int64_t now = MonotonicMs(), wait = kHangMs;
        for (const Running &r : running) {
            // Closed descriptors are -1, which poll ignores; running[i] has out at 2*i and conn at
            // 2*i+1.
            fds.push_back({r.out, static_cast<short>(r.out >= 0 ? POLLIN : 0), 0});
            fds.push_back({r.conn, static_cast<short>(r.conn >= 0 ? POLLIN : 0), 0});
            // The wait ends at the earliest hang deadline: a test started 290 s ago caps it at
            // 10000 ms, one past its limit at 0.
            wait = std::min(wait, std::max<int64_t>(0, r.started + kHangMs - now));
        }
        // EINTR only cuts this wait short; the loop polls again.
        if (poll(fds.data(), fds.size(), static_cast<int>(wait)) < 0 && errno != EINTR)
            throw std::runtime_error(std::string("poll: ") + strerror(errno));
        now = MonotonicMs();
        for (size_t i = 0; i < running.size(); ++i) {
            Running &r = running[i];
            char buf[65536];
            if (fds[2 * i].revents) {
                // A read of 0 is the end of output; an error other than EINTR is handled as that
                // end too.
                ssize_t n = read(r.out, buf, sizeof buf);
                if (n > 0) {
                    r.output.append(buf, static_cast<size_t>(n));
                } else if (n == 0 || errno != EINTR) {
                    close(r.out);
                    r.out = -1;
                }
            }
            if (fds[2 * i + 1].revents) {
                // The status arrives as text and is parsed by Judge once both descriptors have
                // closed.
                ssize_t n = recv(r.conn, buf, sizeof buf, 0);
                if (n > 0) {
                    r.status.append(buf, static_cast<size_t>(n));
                } else if (n == 0 || errno != EINTR) {
                    close(r.conn);
                    r.conn = -1;
                }
            }
        }
        // Walking backwards lets erase drop entries without shifting those still to check; fds is
        // rebuilt next round.
        for (size_t i = running.size(); i-- > 0;) {
            Running &r = running[i];
            bool hung = now - r.started >= kHangMs;
            // Closing the connection ends the sibling.
            if (hung || (r.out < 0 && r.conn < 0)) {
                finish(r, "", hung);
                running.erase(running.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
    }
    // Names fail-fast never started count as skipped.
    for (; next < names.size(); ++next)
        tally.skipped.push_back(names[next]);
    return tally;
}

// Prints GoogleTest's closing lines for one iteration, the "N FAILED TESTS" count included, as
// IsFrame strips them from each sibling's output.
void PrintSummary(const Tally &tally, size_t suites, int64_t ms)
{
    printf("[==========] %s from %s ran, each in an appliance of its own. (%lld ms total)\n", Tests(tally.ran).c_str(),
           (std::to_string(suites) + (suites == 1 ? " test suite" : " test suites")).c_str(),
           static_cast<long long>(ms));
    printf("[  PASSED  ] %s.\n", Tests(tally.passed).c_str());
    if (!tally.skipped.empty()) {
        printf("[  SKIPPED ] %s, listed below:\n", Tests(tally.skipped.size()).c_str());
        for (const std::string &name : tally.skipped)
            printf("[  SKIPPED ] %s\n", name.c_str());
    }
    if (!tally.failed.empty()) {
        printf("[  FAILED  ] %s, listed below:\n", Tests(tally.failed.size()).c_str());
        for (const std::string &name : tally.failed)
            printf("[  FAILED  ] %s\n", name.c_str());
        printf("\n%3zu FAILED %s\n", tally.failed.size(), tally.failed.size() == 1 ? "TEST" : "TESTS");
    }
    fflush(stdout);
}

// Takes over when GoogleTest has chosen the tests (filter, sharding) and
// the seed: with several, they run as whole.h says and this process ends
// with the run's status; one runs here.
class EachAlone : public testing::Environment {
public:
    void SetUp() override
    {
        std::vector<std::string> names = SelectedTests();
        // One test or none: returning lets GoogleTest run it here, as in each sibling, whose
        // filter names a single test.
        if (names.size() < 2)
            return;
        // Suites are counted only for the summary's first line.
        std::set<std::string> suites;
        for (const std::string &name : names)
            suites.insert(name.substr(0, name.find('.')));
        printf("[----------] Each test runs in an appliance of its own, %zu at a time.\n",
               std::min(Jobs(), names.size()));
        int seed = testing::UnitTest::GetInstance()->random_seed();
        const int repeat = GTEST_FLAG_GET(repeat);
        int status = 0;
        // A negative repeat, as with --gtest_repeat=-1, loops until the process is stopped.
        for (int i = 0; repeat < 0 || i < repeat; ++i) {
            if (i > 0) {
                printf("\nRepeating all tests (iteration %d) . . .\n\n", i + 1);
                if (GTEST_FLAG_GET(shuffle)) {
                    // GoogleTest's next seed.
                    seed = seed % 99999 + 1;
                    printf("Note: Randomizing tests' orders with a seed of %d .\n", seed);
                }
            }
            // Each iteration shuffles a fresh copy of the registration order with that iteration's
            // seed.
            std::vector<std::string> order = names;
            if (GTEST_FLAG_GET(shuffle))
                Shuffle(order, seed);
            int64_t t0 = MonotonicMs();
            Tally tally = RunAll(order);
            PrintSummary(tally, suites.size(), MonotonicMs() - t0);
            // One failing iteration makes the exit status 1 even when later ones pass.
            if (!tally.failed.empty())
                status = 1;
        }
        fflush(nullptr);
        // _exit keeps RUN_ALL_TESTS from running the tests again in this process; it flushes no
        // stdio, hence the fflush before.
        _exit(status);
    }
};

} // namespace

// Must run before RUN_ALL_TESTS, which calls the environment's SetUp; GoogleTest takes ownership
// of the pointer.
void RunEachTestInAnApplianceOfItsOwn() { testing::AddGlobalTestEnvironment(new EachAlone); }

} // namespace vakotest
