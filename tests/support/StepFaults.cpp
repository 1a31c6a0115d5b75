/*
 * Installs step faults into a caller's hook and runs work under them. FaultsAt swaps in a closure
 * that counts calls per step name and, at a fault's hit, kills the process or returns false; its
 * destructor clears the hook. RunWithFaults forks only when a fault kills, and the parent then
 * checks that the child died by SIGKILL.
 */
#include "StepFaults.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

namespace {

// Installs the faults in the hook for its lifetime.
class FaultsAt {
public:
    FaultsAt(std::function<bool(const char *step)> &hook, std::vector<StepFault> faults) : hook_(hook)
    {
        // Hits count from 1 per step name, and the first matching fault in the list decides. For
        // example, {rename, 2, Fail} passes the first rename and fails the second.
        hook_ = [faults = std::move(faults), hits = std::map<std::string, int>()](const char *step) mutable {
            const int hit = ++hits[step];
            for (const StepFault &f : faults) {
                if (f.step == step && f.hit == hit && f.act == Act::Kill)
                    ::raise(SIGKILL);
                if (f.step == step && f.hit == hit)
                    return false;
            }
            return true;
        };
    }
    ~FaultsAt() { hook_ = nullptr; }
    FaultsAt(const FaultsAt &) = delete;
    FaultsAt &operator=(const FaultsAt &) = delete;

private:
    std::function<bool(const char *step)> &hook_;
};

} // namespace

std::string Describe(const std::vector<StepFault> &faults)
{
    std::string text;
    for (const StepFault &f : faults)
        text += (f.act == Act::Kill ? " kill " : " fail ") + f.step + ' ' + std::to_string(f.hit);
    return text;
}

void RunWithFaults(std::function<bool(const char *step)> &hook, const std::vector<StepFault> &faults,
                   const std::function<void()> &work)
{
    const bool kills = std::any_of(faults.begin(), faults.end(), [](const StepFault &f) { return f.act == Act::Kill; });
    const pid_t child = kills ? ::fork() : 0;
    ASSERT_GE(child, 0);
    if (child == 0) {
        FaultsAt at(hook, faults);
        work();
        // A surviving child exits without returning into the test, and the parent then reports
        // that the step was never reached.
        if (kills)
            ::_exit(0);
        return;
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "never reached the step";
}

} // namespace testsupport
