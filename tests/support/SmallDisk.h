#pragma once
// A full disk for tests, for real: a small tmpfs that only the test sees.
// Mounting needs mount and user namespaces of the test's own, and a process
// with threads (every test program) cannot enter a new user namespace:
// InPrivateNamespaces runs the test case again in a child process started in
// new user, mount and network namespaces, and SmallDisk mounts there.
#include <QString>

namespace testsupport {

// True in the child process, where the test goes on. In the calling process
// it runs the current test case in that child, checks that it passed (its
// output is shown when it did not), and returns false. The child's network
// has only "lo" (up): port 8011 is its own.
bool InPrivateNamespaces();

// A tmpfs of the given size (in whole pages) mounted on folder, created when
// missing, for the object's lifetime. Only inside InPrivateNamespaces.
class SmallDisk {
public:
    SmallDisk(QString folder, qint64 bytes);
    ~SmallDisk();
    SmallDisk(const SmallDisk &) = delete;
    SmallDisk &operator=(const SmallDisk &) = delete;

    const QString &folder() const { return folder_; }
    // Takes the disk's space with a filler file until only free bytes (whole
    // pages) are left; drain gives it back.
    void fill(qint64 free);
    void drain();

private:
    QString filler() const { return folder_ + QStringLiteral("/filler"); }

    QString folder_;
    bool mounted_ = false;
};

} // namespace testsupport
