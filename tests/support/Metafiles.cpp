#include "support/Metafiles.h"

#include <QtGlobal>

#include <algorithm>

namespace {

// Little-endian writer for the metafiles below.
struct Records {
    QByteArray bytes;
    Records &u16(quint32 v) { return bytes += char(v), bytes += char(v >> 8), *this; }
    Records &u32(quint32 v) { return u16(v).u16(v >> 16); }
    Records &add(const QByteArray &more) { return bytes += more, *this; }
};

quint32 ColourRef(QColor c) { return qRgb(c.blue(), c.green(), c.red()) & 0xffffff; }

// WMF records: each its size in 16-bit words, its function and its words.
struct WmfBody : Records {
    quint32 largest = 3; // words of the largest record, which the header states
    WmfBody &record(quint16 function, std::initializer_list<quint16> params, const QByteArray &tail = {})
    {
        const quint32 words = 3 + quint32(params.size()) + quint32(tail.size() + 1) / 2;
        largest = std::max(largest, words);
        u32(words).u16(function);
        for (quint16 p : params)
            u16(p);
        bytes += tail;
        if (tail.size() % 2)
            bytes += '\0';
        return *this;
    }
    WmfBody &record(quint16 function, const Records &params) { return record(function, {}, params.bytes); }
    // The drawing's window: origin 0, 0 and width x height units.
    WmfBody &window(int width, int height)
    {
        return record(0x020B, {0, 0}).record(0x020C, {quint16(height), quint16(width)});
    }
};

// A placeable WMF of width x height at 96 units an inch (no checksum), the
// metafile's own header, the records and the end record.
QByteArray PlaceableWmf(int width, int height, WmfBody body)
{
    body.record(0x0000, {});
    Records header;
    header.u32(0x9AC6CDD7).u16(0).u16(0).u16(0).u16(width).u16(height).u16(96).u32(0).u16(0);
    header.u16(1).u16(9).u16(0x0300).u32(quint32(18 + body.bytes.size()) / 2).u16(1).u32(body.largest).u16(0);
    return header.bytes + body.bytes;
}

// An EMF of width x height device units: the header, the records, the end record.
QByteArray FramedEmf(int width, int height, Records body)
{
    body.u32(14).u32(20).u32(0).u32(16).u32(20);
    Records header;
    header.u32(1).u32(88).u32(0).u32(0).u32(width - 1).u32(height - 1); // bounds
    header.u32(0).u32(0).u32(width * 26).u32(height * 26);              // frame, 0.01 mm
    header.u32(0x464D4520).u32(0x10000).u32(88 + body.bytes.size()).u32(5).u16(2).u16(0);
    header.u32(0).u32(0).u32(0).u32(1024).u32(768).u32(270).u32(203);
    return header.bytes + body.bytes;
}

} // namespace

QByteArray Wmf(QColor fill, int width, int height)
{
    const quint32 colour = ColourRef(fill);
    WmfBody body;
    body.window(width, height);
    body.record(0x02FC, {0, quint16(colour), quint16(colour >> 16), 0}); // solid brush
    body.record(0x012D, {0});                                          // select it
    body.record(0x041B, {quint16(height - 10), quint16(width - 10), 10, 10});
    return PlaceableWmf(width, height, body);
}

QByteArray Emf(QColor fill, int width, int height)
{
    Records body;
    body.u32(39).u32(24).u32(1).u32(0).u32(ColourRef(fill)).u32(0); // brush 1
    body.u32(37).u32(12).u32(1);                                    // select it
    body.u32(43).u32(24).u32(10).u32(10).u32(width - 10).u32(height - 10);
    return FramedEmf(width, height, body);
}

QByteArray WmfOfEllipses(int count, int side)
{
    WmfBody body;
    body.window(side, side);
    for (int i = 0; i < count; ++i) {
        const quint16 inset = quint16(i % 50);
        body.record(0x0418, {quint16(side - 1 - inset), quint16(side - 1 - inset), inset, inset});
    }
    return PlaceableWmf(side, side, body);
}

QByteArray EmfOfEllipses(int count, int side)
{
    Records body;
    for (int i = 0; i < count; ++i) {
        const quint32 inset = quint32(i % 50);
        body.u32(42).u32(24).u32(inset).u32(inset).u32(side - 1 - inset).u32(side - 1 - inset);
    }
    return FramedEmf(side, side, body);
}

QByteArray WmfWithBitmapOfNoHeaderSize()
{
    Records bitmap; // a bitmap header whose own size is 0, 1 x 1 pixels of 8 bits, uncompressed
    bitmap.u32(0).u32(1).u32(1).u16(1).u16(8).u32(0).u32(0).u32(0).u32(0).u32(0).u32(0);
    bitmap.bytes += QByteArray(16, '\0');
    WmfBody body;
    body.window(100, 100);
    // Stretched copy of the bitmap: raster operation, source and destination rectangles.
    body.record(0x0B41, {0xCC20, 0x00, 16, 16, 0, 0, 16, 16, 0, 0}, bitmap.bytes);
    return PlaceableWmf(100, 100, body);
}

QByteArray WmfWithText(const QByteArray &text)
{
    WmfBody body;
    body.window(400, 100);
    const QByteArray string = text.size() % 2 ? text + '\0' : text;
    body.record(0x0521, Records().u16(text.size()).add(string).u16(40).u16(10));
    // Clipped to the window: y, x, length, ETO_CLIPPED, the rectangle, the string.
    body.record(0x0A32, Records().u16(80).u16(10).u16(text.size()).u16(4).u16(0).u16(0).u16(400).u16(100).add(string));
    return PlaceableWmf(400, 100, body);
}

QByteArray EmfWithText(const QString &text)
{
    QByteArray string(reinterpret_cast<const char *>(text.utf16()), text.size() * 2);
    string = string.leftJustified((string.size() + 3) / 4 * 4, '\0');
    // At 10, 40: bounds, mode and scales, then the EMRTEXT (its string at 76, no advances), then the string.
    Records body;
    body.u32(84).u32(76 + string.size()).u32(0).u32(0).u32(400).u32(100).u32(1).u32(0).u32(0);
    body.u32(10).u32(40).u32(text.size()).u32(76).u32(0).u32(0).u32(0).u32(0).u32(0).u32(0).add(string);
    return FramedEmf(400, 100, body);
}
