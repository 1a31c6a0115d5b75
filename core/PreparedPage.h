#pragma once
// Pages from peers, prepared before a view lays them out.
//
// What a page costs the window is what its markup makes its layout cost:
// 22 one-cell tables nested in each other take minutes, a few hundred style
// rules over nested blocks as long, 30 MB of paragraphs gigabytes. No list
// of such markups is ever complete, so a page is judged by what laying it
// out actually spends. The child (core/ContentChild.h) reads the page with
// the view's resource rules, decodes its pictures under the page's budget,
// parses and lays it out at the view's width and measures the time and the
// memory that took. The view gets the page, with the pictures and style
// sheets the child read, only when that stayed within PageLayoutTime and
// PageLayoutBytes: then the GUI thread reads and decodes nothing of the page
// itself and its layout costs what the child measured. A page that does not
// fit is shown as its text without markup, with a line that says why.
#include <QByteArray>
#include <QFont>
#include <QHash>
#include <QPixmap>
#include <QString>
#include <QUrl>

#include <chrono>

// ---- what a page may cost ---------------------------------------------------------

// The page and its style sheets together (a larger page is shown as text).
inline constexpr qint64 MaxPageBytes = 4LL * 1024 * 1024;
// A picture file of a page.
inline constexpr qint64 MaxPagePictureFileBytes = 32LL * 1024 * 1024;
// Every picture a page names is charged, whether it is shown, fails or is
// refused: past this many the rest are refused, and once the decoding
// (reading included) has taken this much CPU time, summed over the threads
// that decode in parallel, the rest are refused without decoding.
inline constexpr int MaxPagePictureRequests = 500;
inline constexpr std::chrono::milliseconds PagePicturesTime{16000};
// The memory of one picture of a page (a larger one is shrunk), and of all
// of them: each gets an even share of it.
inline constexpr qint64 MaxPagePictureBytes = 16LL * 1024 * 1024;
inline constexpr qint64 MaxPagePicturesBytes = 64LL * 1024 * 1024;
// Parsing and laying out a page: a page that takes longer, or holds more
// memory while it does, is shown as text. A window whose page took this
// long (twice, when a scroll bar comes) still answers within 2 s.
inline constexpr std::chrono::milliseconds PageLayoutTime{1000};
inline constexpr qint64 PageLayoutBytes = 128LL * 1024 * 1024;
// When the view gives up on the child altogether.
inline constexpr std::chrono::milliseconds PagePreparationTimeLimit{20000};
// The most text of a page shown as text: a page of short lines costs the
// window a block each to lay out (16,384 lines of one letter: about 70 ms).
inline constexpr qsizetype MaxPageTextChars = 32 * 1024;

// ---- the resource rules of a page ------------------------------------------------------

// A local file within folder (canonical, ending in "/"): no "..", and no
// link that leads out of it.
bool BelongsToFolder(const QString &folder, const QUrl &url);
// What a resource of a page in folder holds: a regular file of at most
// maxBytes that belongs to the folder, or the bytes a data: address carries.
bool ReadPageResource(const QString &folder, const QUrl &url, qint64 maxBytes, QByteArray &bytes,
                      QString *error = nullptr);
// The page itself, at most MaxPageBytes of it; cut tells that there is more.
bool ReadPage(const QString &folder, const QUrl &url, QByteArray &bytes, bool &cut, QString *error);
// A page's text: UTF-8 when the page says so (mark or declaration), else
// CP932, the program's own encoding.
QString DecodeHtml(const QByteArray &bytes);
// How a page names a resource: its address resolved against the page's.
QByteArray PageResourceKey(const QUrl &page, const QUrl &name);

// ---- the page as the view gets it ----------------------------------------------------

struct PreparedPage {
    QUrl url;
    QString html;
    QHash<QByteArray, QPixmap> pictures;   // by PageResourceKey
    QHash<QByteArray, QString> styleSheets; // by PageResourceKey
    qint64 pictureBytes = 0;
    bool fits = false; // the child measured its layout within the budget
};

// The page's text without markup, at most maxChars of it; the contents of
// style sheets and scripts are left out, blocks end their lines.
QString PageText(const QString &html, qsizetype maxChars);
// A page of our own: a line, then text as it is (escaped, lines kept).
QString LinePage(const QString &line, const QString &text = {});

// The child's job "page": prepares html, the page at url in folder, for a
// view width pixels wide with font, and writes its records (the style sheets
// and pictures it read, each after its name, then a Page record), or why it
// does not fit. Returns the child's exit status.
int PreparePage(const QString &folder, const QUrl &url, int width, const QFont &font, const QByteArray &html);
