#pragma once
// Faults at the steps of a replacement of files (plat::PairReplace's step
// hook): a step made to fail as a failed system call would, or the process
// killed with SIGKILL right before it. A kill happens in a child process of
// its own, so the test goes on in the parent and looks at what was left.
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

enum class Act { Kill, Fail };

// Act at the hit-th time the named step comes.
struct Fault {
    std::string step;
    int hit;
    Act act;
};

// " kill rename 2 fail restore 1", for a trace.
std::string Describe(const std::vector<Fault> &faults);

// Runs work with the faults; in a child process when one of them kills it,
// which must then die by that kill.
void RunWith(const std::vector<Fault> &faults, const std::function<void()> &work);

} // namespace testsupport
