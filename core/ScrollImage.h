#pragma once
// The picture view of the message windows: a scroll area holding a canvas
// that takes the picture's size, so a picture larger than the view scrolls.
//
// Pictures come from peers. Every decoder here keeps what it makes within
// MaxPictureBytes: a larger JPEG is decoded scaled down (libjpeg scales while
// it decodes), a larger metafile is drawn scaled down, and any other larger
// picture is shrunk after decoding when its full size was allowed, else
// refused. The view keeps the one decoded copy it paints and lets it go when
// it is hidden. Every picture is decoded by the child process of
// core/ContentChild.h, so that a decoder that hangs or grows without bound
// holds neither the window nor the program.
#include <QByteArray>
#include <QImage>
#include <QScrollArea>
#include <QString>

#include <chrono>

class ContentChild;
class PictureCanvas;

// The most memory one decoded picture may take.
constexpr qint64 MaxPictureBytes = 64LL * 1024 * 1024;
// How long the picture view lets a picture draw before it gives it up.
inline constexpr std::chrono::milliseconds DrawTimeLimitDefault{10000};

class TScrollImage : public QScrollArea {
    Q_OBJECT
public:
    explicit TScrollImage(QWidget *parent = nullptr);
    ~TScrollImage() override;

    // Loads a picture file, its kind chosen by the extension (see
    // DecodePictureFile); the child process draws it: the view says that it
    // is drawing, and shows the picture when it comes, or a line saying why
    // it is not shown. An extension of no picture kind keeps the picture on
    // show, error (if given) says why and false is returned.
    bool LoadFromFile(const QString &fileName, QString *error = nullptr);

    // True while a picture is being drawn.
    bool Drawing() const;
    // What the view shows in place of a picture (drawing, or why not shown).
    QString Line() const;
    // How long a picture may take to draw before it is given up.
    std::chrono::milliseconds DrawTimeLimit;

    // The canvas the picture is painted on, and the picture (null while none).
    QWidget *Image() const;
    const QImage &Picture() const { return picture_; }

    // Hiding the view ends a drawing and lets the picture's memory go.
    void setVisible(bool visible) override;

private:
    void Show(const QImage &picture);
    void ShowLine(const QString &line);
    void Drawn(const QString &error);

    PictureCanvas *canvas_;
    ContentChild *drawing_;
    QImage picture_;
    QImage drawn_; // what the drawing sent, until it ended well
};

// Every decoder asks this before it takes pixel memory: pictures over 30000
// pixels on a side or over 100 megapixels, and empty ones, are refused.
bool PictureSizeAllowed(long long width, long long height, QString *error);

// Decodes JPEG bytes with libjpeg, scaled down in eighths as far as needed to
// stay within maxBytes. Too large pictures are refused from the header alone
// (PictureSizeAllowed). A corrupt or truncated file gives false and a reason,
// never an exit.
bool DecodeJpeg(const QByteArray &bytes, QImage &image, QString *error, qint64 maxBytes = MaxPictureBytes);

// A picture of a page (JPEG, PNG, GIF, BMP or ICO, told by its bytes) whose
// 32-bit pixels take at most maxBytes: shrunk when larger, refused when even
// its full decoding would take more than MaxPictureBytes. Other kinds are
// refused. The full size is checked before its pixels are allocated: from
// the header where it tells, else by Qt's allocation limit, which
// content_child sets to MaxPictureBytes (it also holds inside a container,
// such as a PNG in an ICO).
bool DecodePagePicture(const QByteArray &bytes, QImage &image, QString *error, qint64 maxBytes);

// A picture file for the picture view, its kind chosen by the extension:
// "jpg" and "jpeg" through DecodeJpeg, "bmp" and "ico" through Qt's readers,
// "wmf" and "emf" through DecodeWmf and DecodeEmf; its 32-bit pixels within
// MaxPictureBytes. Run in content_child only.
bool DecodePictureFile(const QString &fileName, QImage &image, QString *error);

// The picture shrunk, keeping its shape, so that its 32-bit pixels take at
// most maxBytes (the picture itself when they do already). Each of its
// pixels is the average of the pixels it covers; the picture is read a row
// at a time, so no second copy of it at its full size is made, whatever its
// format. A null picture when there is no memory for the result.
QImage ShrunkWithin(const QImage &picture, qint64 maxBytes);

// The metafile readers trust the record sizes they read; these walks refuse,
// before a reader sees the bytes, a file whose header is wrong, whose records
// do not fit in it or that has no end record.
bool CheckWmfRecords(const QByteArray &bytes, QString *error);
bool CheckEmfRecords(const QByteArray &bytes, QString *error);

// Metafiles are drawn on white at their own size, scaled down to stay within
// MaxPictureBytes: a WMF through libwmf, an EMF through libemf2svg, both as
// SVG rendered by Qt. A malformed file gives false and the reader's reason.
// The libraries are not made for hostile input: the program calls these only
// in the child process (core/ContentChild.h).
bool DecodeWmf(const QByteArray &bytes, QImage &image, QString *error);
bool DecodeEmf(const QByteArray &bytes, QImage &image, QString *error);

// The SVG that a converter made of a metafile, as the drawing renders it:
// read as XML and written anew, with the metafile's text escaped, without
// the document type, comments and processing instructions, and refused when
// anything in it refers outside the document (a link other than #id or an
// inline picture, CSS url() other than #id, @import, an external entity), as
// such a reference makes the renderer read that file.
bool SafeSvg(const QByteArray &converted, QByteArray &safe, QString *error);

// The largest picture file the program reads.
constexpr qint64 MaxPictureFileBytes = 256LL * 1024 * 1024;

// Reads a file that a peer may have named to be shown: only a regular file of
// at most maxBytes (a device, a pipe or a folder would never end or is no
// file to show); anything else is refused with a reason.
bool ReadShownFile(const QString &fileName, qint64 maxBytes, QByteArray &bytes, QString *error);
