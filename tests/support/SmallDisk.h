#pragma once
// A full disk for tests, for real: a small tmpfs that only the test sees.
// Mounting needs mount and user namespaces of the test's own: the test case
// runs in a process started in them,
//
//     if (testsupport::RanInOwnProcess(testsupport::Namespaces::Own))
//         return;
//     testsupport::SmallDisk disk(env.file("disk"), 256 * 1024);
#include <QString>

namespace testsupport {

// A tmpfs of the given size (in whole pages) mounted on folder, created when
// missing, for the object's lifetime.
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
