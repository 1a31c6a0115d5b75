// content_child JOB ...: prepares what a peer sent for the program's views
// and writes it, or why it was refused, to its standard output (the format
// is in core/ContentChild.h). Its jobs:
//   picture FILE   a picture file drawn for the picture view (by extension:
//                  JPEG, BMP, ICO, WMF or EMF)
//   page FOLDER URL WIDTH FONT
//                  the page on its standard input, at URL in FOLDER,
//                  prepared for a view WIDTH pixels wide that shows it with
//                  FONT (QFont::toString) (core/PreparedPage.h)
// It limits itself before it reads a byte: the decoders, the metafile
// libraries and the layout may loop or grow without bound on hostile input,
// and then this process dies of its limits instead of the program.
#include "core/ContentChild.h"
#include "core/PreparedPage.h"
#include "core/ScrollImage.h"

#include <QFile>
#include <QGuiApplication>
#include <QImageReader>

#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

// The sanitizers reserve terabytes of address space for their shadow memory,
// which no data limit allows.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KALVEX_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KALVEX_UNDER_SANITIZER 1
#endif
#endif

namespace {

// The caller gives a drawing far less time; the CPU limit ends a drawing
// whose caller is gone for any reason the death signal does not cover.
constexpr rlim_t CpuSeconds = 60;

// The program that started this process reads its answer from the pipe on
// its standard output; once that program has ended, the pipe has no reader.
bool AnswerUnread()
{
    pollfd out{STDOUT_FILENO, 0, 0};
    return ::poll(&out, 1, 0) == 1 && (out.revents & POLLERR);
}

void LimitSelf()
{
    // Ends with the program that started it. The signal covers a program that
    // ends from here on; one that ended before (even before this program ran)
    // has closed its end of the pipe. Its parent's process id cannot tell: it
    // is not known here, and the process that takes an orphan need not be 1.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (AnswerUnread())
        _exit(1);
    const rlimit cpu{CpuSeconds, CpuSeconds};
    setrlimit(RLIMIT_CPU, &cpu);
#ifndef KALVEX_UNDER_SANITIZER
    // Room for Qt, the fonts, the libraries' work and a picture of MaxPictureBytes.
    constexpr rlim_t DataBytes = 768UL * 1024 * 1024;
    const rlimit data{DataBytes, DataBytes};
    setrlimit(RLIMIT_DATA, &data);
#endif
}

// Draws a picture file for the picture view.
int Draw(const QString &path)
{
    QImage picture;
    QString error;
    if (!DecodePictureFile(path, picture, &error))
        return RefuseJob(error);
    return WritePictureRecord(picture) ? 0 : 1;
}

// The bytes on the standard input, at most maxBytes of them.
QByteArray ReadInput(qint64 maxBytes)
{
    QByteArray bytes(maxBytes, Qt::Uninitialized);
    qint64 size = 0;
    while (size < maxBytes) {
        const ssize_t got = ::read(STDIN_FILENO, bytes.data() + size, size_t(maxBytes - size));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        size += got;
    }
    bytes.truncate(size);
    return bytes;
}

int Prepare(char **argv)
{
    const int width = QByteArray(argv[4]).toInt();
    QFont font;
    if (width <= 0 || !font.fromString(QFile::decodeName(argv[5])))
        return RefuseJob(QStringLiteral("bad page job"));
    return PreparePage(QFile::decodeName(argv[2]), QUrl::fromEncoded(argv[3]), width, font, ReadInput(MaxPageBytes));
}

} // namespace

int main(int argc, char **argv)
{
    LimitSelf();
    const bool picture = argc == 3 && qstrcmp(argv[1], "picture") == 0;
    const bool page = argc == 6 && qstrcmp(argv[1], "page") == 0;
    if (!picture && !page)
        return RefuseJob(QStringLiteral("usage: content_child picture FILE | page FOLDER URL WIDTH FONT"));
    // Fonts need a GUI application; no display is needed, and the job's
    // arguments are not for Qt's own argument parsing.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int qtArgc = 1;
    QGuiApplication app(qtArgc, argv);
    // Qt's picture readers ask this before they take a picture's memory,
    // also for a picture inside another (a PNG in an ICO).
    QImageReader::setAllocationLimit(int(MaxPictureBytes / (1024 * 1024)));
    return picture ? Draw(QFile::decodeName(argv[2])) : Prepare(argv);
}
