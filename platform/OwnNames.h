#pragma once
// The program's own names in folders that also hold files from elsewhere.
//
// Received files land in the TEL folder, and an archive from a peer is
// unpacked into a folder that may be the same one; the program keeps its own
// working files there too: the temporaries of files being received, the work
// folder of an all-or-nothing replacement, the work files of saves and
// extractions. Those all begin with OwnNamePrefix, and no name from elsewhere
// (a received file's, an archive entry's or one of its folders') may: so
// nothing the program finds under such a name can be someone else's.
// Compared without regard to case, as a folder on a disk that ignores case
// would take it.
#include <QString>

namespace plat {

inline constexpr char OwnNamePrefix[] = ".kalvex-";

inline bool IsOwnName(const QString &name)
{
    return name.startsWith(QLatin1String(OwnNamePrefix), Qt::CaseInsensitive);
}

// The work names of saves and extractions: OwnNamePrefix and WorkNameLetters
// random small letters or digits (".kalvex-k3v9qa"). Short, so that a work
// name fits beside any name the file system takes; of one pattern, so that
// they are told apart from the program's other own names (the work folder of
// a pair replacement, the temporaries of received files), which have rules
// of their own.
inline constexpr int WorkNameLetters = 6;

bool IsWorkName(const QString &name);

// A work file or work folder under a work name in a folder, held for the
// object's life.
//
// A save or extraction that is killed leaves its work name behind; the next
// one in that folder removes it (make() runs RemoveDeadWork first). What
// tells a dead work name from a living one is its hold: an exclusive flock on
// the file or folder, taken as soon as it is made, before anything is
// written there, and kept until its name is gone; the kernel lets go of it
// when the process dies. RemoveDeadWork removes a name only while it holds
// that lock itself, and only when the name still leads to the file it holds.
// A save beaten to the lock of the name it has just made (by a remover that
// found it not yet held) leaves that name to the remover and makes another,
// and one that gets the lock but finds its name already removed does the
// same. So no work name of a save still running, in this process or another,
// is ever removed, and every one of this user's that a kill left is. A file
// system without locks holds nothing: there, nothing is removed either.
class WorkName {
public:
    enum class Kind { File, Folder };

    WorkName() = default;
    // Removes what still carries the name, as remove() does.
    ~WorkName();
    WorkName(const WorkName &) = delete;
    WorkName &operator=(const WorkName &) = delete;

    // Removes the dead work names in folder, then makes a new work file
    // there (empty, open for writing, created with fileMode as open(2) takes
    // it) or a new, empty work folder (mode 0700). False, with errno set,
    // when it cannot.
    bool make(const QString &folder, Kind kind, int fileMode = 0600);

    // The open file or folder: the work file is written through it.
    int handle() const { return fd_; }
    const QString &path() const { return path_; }

    // The name was given to the finished file (renamed over its target): lets
    // go of the hold and removes nothing.
    void release();
    // Removes the work file, or the work folder with the files in it, then
    // lets go of the hold.
    void remove();

private:
    QString path_;
    int fd_ = -1;
    Kind kind_ = Kind::File;
};

// Removes from folder the work names of this user's that no save or
// extraction holds: what one killed midway left there.
void RemoveDeadWork(const QString &folder);

} // namespace plat
