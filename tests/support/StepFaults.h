#pragma once
// Faults at the named steps of a mechanism that calls a step hook before each
// step that changes a file (platform/PairReplace, the extraction of
// platform/ArchiverReader): the process killed there by a real SIGKILL, or the
// step failing as a failed system call would.
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

enum class Act { Kill, Fail };

// Act at the hit-th time the named step comes.
struct StepFault {
    std::string step;
    int hit;
    Act act;
};

// The faults as a line for a trace: " kill rename 2 fail link 1".
std::string Describe(const std::vector<StepFault> &faults);

// Runs work with the faults installed in the hook. When one of them kills, the
// work runs in a child process of its own, which must die at that step.
void RunWithFaults(std::function<bool(const char *step)> &hook, const std::vector<StepFault> &faults,
                   const std::function<void()> &work);

} // namespace testsupport
