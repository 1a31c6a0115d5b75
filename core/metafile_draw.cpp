// metafile_draw FILE: draws a WMF or EMF file for the picture view and
// writes the picture, or why it was refused, to its standard output (the
// format is in core/MetafileDraw.h). It limits itself before it reads a byte:
// the metafile libraries may loop or grow without bound on hostile input,
// and then this process dies of its limits instead of the program.
#include "core/MetafileDraw.h"
#include "core/ScrollImage.h"

#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QtEndian>

#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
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

bool WriteAll(const char *data, qint64 size)
{
    while (size > 0) {
        const ssize_t written = ::write(STDOUT_FILENO, data, static_cast<size_t>(size));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        size -= written;
    }
    return true;
}

int Refuse(const QString &reason)
{
    const QByteArray text = reason.toUtf8();
    WriteAll(text.constData(), text.size());
    return DrawRefused;
}

int Draw(const QString &path)
{
    const QString suffix = QFileInfo(path).suffix().toLower();
    const auto decode = suffix == u"wmf" ? DecodeWmf : suffix == u"emf" ? DecodeEmf : nullptr;
    if (!decode)
        return Refuse(QStringLiteral("not a metafile: ") + path);
    QByteArray bytes;
    QImage picture;
    QString error;
    if (!ReadShownFile(path, MaxPictureFileBytes, bytes, &error) || !decode(bytes, picture, &error))
        return Refuse(error);
    bytes.clear();
    picture = picture.convertToFormat(QImage::Format_RGB32);
    char header[DrawnHeaderBytes];
    std::copy_n(DrawnMagic, 4, header);
    qToLittleEndian<quint32>(quint32(picture.width()), header + 4);
    qToLittleEndian<quint32>(quint32(picture.height()), header + 8);
    // Rows of 32-bit pixels have no padding.
    const bool written = WriteAll(header, sizeof header)
        && WriteAll(reinterpret_cast<const char *>(picture.constBits()), picture.sizeInBytes());
    return written ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    LimitSelf();
    if (argc != 2)
        return Refuse(QStringLiteral("usage: metafile_draw FILE"));
    const QString path = QFile::decodeName(argv[1]);
    // Fonts need a GUI application; no display is needed, and the file's
    // name is not for Qt's own argument parsing.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int qtArgc = 1;
    QGuiApplication app(qtArgc, argv);
    return Draw(path);
}
