#pragma once
// A thread that frees itself when it has finished, as connection and server
// threads do. It may be created by another such thread that is about to end,
// so the object lives in the GUI thread, whose event loop deletes it once
// finished. Running() counts the threads created and not yet finished, so
// that shut-down can wait until none runs any more.
#include <QThread>

#include <atomic>

namespace plat {

class FreeOnTerminateThread : public QThread {
public:
    FreeOnTerminateThread();

    static int Running() { return running_; }

    // Starts the thread with a stack of stackBytes (0: the system's size) and
    // tells whether the system gave it one; when it did not (no memory, no
    // address space, too many threads), the object is freed and counted off
    // as if it had run. Either way the caller must not touch it afterwards.
    bool TryStart(uint stackBytes = 0);

private:
    // Whether the thread's end may free the object: not before TryStart has
    // looked at it.
    std::atomic<bool> mayFree_{true};
    static inline std::atomic<int> running_{0};
};

} // namespace plat
