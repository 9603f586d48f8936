/*
 * Runs a named step of this test binary again inside a sandbox, and asks the appliance's siblings
 * service for a sibling process. Each NestedStep registers a function under a name in one
 * process-wide map when it is constructed. RunNested builds a command for VAKO_SANDBOX_PROGRAM
 * that ends with this program's own command, and passes the step's name in VAKOTEST_NESTED_STEP.
 * In the started program, RunNestedStepAsked finds that variable, removes it and runs the step.
 * StartSibling connects to the siblings socket and sends a command with stdin from /dev/null and
 * both outputs into one pipe; it returns the connection and the pipe's read end.
 */
#include "vakotest/nested.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <map>
#include <stdexcept>

#include "../common/siblings.h"

namespace vakotest {

namespace {

constexpr const char *kStepVariable = "VAKOTEST_NESTED_STEP";

std::map<std::string, std::function<int()>> &Steps()
{
    // A function-local static is built on first use, so NestedStep objects constructed during
    // other files' static initialization find the map ready, whatever the initialization order.
    static std::map<std::string, std::function<int()>> steps;
    return steps;
}

std::string ThisProgram()
{
    char path[PATH_MAX];
    // readlink writes no terminating null, so the string is built from the length n; a result of
    // zero or less throws.
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        throw std::runtime_error("RunNested: this program's path is unknown");
    return std::string(path, static_cast<size_t>(n));
}

} // namespace

// A later registration under the same name replaces the earlier one.
NestedStep::NestedStep(const char *name, std::function<int()> step) { Steps()[name] = std::move(step); }

std::vector<std::string> ThisProgramCommand()
{
    std::vector<std::string> argv;
#ifdef VAKO_STANDIN_EMULATOR
    // The emulator and its arguments, one word each.
    argv.insert(argv.end(), {VAKO_STANDIN_EMULATOR});
#endif
    argv.push_back(ThisProgram());
    return argv;
}

Sibling StartSibling(const std::vector<std::string> &argv)
{
    Sibling run;
    int pipe[2];
    // Close-on-exec keeps the pipe out of programs this process execs; the sibling gets its end
    // only through SendFds.
    if (pipe2(pipe, O_CLOEXEC) != 0) {
        run.error = std::string("pipe: ") + strerror(errno);
        return run;
    }
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int conn = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", vakoappliance::kSiblingsSocket);
    if (in < 0 || conn < 0 || connect(conn, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        run.error = std::string("no siblings at ") + vakoappliance::kSiblingsSocket + ": " + strerror(errno);
    } else if (std::string request = vakoappliance::SiblingRequest(argv);
               request.size() > vakoappliance::kSiblingRequestMax) {
        run.error = "a command of " + std::to_string(request.size()) + " bytes is too long for a sibling (at most " +
                    std::to_string(vakoappliance::kSiblingRequestMax) + ")";
    } else {
        // The write end goes in twice, so the sibling's stdout and stderr arrive as one stream at
        // run.out.
        int stdio[3] = {in, pipe[1], pipe[1]};
        if (!vakoappliance::SendFds(conn, stdio, 3, request))
            run.error = std::string("cannot ask for a sibling: ") + strerror(errno);
    }
    // Closed in every case: the sibling holds its own copies once they are sent, and a write end
    // kept here would stop run.out from ever reaching end of file.
    for (int fd : {in, pipe[1]})
        if (fd >= 0)
            close(fd);
    // On error neither the connection nor the read end is handed out.
    if (!run.error.empty()) {
        for (int fd : {conn, pipe[0]})
            if (fd >= 0)
                close(fd);
        return run;
    }
    run.conn = conn;
    run.out = pipe[0];
    return run;
}

RunResult RunNested(const std::string &name, const NestedRun &run)
{
    if (!Steps().count(name))
        throw std::invalid_argument("RunNested: no step " + name);
    // With a fixture, the result reads {sandbox, "--out", outDir, "--fixture", dir, "--",
    // program}.
    std::vector<std::string> argv = {VAKO_SANDBOX_PROGRAM, "--out", run.outDir};
    if (!run.fixtureDir.empty())
        argv.insert(argv.end(), {"--fixture", run.fixtureDir});
    if (run.uptime)
        argv.insert(argv.end(), {"--uptime", std::to_string(*run.uptime)});
    for (const std::string &p : run.outPaths)
        argv.insert(argv.end(), {"--out-path", p});
    argv.push_back("--");
    for (std::string &word : ThisProgramCommand())
        argv.push_back(std::move(word));
    RunOptions opt;
    opt.env = run.env;
    // Run lets an entry in opt.env replace an inherited variable of the same name.
    opt.env.push_back(std::string(kStepVariable) + "=" + name);
    opt.hangSeconds = run.hangSeconds;
    return Run(argv, opt);
}

std::optional<int> RunNestedStepAsked()
{
    const char *name = getenv(kStepVariable);
    // Unset means this process was not started as a nested step.
    if (!name)
        return std::nullopt;
    auto it = Steps().find(name);
    if (it == Steps().end()) {
        fprintf(stderr, "no nested step %s\n", name);
        // 125 is returned when the variable names a step that was never registered.
        return 125;
    }
    // Not handed on to what the step starts.
    unsetenv(kStepVariable);
    return it->second();
}

} // namespace vakotest
