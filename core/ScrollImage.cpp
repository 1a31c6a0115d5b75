#include "core/ScrollImage.h"

#include "core/ContentChild.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QPaintEvent>
#include <QPainter>
#include <QRegularExpression>
#include <QSvgRenderer>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>
#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include <emf2svg.h>
#include <jpeglib.h>
#include <jerror.h>
#include <libwmf/api.h>
#include <libwmf/svg.h>

namespace {

constexpr long long MaxPictureSide = 30000;
constexpr long long MaxPicturePixels = 100'000'000LL;
// A progressive JPEG walks the whole picture once per scan; a hostile one
// with thousands of tiny scans would keep the GUI thread busy for minutes.
constexpr int MaxJpegScans = 500;
// Working memory libjpeg may take beyond the picture itself (progressive
// pictures keep all their coefficients, at full size even when the picture
// is scaled down); over it decoding fails.
constexpr long MaxJpegWorkMemory = 128L * 1024 * 1024;

struct JpegErrors {
    jpeg_error_mgr base;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

// libjpeg's default error handler exits the program; this one returns to
// DecodeInto with the message kept.
[[noreturn]] void JpegErrorExit(j_common_ptr cinfo)
{
    auto *errors = reinterpret_cast<JpegErrors *>(cinfo->err);
    // libjpeg asks for a disk store when its working memory runs out.
    if (errors->base.msg_code == JERR_NO_BACKING_STORE)
        std::snprintf(errors->message, sizeof errors->message, "JPEG needs more memory to decode than allowed");
    else
        errors->base.format_message(cinfo, errors->message);
    std::longjmp(errors->jump, 1);
}

// Warnings (such as a premature end of data) are not worth a line on stderr.
void JpegQuietMessage(j_common_ptr) {}

void JpegProgress(j_common_ptr cinfo)
{
    auto *dinfo = reinterpret_cast<j_decompress_ptr>(cinfo);
    if (dinfo->progressive_mode && dinfo->input_scan_number > MaxJpegScans) {
        auto *errors = reinterpret_cast<JpegErrors *>(cinfo->err);
        std::snprintf(errors->message, sizeof errors->message, "JPEG has more than %d scans", MaxJpegScans);
        std::longjmp(errors->jump, 1);
    }
}

// Adobe CMYK JPEGs store the inks inverted: 255 is no ink.
void CmykRowToRgb(const JSAMPLE *cmyk, uchar *rgb, JDIMENSION width)
{
    for (JDIMENSION x = 0; x < width; ++x, cmyk += 4, rgb += 3) {
        const int k = cmyk[3];
        rgb[0] = static_cast<uchar>(cmyk[0] * k / 255);
        rgb[1] = static_cast<uchar>(cmyk[1] * k / 255);
        rgb[2] = static_cast<uchar>(cmyk[2] * k / 255);
    }
}

// A separate frame for the QString, which a longjmp in DecodeInto would skip.
bool JpegSizeAllowed(const jpeg_decompress_struct &cinfo, JpegErrors &errors)
{
    QString reason;
    if (PictureSizeAllowed(cinfo.image_width, cinfo.image_height, &reason))
        return true;
    std::snprintf(errors.message, sizeof errors.message, "JPEG: %s", qPrintable(reason));
    return false;
}

// Memory of a decoded picture, its rows padded to 4 bytes as QImage keeps them.
qint64 PictureBytes(qint64 width, qint64 height, int bytesPerPixel)
{
    return (width * bytesPerPixel + 3) / 4 * 4 * height;
}

// The largest scale in eighths (libjpeg scales while it decodes) at which the
// picture stays within maxBytes; false when not even an eighth does.
bool ScaleJpegWithin(jpeg_decompress_struct &cinfo, int bytesPerPixel, qint64 maxBytes, JpegErrors &errors)
{
    cinfo.scale_denom = 8;
    for (cinfo.scale_num = 8; cinfo.scale_num >= 1; --cinfo.scale_num) {
        jpeg_calc_output_dimensions(&cinfo);
        if (PictureBytes(cinfo.output_width, cinfo.output_height, bytesPerPixel) <= maxBytes)
            return true;
    }
    std::snprintf(errors.message, sizeof errors.message, "JPEG of %ux%u pixels is too large to show",
                  cinfo.image_width, cinfo.image_height);
    return false;
}

// Runs the decoder. Every C++ object lives in the caller's frame, so a
// longjmp out of libjpeg skips no destructor; returns false after one with
// errors->message set.
bool DecodeInto(jpeg_decompress_struct &cinfo, JpegErrors &errors, jpeg_progress_mgr &progress,
                const QByteArray &bytes, qint64 maxBytes, QImage &image, QByteArray &cmykRow)
{
    if (setjmp(errors.jump))
        return false;
    jpeg_create_decompress(&cinfo);
    cinfo.mem->max_memory_to_use = MaxJpegWorkMemory;
    progress.progress_monitor = JpegProgress;
    cinfo.progress = &progress;
    jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char *>(bytes.constData()),
                 static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&cinfo, TRUE);

    if (!JpegSizeAllowed(cinfo, errors))
        return false;
    const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
    const bool gray = cinfo.jpeg_color_space == JCS_GRAYSCALE;
    cinfo.out_color_space = cmyk ? JCS_CMYK : gray ? JCS_GRAYSCALE : JCS_RGB;
    if (!ScaleJpegWithin(cinfo, gray ? 1 : 3, maxBytes, errors))
        return false;
    jpeg_start_decompress(&cinfo);

    image = QImage(static_cast<int>(cinfo.output_width), static_cast<int>(cinfo.output_height),
                   gray ? QImage::Format_Grayscale8 : QImage::Format_RGB888);
    if (image.isNull()) {
        std::snprintf(errors.message, sizeof errors.message, "no memory for the picture");
        return false;
    }
    if (cmyk)
        cmykRow.resize(static_cast<qsizetype>(cinfo.output_width) * 4);
    while (cinfo.output_scanline < cinfo.output_height) {
        uchar *line = image.scanLine(static_cast<int>(cinfo.output_scanline));
        JSAMPROW row = cmyk ? reinterpret_cast<JSAMPROW>(cmykRow.data()) : line;
        jpeg_read_scanlines(&cinfo, &row, 1);
        if (cmyk)
            CmykRowToRgb(row, line, cinfo.output_width);
    }
    jpeg_finish_decompress(&cinfo);
    return true;
}

bool Refuse(QString *error, const QString &reason)
{
    if (error)
        *error = reason;
    return false;
}

// The size of a picture of width x height scaled down, keeping its shape,
// so that its 32-bit pixels take at most maxBytes.
QSize FitWithin(QSize size, qint64 maxBytes)
{
    const qint64 bytes = PictureBytes(size.width(), size.height(), 4);
    if (bytes <= maxBytes)
        return size;
    const double scale = std::sqrt(double(maxBytes) / double(bytes));
    return {std::max(1, int(size.width() * scale)), std::max(1, int(size.height() * scale))};
}

// Qt's readers cannot scale while they decode: a picture is read whole, when
// its size stays within MaxPictureBytes; the caller shrinks it. The size is
// checked here when the header tells it, and by Qt's allocation limit
// inside the reader (also where the header does not tell it all, as in an
// ICO whose directory names one size and whose PNG holds another).
bool DecodeWithQt(const QByteArray &bytes, const QByteArray &format, QImage &image, QString *error)
{
    QBuffer buffer;
    buffer.setData(bytes);
    QImageReader reader(&buffer, format);
    const QSize size = reader.size();
    if (size.isValid() && !PictureSizeAllowed(size.width(), size.height(), error))
        return false;
    if (size.isValid() && PictureBytes(size.width(), size.height(), 4) > MaxPictureBytes)
        return Refuse(error, QStringLiteral("picture of %1x%2 pixels is too large to show").arg(size.width()).arg(size.height()));
    if (!reader.read(&image))
        return Refuse(error, reader.errorString());
    return true;
}

quint16 Word(const QByteArray &bytes, qsizetype at)
{
    return qFromLittleEndian<quint16>(bytes.constData() + at);
}

quint32 DoubleWord(const QByteArray &bytes, qsizetype at)
{
    return qFromLittleEndian<quint32>(bytes.constData() + at);
}

constexpr quint32 WmfPlaceableKey = 0x9AC6CDD7;
constexpr qsizetype WmfPlaceableSize = 22;

// ---- the peer's text on its way through the converters ----------------------------

// The converters copy a metafile's text (its strings and font names) into
// their SVG as it is, so a "<" in it would begin an element there, one that
// may name a file for the renderer to read. The characters that are markup
// in XML therefore reach the converters as stand-ins that no converter makes
// markup of, and SafeSvg puts them back as escaped text: private-use
// characters in UTF-16 text, control bytes in 8-bit text (neither is a trail
// byte of a Shift-JIS character). libwmf copies 8-bit text byte for byte;
// libemf2svg writes any byte outside printable ASCII as a blank, so in the
// rare 8-bit text of an EMF these characters show as blanks.
constexpr QStringView MarkupCharacters = u"<>&\"'";
constexpr char16_t WideStandIn = 0xE000;
constexpr char16_t NarrowStandIn = 0x01;

bool IsStandIn(char16_t c)
{
    const qsizetype count = MarkupCharacters.size();
    return (c >= NarrowStandIn && c < NarrowStandIn + count) || (c >= WideStandIn && c < WideStandIn + count);
}

// Masks count characters of width bytes (1, or 2 little-endian) at at, as far
// as they lie within [first, end): a markup character becomes its stand-in,
// and a stand-in that the text holds itself a replacement character, so that
// every stand-in in the SVG is one put there.
void MaskText(QByteArray &bytes, qint64 at, qint64 count, int width, qint64 first, qint64 end)
{
    if (at < first)
        return;
    end = std::min(end, at + count * width);
    for (; at + width <= end; at += width) {
        char16_t c = width == 1 ? uchar(bytes.at(at)) : Word(bytes, at);
        const qsizetype markup = MarkupCharacters.indexOf(QChar(c));
        if (IsStandIn(c))
            c = width == 1 ? u'?' : u'\uFFFD';
        else if (markup >= 0)
            c = char16_t((width == 1 ? NarrowStandIn : WideStandIn) + markup);
        else
            continue;
        if (width == 1)
            bytes[at] = char(c);
        else
            qToLittleEndian<quint16>(c, bytes.data() + at);
    }
}

// The text of a WMF: the face name of a font and the strings of the two
// text records. A field outside its record reads as 0.
void MaskWmfText(QByteArray &bytes)
{
    constexpr qint64 HeaderSize = 18;
    qint64 at = (bytes.size() >= 4 && DoubleWord(bytes, 0) == WmfPlaceableKey ? WmfPlaceableSize : 0) + HeaderSize;
    while (bytes.size() - at >= 6) {
        const qint64 params = at + 6, end = at + qint64(DoubleWord(bytes, at)) * 2;
        if (end < params || end > bytes.size())
            return;
        const auto word = [&](qint64 offset) -> qint64 {
            return params + offset + 2 <= end ? Word(bytes, params + offset) : 0;
        };
        switch (Word(bytes, at + 4)) {
        case 0x0000: // the end
            return;
        case 0x02FB: // META_CREATEFONTINDIRECT: the face name after 18 bytes of sizes and flags
            MaskText(bytes, params + 18, 32, 1, params, end);
            break;
        case 0x0521: // META_TEXTOUT: the length, the string
            MaskText(bytes, params + 2, word(0), 1, params, end);
            break;
        case 0x0A32: // META_EXTTEXTOUT: y, x, the length, options, a rectangle when clipped or opaque, the string
            MaskText(bytes, params + ((word(6) & 0x0006) ? 16 : 8), word(4), 1, params, end);
            break;
        default:
            break;
        }
        at = end;
    }
}

// The text of an EMF: the face name of a font and the strings of the text
// records. A field outside its record reads as 0, and text may not lie in
// the record's type and size.
void MaskEmfText(QByteArray &bytes)
{
    constexpr quint32 EndType = 14;
    for (qint64 at = 0; bytes.size() - at >= 8;) {
        const quint32 type = DoubleWord(bytes, at), size = DoubleWord(bytes, at + 4);
        if (type == EndType || size < 8 || size > bytes.size() - at)
            return;
        const qint64 end = at + size;
        const auto field = [&](qint64 offset) -> qint64 { return offset + 4 <= size ? DoubleWord(bytes, at + offset) : 0; };
        // An EMRTEXT: its number of characters at 8, its string's offset in the record at 12.
        const auto emrText = [&](qint64 offset, int width) {
            MaskText(bytes, at + field(offset + 12), field(offset + 8), width, at + 8, end);
        };
        switch (type) {
        case 82: // EMR_EXTCREATEFONTINDIRECTW: the face name, 28 bytes into the LOGFONT
            MaskText(bytes, at + 40, 32, 2, at + 8, end);
            break;
        case 83: // EMR_EXTTEXTOUTA and W: one EMRTEXT after the bounds and scales
        case 84:
            emrText(36, type == 83 ? 1 : 2);
            break;
        case 96: // EMR_POLYTEXTOUTA and W: the number of EMRTEXTs, then each of 40 bytes
        case 97:
            for (qint64 i = 0; i < std::min<qint64>(field(36), (qint64(size) - 40) / 40); ++i)
                emrText(40 + 40 * i, type == 96 ? 1 : 2);
            break;
        case 108: // EMR_SMALLTEXTOUT: 8-bit with ETO_SMALLCHARS, without bounds with ETO_NO_RECT
            MaskText(bytes, at + (field(20) & 0x100 ? 36 : 52), field(16), field(20) & 0x200 ? 1 : 2, at + 8, end);
            break;
        default:
            break;
        }
        at = end;
    }
}

// The 8-bit stand-ins, which XML does not allow, as the wide ones.
QByteArray WithWideStandIns(QByteArray svg)
{
    for (qsizetype k = 0; k < MarkupCharacters.size(); ++k)
        svg.replace(char(NarrowStandIn + k), QString(QChar(char16_t(WideStandIn + k))).toUtf8());
    return svg;
}

QString Unmasked(QStringView text)
{
    QString unmasked = text.toString();
    for (qsizetype k = 0; k < MarkupCharacters.size(); ++k)
        unmasked.replace(QChar(char16_t(WideStandIn + k)), MarkupCharacters.at(k));
    return unmasked;
}

// CSS (a style element, a style or presentation attribute) names a file by
// url() or @import, and may hide either behind an escape: only url(#id) stays.
bool CssStaysInside(const QString &css)
{
    static const QRegularExpression outside(QStringLiteral(R"(url\(\s*+['"]?+\s*+(?!#)|@import|\\)"),
                                            QRegularExpression::CaseInsensitiveOption);
    return !outside.match(css).hasMatch();
}

// A link (image, use, or any other) may name a part of the document (#id),
// or a picture given in it as data: base64 bytes of a kind that draws nothing
// else (the renderer would render an SVG there with its own links).
bool LinkStaysInside(const QString &link)
{
    if (link.startsWith(u'#'))
        return true;
    if (!link.startsWith(u"data:", Qt::CaseInsensitive))
        return false;
    // The bytes as the renderer takes them: the base64 text after the last "base64,".
    const qsizetype base64 = link.lastIndexOf(u"base64,");
    if (base64 < 0)
        return true;
    QBuffer buffer;
    buffer.setData(QByteArray::fromBase64(link.mid(base64 + 7).toLatin1()));
    buffer.open(QIODevice::ReadOnly);
    static const QByteArrayList pictures{"png", "jpeg", "bmp", "gif"};
    return pictures.contains(QImageReader::imageFormat(&buffer));
}

// Metafiles have no background of their own; they are drawn on white, as on
// paper, scaled down when their own size would take more than MaxPictureBytes
// (which also bounds the work of filling their shapes).
bool RenderSvg(const QByteArray &converted, QImage &image, QString *error)
{
    QByteArray svg;
    if (!SafeSvg(converted, svg, error))
        return false;
    QSvgRenderer renderer(svg);
    if (!renderer.isValid())
        return Refuse(error, QStringLiteral("metafile drawing could not be read"));
    const QSize size = renderer.defaultSize();
    if (!PictureSizeAllowed(size.width(), size.height(), error))
        return false;
    QImage drawn(FitWithin(size, MaxPictureBytes), QImage::Format_RGB32);
    if (drawn.isNull())
        return Refuse(error, QStringLiteral("no memory for the picture"));
    drawn.fill(Qt::white);
    QPainter painter(&drawn);
    renderer.render(&painter, QRectF(QPointF(0, 0), drawn.size()));
    painter.end();
    image = drawn;
    return true;
}

QString WmfErrorText(wmf_error_t code)
{
    switch (code) {
    case wmf_E_InsMem:
        return QStringLiteral("WMF: out of memory");
    case wmf_E_BadFile:
        // Also what libwmf says when it finds none of the fonts it draws text with.
        return QStringLiteral("WMF: the metafile or the fonts to draw it could not be read");
    case wmf_E_BadFormat:
        return QStringLiteral("WMF: the metafile is corrupt");
    case wmf_E_EOF:
        return QStringLiteral("WMF: unexpected end of the metafile");
    default:
        return QStringLiteral("WMF: the metafile could not be drawn (error %1)").arg(int(code));
    }
}

struct WmfApiDeleter {
    void operator()(wmfAPI *api) const { wmf_api_destroy(api); }
};

// A placeable WMF names its frame in units per inch. libwmf would fit the
// extent of what is drawn to the picture, stretching it and dropping the
// margins; the frame, in libwmf's points, keeps both as the file means them.
bool WmfFrame(const QByteArray &bytes, wmfD_Rect &frame)
{
    if (bytes.size() < WmfPlaceableSize || DoubleWord(bytes, 0) != WmfPlaceableKey)
        return false;
    const auto coordinate = [&](qsizetype at) { return static_cast<qint16>(Word(bytes, at)); };
    const int left = coordinate(6), top = coordinate(8), right = coordinate(10), bottom = coordinate(12);
    const quint16 unitsPerInch = Word(bytes, 14);
    if (unitsPerInch == 0 || right <= left || bottom <= top)
        return false;
    const float scale = 72.0f / unitsPerInch;
    frame.TL = {left * scale, top * scale};
    frame.BR = {right * scale, bottom * scale};
    return true;
}

// Plays the metafile into libwmf's SVG device. Everything libwmf allocates,
// the SVG text too, belongs to the API and goes with it.
bool PlayWmfToSvg(wmfAPI *api, const QByteArray &bytes, QByteArray &svg, QString *error)
{
    auto *data = reinterpret_cast<unsigned char *>(const_cast<char *>(bytes.constData()));
    wmf_error_t status = wmf_mem_open(api, data, static_cast<long>(bytes.size()));
    wmfD_Rect bbox{};
    if (status == wmf_E_None)
        status = wmf_scan(api, 0, &bbox);
    unsigned int width = 0;
    unsigned int height = 0;
    if (status == wmf_E_None)
        status = wmf_display_size(api, &width, &height, 96, 96);
    if (status != wmf_E_None)
        return Refuse(error, WmfErrorText(status));
    // Refused here already, so that libwmf draws nothing of an absurd size.
    if (!PictureSizeAllowed(width, height, error))
        return false;
    WmfFrame(bytes, bbox);
    wmf_svg_t *device = WMF_SVG_GetData(api);
    device->out = wmf_stream_create(api, nullptr);
    device->bbox = bbox;
    device->width = width;
    device->height = height;
    status = wmf_play(api, 0, &bbox);
    char *text = nullptr;
    unsigned long length = 0;
    wmf_stream_destroy(api, device->out, &text, &length);
    if (status != wmf_E_None)
        return Refuse(error, WmfErrorText(status));
    svg = QByteArray(text, static_cast<qsizetype>(length));
    return true;
}

} // namespace

bool PictureSizeAllowed(long long width, long long height, QString *error)
{
    if (width <= 0 || height <= 0)
        return Refuse(error, QStringLiteral("picture of %1x%2 pixels is empty").arg(width).arg(height));
    if (width > MaxPictureSide || height > MaxPictureSide || width * height > MaxPicturePixels)
        return Refuse(error, QStringLiteral("picture of %1x%2 pixels is too large").arg(width).arg(height));
    return true;
}

bool CheckWmfRecords(const QByteArray &bytes, QString *error)
{
    constexpr qsizetype HeaderSize = 18;
    qsizetype at = bytes.size() >= 4 && DoubleWord(bytes, 0) == WmfPlaceableKey ? WmfPlaceableSize : 0;
    if (bytes.size() < at + HeaderSize)
        return Refuse(error, QStringLiteral("WMF: the header is cut short"));
    const quint16 type = Word(bytes, at);
    if ((type != 1 && type != 2) || Word(bytes, at + 2) != HeaderSize / 2)
        return Refuse(error, QStringLiteral("WMF: no metafile header"));
    // libwmf takes a buffer of the largest record's size, as the header states it.
    if (DoubleWord(bytes, at + 12) > static_cast<quint64>(bytes.size() - at) / 2)
        return Refuse(error, QStringLiteral("WMF: the header states a record larger than the file"));
    // Each record: its size in 16-bit words (at least its own 3), then its function; function 0 ends the file.
    for (at += HeaderSize; bytes.size() - at >= 6;) {
        const quint32 words = DoubleWord(bytes, at);
        if (words < 3 || words > static_cast<quint64>(bytes.size() - at) / 2)
            return Refuse(error, QStringLiteral("WMF: a record does not fit in the file"));
        if (Word(bytes, at + 4) == 0)
            return true;
        at += static_cast<qsizetype>(words) * 2;
    }
    return Refuse(error, QStringLiteral("WMF: the end record is missing"));
}

bool CheckEmfRecords(const QByteArray &bytes, QString *error)
{
    constexpr quint32 HeaderType = 1;
    constexpr quint32 EndType = 14;
    constexpr qsizetype MinHeaderSize = 88;
    constexpr quint32 Signature = 0x464D4520; // " EMF"
    if (bytes.size() < MinHeaderSize || DoubleWord(bytes, 0) != HeaderType || DoubleWord(bytes, 40) != Signature
        || DoubleWord(bytes, 4) < MinHeaderSize)
        return Refuse(error, QStringLiteral("EMF: no metafile header"));
    // libemf2svg reads the description (UTF-16, up to a NUL when it has no
    // length) and the pixel format (a 40-byte block) wherever the header
    // points, unchecked: both must be absent or lie inside the header.
    const quint64 headerSize = std::min<quint64>(DoubleWord(bytes, 4), bytes.size());
    const auto insideHeader = [&](qsizetype countAt, quint64 unit, quint64 minimum) {
        const quint64 count = DoubleWord(bytes, countAt);
        const quint64 offset = DoubleWord(bytes, countAt + 4);
        return (count == 0 && offset == 0)
            || (count != 0 && offset >= MinHeaderSize && offset + std::max(count * unit, minimum) <= headerSize);
    };
    constexpr qsizetype DescriptionAt = 60;
    constexpr qsizetype PixelFormatAt = 88; // present in headers of 100 bytes and more
    if (!insideHeader(DescriptionAt, 2, 2) || (headerSize >= 100 && !insideHeader(PixelFormatAt, 1, 40)))
        return Refuse(error, QStringLiteral("EMF: the header points outside itself"));
    // Each record: type and size in bytes (a multiple of 4, at least its own 8).
    for (qsizetype at = 0; bytes.size() - at >= 8;) {
        const quint32 size = DoubleWord(bytes, at + 4);
        if (size < 8 || size % 4 != 0 || size > static_cast<quint64>(bytes.size() - at))
            return Refuse(error, QStringLiteral("EMF: a record does not fit in the file"));
        if (DoubleWord(bytes, at) == EndType)
            return true;
        at += size;
    }
    return Refuse(error, QStringLiteral("EMF: the end record is missing"));
}

bool SafeSvg(const QByteArray &converted, QByteArray &safe, QString *error)
{
    const auto outside = [error] { return Refuse(error, QStringLiteral("metafile drawing refers to something outside it")); };
    QXmlStreamReader reader(WithWideStandIns(converted));
    QByteArray written;
    QXmlStreamWriter writer(&written);
    writer.writeStartDocument();
    int openStyles = 0; // the renderer takes all text inside a style element as CSS
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::StartElement:
            writer.writeStartElement(reader.qualifiedName().toString());
            for (const QXmlStreamNamespaceDeclaration &space : reader.namespaceDeclarations()) {
                if (space.prefix().isEmpty())
                    writer.writeDefaultNamespace(space.namespaceUri().toString());
                else
                    writer.writeNamespace(space.namespaceUri().toString(), space.prefix().toString());
            }
            for (const QXmlStreamAttribute &attribute : reader.attributes()) {
                const QString value = Unmasked(attribute.value());
                if (!(attribute.name() == u"href" ? LinkStaysInside(value) : CssStaysInside(value)))
                    return outside();
                writer.writeAttribute(attribute.qualifiedName().toString(), value);
            }
            openStyles += reader.name() == u"style";
            break;
        case QXmlStreamReader::EndElement:
            writer.writeEndElement();
            openStyles -= reader.name() == u"style";
            break;
        case QXmlStreamReader::Characters: {
            const QString text = Unmasked(reader.text());
            if (openStyles > 0 && !CssStaysInside(text))
                return outside();
            writer.writeCharacters(text);
            break;
        }
        case QXmlStreamReader::DTD: // stays behind; the reader expands no entity of another file, but refuse those
            for (const QXmlStreamEntityDeclaration &entity : reader.entityDeclarations()) {
                if (!entity.systemId().isEmpty() || !entity.publicId().isEmpty())
                    return outside();
            }
            break;
        case QXmlStreamReader::EntityReference:
            return outside();
        default: // comments and processing instructions (a style sheet's among them) stay behind
            break;
        }
    }
    if (reader.hasError())
        return Refuse(error, QStringLiteral("metafile drawing could not be read: ") + reader.errorString());
    writer.writeEndDocument();
    safe = written;
    return true;
}

bool DecodeWmf(const QByteArray &bytes, QImage &image, QString *error)
{
    if (!CheckWmfRecords(bytes, error))
        return false;
    // libwmf prints its complaints to stderr unless told not to.
    wmfAPI_Options options{};
    options.function = wmf_svg_function;
    const unsigned long flags = WMF_OPT_FUNCTION | WMF_OPT_IGNORE_NONFATAL | WMF_OPT_NO_ERROR | WMF_OPT_NO_DEBUG;
    wmfAPI *created = nullptr;
    // A failed start has already freed what it made.
    const wmf_error_t started = wmf_api_create(&created, flags, &options);
    if (started != wmf_E_None)
        return Refuse(error, WmfErrorText(started));
    const std::unique_ptr<wmfAPI, WmfApiDeleter> api(created);
    QByteArray masked = bytes;
    MaskWmfText(masked);
    QByteArray svg;
    return PlayWmfToSvg(api.get(), masked, svg, error) && RenderSvg(svg, image, error);
}

bool DecodeEmf(const QByteArray &bytes, QImage &image, QString *error)
{
    if (!CheckEmfRecords(bytes, error))
        return false;
    char emptyNameSpace[] = "";
    generatorOptions options{};
    options.nameSpace = emptyNameSpace;
    options.svgDelimiter = true;
    // EMF+ records are skipped: every such file also carries the plain drawing.
    options.emfplus = false;
    QByteArray masked = bytes;
    MaskEmfText(masked);
    char *text = nullptr;
    size_t length = 0;
    const int converted = emf2svg(masked.data(), static_cast<size_t>(masked.size()), &text, &length, &options);
    const std::unique_ptr<char, decltype(&std::free)> owned(text, &std::free);
    if (!converted || !text)
        return Refuse(error, QStringLiteral("EMF: the metafile is corrupt"));
    return RenderSvg(QByteArray(text, static_cast<qsizetype>(length)), image, error);
}

bool DecodeJpeg(const QByteArray &bytes, QImage &image, QString *error, qint64 maxBytes)
{
    jpeg_decompress_struct cinfo{};
    JpegErrors errors{};
    jpeg_progress_mgr progress{};
    cinfo.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = JpegErrorExit;
    errors.base.output_message = JpegQuietMessage;
    QImage decoded;
    QByteArray cmykRow;
    const bool ok = DecodeInto(cinfo, errors, progress, bytes, maxBytes, decoded, cmykRow);
    jpeg_destroy_decompress(&cinfo);
    if (ok)
        image = decoded;
    else if (error)
        *error = QString::fromLocal8Bit(errors.message);
    return ok;
}

bool ReadShownFile(const QString &fileName, qint64 maxBytes, QByteArray &bytes, QString *error)
{
    const QFileInfo info(fileName);
    if (!info.exists())
        return Refuse(error, QStringLiteral("%1 does not exist").arg(fileName));
    if (!info.isFile())
        return Refuse(error, QStringLiteral("%1 is not a file").arg(fileName));
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly))
        return Refuse(error, file.errorString());
    if (file.size() > maxBytes)
        return Refuse(error, QStringLiteral("%1 is too large to show").arg(fileName));
    bytes = file.readAll();
    return true;
}

QImage ShrunkWithin(const QImage &picture, qint64 maxBytes)
{
    const QSize size = FitWithin(picture.size(), maxBytes);
    if (size == picture.size())
        return picture;
    const int width = picture.width(), height = picture.height();
    QImage shrunk(size, picture.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
    if (shrunk.isNull())
        return {};
    // Each source column falls on one column of the result; premultiplied,
    // so that transparent pixels add no colour.
    std::vector<int> target(static_cast<size_t>(width));
    std::vector<quint64> covered(size_t(size.width()), 0);
    for (int x = 0; x < width; ++x)
        ++covered[size_t(target[size_t(x)] = int(qint64(x) * size.width() / width))];
    std::vector<quint64> sums(size_t(size.width()) * 4);
    int y = 0;
    for (int row = 0; row < size.height(); ++row) {
        std::fill(sums.begin(), sums.end(), 0);
        const int end = int(qint64(row + 1) * height / size.height());
        const int rows = end - y;
        for (; y < end; ++y) {
            const QImage line = picture.copy(0, y, width, 1).convertToFormat(QImage::Format_ARGB32_Premultiplied);
            const auto *pixels = reinterpret_cast<const QRgb *>(line.constScanLine(0));
            for (int x = 0; x < width; ++x) {
                quint64 *sum = &sums[size_t(target[size_t(x)]) * 4];
                sum[0] += qAlpha(pixels[x]), sum[1] += qRed(pixels[x]), sum[2] += qGreen(pixels[x]),
                    sum[3] += qBlue(pixels[x]);
            }
        }
        auto *out = reinterpret_cast<QRgb *>(shrunk.scanLine(row));
        for (int x = 0; x < size.width(); ++x) {
            const quint64 n = covered[size_t(x)] * quint64(rows);
            const quint64 *sum = &sums[size_t(x) * 4];
            out[x] = qRgba(int(sum[1] / n), int(sum[2] / n), int(sum[3] / n),
                           shrunk.hasAlphaChannel() ? int(sum[0] / n) : 255);
        }
    }
    return shrunk;
}

namespace {

// Decodes a picture of a kind named as Qt names them (JPEG through libjpeg,
// the others through Qt's readers) and shrinks it to maxBytes.
bool DecodeAs(const QByteArray &format, const QByteArray &bytes, qint64 maxBytes, QImage &image, QString *error)
{
    QImage decoded;
    if (format == "jpeg" ? !DecodeJpeg(bytes, decoded, error, maxBytes) : !DecodeWithQt(bytes, format, decoded, error))
        return false;
    image = ShrunkWithin(decoded, maxBytes);
    return !image.isNull() || Refuse(error, QStringLiteral("no memory for the picture"));
}

// The kinds the picture view decodes, by lower-case file extension, as Qt
// names them; empty for any other. The metafiles are not among them.
QByteArray FormatFor(const QString &suffix)
{
    if (suffix == u"jpg" || suffix == u"jpeg")
        return "jpeg";
    if (suffix == u"bmp" || suffix == u"ico")
        return suffix.toLatin1();
    return {};
}

bool IsMetafile(const QString &suffix)
{
    return suffix == u"wmf" || suffix == u"emf";
}

} // namespace

bool DecodePagePicture(const QByteArray &bytes, QImage &image, QString *error, qint64 maxBytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    const QByteArray format = QImageReader::imageFormat(&buffer);
    static const QByteArrayList pageFormats{"jpeg", "png", "gif", "bmp", "ico"};
    if (!pageFormats.contains(format))
        return Refuse(error, QStringLiteral("not a picture the page may show"));
    return DecodeAs(format, bytes, maxBytes, image, error);
}

bool DecodePictureFile(const QString &fileName, QImage &image, QString *error)
{
    const QString suffix = QFileInfo(fileName).suffix().toLower();
    const QByteArray format = FormatFor(suffix);
    if (format.isEmpty() && !IsMetafile(suffix))
        return Refuse(error, QStringLiteral("unknown picture file extension (.%1)").arg(suffix));
    QByteArray bytes;
    if (!ReadShownFile(fileName, MaxPictureFileBytes, bytes, error))
        return false;
    if (format.isEmpty())
        return (suffix == u"wmf" ? DecodeWmf : DecodeEmf)(bytes, image, error);
    return DecodeAs(format, bytes, MaxPictureBytes, image, error);
}

// ---- the view --------------------------------------------------------------------

// Paints the view's one copy of its picture (a pixmap would be a second), or
// a line in its place.
class PictureCanvas : public QWidget {
public:
    using QWidget::QWidget;

    void Show(const QImage *picture)
    {
        picture_ = picture;
        line_.clear();
        resize(picture->size());
        update();
    }

    void ShowLine(const QString &line)
    {
        picture_ = nullptr;
        line_ = line;
        const QFontMetrics metrics(font());
        resize(metrics.horizontalAdvance(line) + 2 * Margin, metrics.height() + 2 * Margin);
        update();
    }

    const QString &Line() const { return line_; }

protected:
    void paintEvent(QPaintEvent *event) override
    {
        QPainter painter(this);
        if (picture_)
            painter.drawImage(event->rect().topLeft(), *picture_, event->rect());
        else
            painter.drawText(rect().adjusted(Margin, Margin, 0, 0), Qt::AlignLeft | Qt::AlignTop, line_);
    }

private:
    static constexpr int Margin = 6;
    const QImage *picture_ = nullptr;
    QString line_;
};

TScrollImage::TScrollImage(QWidget *parent)
    : QScrollArea(parent)
    , DrawTimeLimit(DrawTimeLimitDefault)
    , canvas_(new PictureCanvas)
    , drawing_(new ContentChild(this))
{
    // Not resizable: the canvas keeps the picture's own size and the area scrolls over it.
    setWidget(canvas_);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    connect(drawing_, &ContentChild::Received, this, [this](const QByteArray &tag, const QByteArray &payload) {
        if (tag == ChildRecord::Picture && drawn_.isNull())
            drawn_ = PictureOfRecord(payload, MaxPictureBytes);
    });
    connect(drawing_, &ContentChild::Done, this, &TScrollImage::Drawn);
}

TScrollImage::~TScrollImage() = default;

QWidget *TScrollImage::Image() const
{
    return canvas_;
}

bool TScrollImage::Drawing() const
{
    return drawing_->Running();
}

QString TScrollImage::Line() const
{
    return canvas_->Line();
}

bool TScrollImage::LoadFromFile(const QString &fileName, QString *error)
{
    const QString suffix = QFileInfo(fileName).suffix().toLower();
    if (FormatFor(suffix).isEmpty() && !IsMetafile(suffix))
        return Refuse(error, QStringLiteral("unknown picture file extension (.%1)").arg(suffix));
    // The line first: a drawing that cannot even start says so at once.
    ShowLine(QStringLiteral("Drawing the picture..."));
    drawn_ = QImage();
    drawing_->Start({QStringLiteral("picture"), QFileInfo(fileName).absoluteFilePath()}, {}, DrawTimeLimit,
                    RecordHeaderBytes + PictureHeaderBytes + MaxPictureBytes);
    return true;
}

void TScrollImage::setVisible(bool visible)
{
    QScrollArea::setVisible(visible);
    if (!visible) {
        drawing_->Stop();
        drawn_ = QImage();
        Show(QImage());
    }
}

void TScrollImage::Show(const QImage &picture)
{
    picture_ = picture;
    canvas_->Show(&picture_);
}

void TScrollImage::ShowLine(const QString &line)
{
    picture_ = QImage();
    canvas_->ShowLine(line);
}

void TScrollImage::Drawn(const QString &error)
{
    const QImage drawn = std::exchange(drawn_, QImage());
    if (!error.isEmpty())
        ShowLine(QStringLiteral("*** The picture is not shown: ") + error);
    else if (drawn.isNull())
        ShowLine(QStringLiteral("*** The picture is not shown: ") + ContentChild::EndedAbnormally());
    else
        Show(drawn);
}
