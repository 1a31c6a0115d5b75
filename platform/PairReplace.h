#pragma once
// Replacing files that belong together (an index and its text, and whatever
// else must change with them, such as a log) all or nothing, also across a
// failure half-way and across a kill of the process.
//
// The targets lie in (or below) one folder. The replacement works in a folder
// of its own inside it, PairWorkFolder, which only this mechanism writes to:
// a program that lets others put files beside the targets (a peer's received
// files) refuses them that name, so nothing found in the work folder can be
// someone else's. An intent is read only in a folder of this user's (a real
// folder, not a link) that neither group nor others may write in (a mount
// that lets everyone write, or a chmod, would let another user plant one);
// such a folder is refused for work too. A file beside the targets that looks
// like an intent or a work file is never read, moved or removed. A target
// the user may not write (made read-only on purpose) is not replaced.
//
// New contents are written to work files that lie beside the intent file and
// carry its base name ("Work$$$$.dat" beside "Work$$$$.job"). The intent file
// names the work files and their targets before any work file exists, and it
// is only ever replaced whole (written aside, flushed, renamed over). commit()
// makes the work files durable, keeps each old target as a hard link beside
// its work file ("Work$$$$.dat.old"), records in the intent that the new
// files now count, and renames the work files over their targets one by one.
// A target that did not exist yet is created by its rename, and removed again
// when the replacement is undone.
//
// FinishPairReplace brings back order after a kill: callers run it whenever
// they open the files again and at start-up. While the intent has not been
// marked committed the old files count: the work files go. Once it has, the
// renames still pending are done; when one of them cannot be done, every
// target gets its old file back (or, new, goes). In the end the kept old
// files, the intent and the emptied work folder go too. A commit that fails
// in the process does the same before it returns. So every target is
// afterwards either its old or its new file, byte for byte, and no work file
// is left; only when even putting an old file back fails does the intent
// stay, to be finished at the next open.
#include "platform/OwnNames.h"

#include <QFile>
#include <QString>

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace plat {

// The name of the work folder inside the targets' folder: one of the
// program's own names, which nothing from elsewhere may take.
inline constexpr char PairWorkFolder[] = ".kalvex-work";
static_assert(std::string_view(PairWorkFolder).starts_with(OwnNamePrefix));

class PairReplace {
public:
    // intentFile: the intent's path, "<work folder>/<base name>.<suffix>",
    // its folder normally folder + "/" + PairWorkFolder (made when missing);
    // folder: the folder the targets lie in or below.
    PairReplace(QString intentFile, QString folder);
    // Without a commit the targets stay as they are and the work files go.
    ~PairReplace();
    PairReplace(const PairReplace &) = delete;
    PairReplace &operator=(const PairReplace &) = delete;

    // A new, empty work file that replaces target on commit, with the
    // target's permissions (those of a new file when there is no target
    // yet); null, with *error set, when it cannot be made. work lies beside
    // the intent file and begins with its base name and a dot; target is a
    // file inside folder. The first call finishes what a replacement killed
    // earlier left.
    QFile *stage(const QString &target, const QString &work, QString *error);

    // Makes the staged files the targets' contents. False, with *error set,
    // when the old files are still (or again) in place.
    bool commit(QString *error);

    struct Intent;

private:
    const QString intentFile_, folder_;
    std::unique_ptr<Intent> intent_;
    // The staged files, open from their descriptors (so the QFile knows no
    // name: the path is kept for the error texts).
    struct Work {
        QString path;
        std::unique_ptr<QFile> file;
    };
    std::vector<Work> works_;
    bool settled_ = false; // committed, or left for FinishPairReplace
};

// Completes or undoes the replacement of files in folder that an intent file
// left and removes its work files; true when nothing is pending afterwards
// (also when there is no intent file, or none in a work folder that only this
// user may write in).
bool FinishPairReplace(const QString &intentFile, const QString &folder, QString *error = nullptr);

namespace testing {
// For tests only: called before each step of a replacement and of its
// finishing, with the step's name: "intent" (an intent file is renamed into
// place), "create" (a work file is created), "link" (an old target is kept),
// "rename" (a work file goes over its target), "restore" (an old file goes
// back), "clean" (the work files, the kept old files and the intent go).
// Returning false makes the step fail as a failed system call would.
extern std::function<bool(const char *step)> PairReplaceStep;
} // namespace testing

} // namespace plat
