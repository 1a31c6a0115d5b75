#pragma once
// Running one test case in a process of its own.
//
// A case that takes what the whole process shares (every file descriptor, a
// resource limit, a signal handler) would starve or disturb threads that
// earlier cases left running: a thread that starts while the descriptors are
// used up cannot make its event loop's wake-up pipe, and GLib then aborts the
// whole test program. Such a case begins with
//
//     if (testsupport::RanInOwnProcess())
//         return;
//
// In the test program as ctest or a shuffled run starts it, the call starts
// the same program again for this one case, reports the child's failures as
// this case's own and returns true; in that child it returns false, and the
// case's body runs alone.
//
// With Namespaces::Own the child starts in new user, mount and network
// namespaces, which a process with threads cannot enter itself: there the
// case may mount file systems (SmallDisk), and its network has only "lo"
// (up), so port 8011 is its own.
#include <QString>

namespace testsupport {

enum class Namespaces { Shared, Own };

bool RanInOwnProcess(Namespaces namespaces = Namespaces::Shared);

// In a case's own process (Namespaces::Shared) run by root: hands folder and
// everything below it to the unprivileged user "nobody" and becomes that
// user for good, so that permissions bind the case as they bind a normal
// user (root may write anything). Run by a normal user it changes nothing.
// False when it could not.
[[nodiscard]] bool BecomeNormalUser(const QString &folder);

} // namespace testsupport
