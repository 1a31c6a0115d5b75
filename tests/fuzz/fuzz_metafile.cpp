// Metafiles come from peers and may be anything. Every input goes through the
// path the picture view takes: the record walks of both kinds here (each
// refuses the other's kind), and for a kind whose walk lets it pass, the
// child program beside this one with the view's time limit and the
// program's own limits. The walks never crash and refuse with a reason; the
// drawing ends in time with a picture of allowed size or a reason, and never
// ends abnormally (in this build the child program reports memory faults
// of its own by dying).
#include "OffscreenApp.h"
#include "core/ContentChild.h"
#include "core/ScrollImage.h"

#include <QFile>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdlib>

namespace {

void Draw(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        std::abort();
    file.close();
    ContentChild drawing;
    QImage picture;
    int answers = 0;
    QObject::connect(&drawing, &ContentChild::Received, [&](const QByteArray &tag, const QByteArray &payload) {
        if (tag == ChildRecord::Picture)
            picture = PictureOfRecord(payload, MaxPictureBytes);
    });
    QObject::connect(&drawing, &ContentChild::Done, [&](const QString &error) {
        ++answers;
        if (error.isEmpty() ? picture.isNull() || !PictureSizeAllowed(picture.width(), picture.height(), nullptr)
                            : error == ContentChild::EndedAbnormally())
            std::abort();
    });
    drawing.Start({QStringLiteral("picture"), path}, {}, DrawTimeLimitDefault,
                  RecordHeaderBytes + PictureHeaderBytes + MaxPictureBytes);
    drawing.Wait();
    if (answers != 1)
        std::abort();
}

void Check(bool (*check)(const QByteArray &, QString *), const QString &path, const QByteArray &bytes)
{
    QString error;
    if (check(bytes, &error))
        Draw(path, bytes);
    else if (error.isEmpty())
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    EnsureOffscreenApp();
    static const QTemporaryDir folder;
    const QByteArray bytes(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    Check(CheckWmfRecords, folder.filePath(QStringLiteral("input.wmf")), bytes);
    Check(CheckEmfRecords, folder.filePath(QStringLiteral("input.emf")), bytes);
    return 0;
}
