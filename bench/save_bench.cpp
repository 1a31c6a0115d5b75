// What a whole-file save costs beside the folder it saves into: each save
// first looks through the folder for work names that killed saves left, so
// its time grows with the folder. Printed: the median time of one 4 KiB save
// (plat::SaveWholeFile) into a folder holding 0, 1,000, 10,000 and 50,000
// other files, and into one that also holds 100 dead work files (the first
// save there removes them; the figure is of that first save), each without
// the syncs to the disk (the scan is what is measured) and with them.
//
//   save_bench [folder]   works in a temporary folder below the given one
//                         (default: the system's temporary folder)
#include "platform/FileSave.h"
#include "platform/OwnNames.h"
#include "platform/RecordFileTesting.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

constexpr int Runs = 21;

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void Fill(const QString &folder, int from, int to)
{
    for (int i = from; i < to; ++i) {
        QFile file(folder + QStringLiteral("/received%1.txt").arg(i));
        file.open(QIODevice::WriteOnly);
    }
}

// Work files as killed saves leave them: under work names, held by no one.
void LeaveDeadWork(const QString &folder, int count)
{
    for (int i = 0; i < count; ++i) {
        const QString letters = QStringLiteral("d%1").arg(i, 5, 10, QLatin1Char('0'));
        QFile file(folder + QLatin1Char('/') + QLatin1String(plat::OwnNamePrefix) + letters);
        file.open(QIODevice::WriteOnly);
    }
}

// Milliseconds of one save into the folder, the median of Runs.
double SaveTime(const QString &folder)
{
    const QByteArray bytes(4096, 'k');
    std::vector<double> times;
    for (int run = 0; run < Runs; ++run) {
        QElapsedTimer timer;
        timer.start();
        QString error;
        if (!plat::SaveWholeFile(folder + QStringLiteral("/saved.txt"), bytes, &error))
            std::fprintf(stderr, "save failed: %s\n", qPrintable(error));
        times.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    return Median(times);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString base = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QDir::tempPath();
    QTemporaryDir dir(base + QStringLiteral("/save_bench-XXXXXX"));
    const QString folder = dir.path();
    std::printf("one 4 KiB save, median of %d (ms): files in the folder, without syncs, with syncs\n", Runs);
    int files = 0;
    for (const int count : {0, 1000, 10000, 50000}) {
        Fill(folder, files, count);
        files = count;
        plat::testing::SkipSyncs = true;
        const double unsynced = SaveTime(folder);
        plat::testing::SkipSyncs = false;
        std::printf("%8d  %8.3f  %8.3f\n", count, unsynced, SaveTime(folder));
    }
    QTemporaryDir dead(base + QStringLiteral("/save_bench-XXXXXX"));
    LeaveDeadWork(dead.path(), 100);
    plat::testing::SkipSyncs = true;
    QElapsedTimer timer;
    timer.start();
    plat::SaveWholeFile(dead.path() + QStringLiteral("/saved.txt"), QByteArray(4096, 'k'), nullptr);
    const double first = double(timer.nsecsElapsed()) / 1e6;
    const int left = int(QDir(dead.path()).entryList(QDir::Files | QDir::Hidden).size()) - 1;
    std::printf("first save beside 100 dead work files: %.3f ms, %d left\n", first, left);
    return 0;
}
