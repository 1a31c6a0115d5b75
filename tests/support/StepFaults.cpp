#include "support/StepFaults.h"

#include "platform/PairReplace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

namespace {

struct FaultsAt {
    explicit FaultsAt(std::vector<Fault> faults)
    {
        plat::testing::PairReplaceStep = [faults, hits = std::map<std::string, int>()](const char *step) mutable {
            const int hit = ++hits[step];
            for (const Fault &f : faults) {
                if (f.step == step && f.hit == hit && f.act == Act::Kill)
                    ::raise(SIGKILL);
                if (f.step == step && f.hit == hit)
                    return false;
            }
            return true;
        };
    }
    ~FaultsAt() { plat::testing::PairReplaceStep = nullptr; }
};

} // namespace

std::string Describe(const std::vector<Fault> &faults)
{
    std::string text;
    for (const Fault &f : faults)
        text += (f.act == Act::Kill ? " kill " : " fail ") + f.step + ' ' + std::to_string(f.hit);
    return text;
}

void RunWith(const std::vector<Fault> &faults, const std::function<void()> &work)
{
    const bool kills = std::any_of(faults.begin(), faults.end(), [](const Fault &f) { return f.act == Act::Kill; });
    const pid_t child = kills ? ::fork() : 0;
    ASSERT_GE(child, 0);
    if (child == 0) {
        FaultsAt at(faults);
        work();
        if (kills)
            ::_exit(0);
        return;
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "never reached the step";
}

} // namespace testsupport
