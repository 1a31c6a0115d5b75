#pragma once
// The program's own names in folders that also hold files from elsewhere.
//
// Received files land in the TEL folder, and an archive from a peer is
// unpacked into a folder that may be the same one; the program keeps its own
// working files there too: the temporaries of files being received, the work
// folder of an all-or-nothing replacement, the work files of an extraction.
// Those all begin with OwnNamePrefix, and no name from elsewhere (a received
// file's, an archive entry's or one of its folders') may: so nothing the
// program finds under such a name can be someone else's. Compared without
// regard to case, as a folder on a disk that ignores case would take it.
#include <QString>

namespace plat {

inline constexpr char OwnNamePrefix[] = ".kalvex-";

inline bool IsOwnName(const QString &name)
{
    return name.startsWith(QLatin1String(OwnNamePrefix), Qt::CaseInsensitive);
}

} // namespace plat
