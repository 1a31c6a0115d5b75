#include "core/PreparedPage.h"

#include "core/ContentChild.h"
#include "core/ScrollImage.h"
#include "platform/Cp932.h"
#include "platform/RecordFile.h"

#include <QAbstractTextDocumentLayout>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QList>
#include <QRegularExpression>
#include <QSet>
#include <QTextDocument>
#include <QTextFormat>
#include <QThread>
#include <QtEndian>

#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

bool Refuse(QString *error, const QString &reason)
{
    if (error)
        *error = reason;
    return false;
}

bool IsDataUrl(const QUrl &url)
{
    return url.scheme().compare(u"data", Qt::CaseInsensitive) == 0;
}

// The bytes a data: address carries itself ("data:image/png;base64,...").
QByteArray DataUrlBytes(const QUrl &url)
{
    const QByteArray text = url.path(QUrl::FullyEncoded).toLatin1();
    const qsizetype comma = text.indexOf(',');
    if (comma < 0)
        return {};
    const QByteArray payload = QByteArray::fromPercentEncoding(text.mid(comma + 1));
    return text.left(comma).endsWith(";base64") ? QByteArray::fromBase64(payload) : payload;
}

} // namespace

// ---- the resource rules of a page ------------------------------------------------------

bool BelongsToFolder(const QString &folder, const QUrl &url)
{
    // Only files of this machine.
    if (!url.isLocalFile() || !url.host().isEmpty() || folder.isEmpty())
        return false;
    const QString path = QFileInfo(url.toLocalFile()).canonicalFilePath();
    return path.startsWith(folder);
}

bool ReadPageResource(const QString &folder, const QUrl &url, qint64 maxBytes, QByteArray &bytes, QString *error)
{
    if (IsDataUrl(url)) {
        bytes = DataUrlBytes(url);
        return !bytes.isEmpty() || Refuse(error, QStringLiteral("an empty data: address"));
    }
    if (!BelongsToFolder(folder, url))
        return Refuse(error, QStringLiteral("%1 is not a file of the page's folder").arg(url.toString()));
    return ReadShownFile(url.toLocalFile(), maxBytes, bytes, error);
}

bool ReadPage(const QString &folder, const QUrl &url, QByteArray &bytes, bool &cut, QString *error)
{
    const QFileInfo file(url.toLocalFile());
    cut = BelongsToFolder(folder, url) && file.isFile() && file.size() > MaxPageBytes;
    if (!cut)
        return ReadPageResource(folder, url, MaxPageBytes, bytes, error);
    bytes = plat::ReadFileAt(file.filePath(), 0, MaxPageBytes);
    return true;
}

QString DecodeHtml(const QByteArray &bytes)
{
    static const QRegularExpression utf8Declared(QStringLiteral("charset\\s*=\\s*[\"']?utf-?8"),
                                                 QRegularExpression::CaseInsensitiveOption);
    if (bytes.startsWith("\xEF\xBB\xBF") || utf8Declared.match(QString::fromLatin1(bytes.left(1024))).hasMatch())
        return QString::fromUtf8(bytes);
    return plat::FromCp932(bytes);
}

QByteArray PageResourceKey(const QUrl &page, const QUrl &name)
{
    return page.resolved(name).toEncoded();
}

// ---- a page as text ----------------------------------------------------------------------

namespace {

// The name of the tag that text (after its "<") opens or closes, lower case.
QString TagName(QStringView tag)
{
    if (tag.startsWith(u'/'))
        tag = tag.mid(1);
    qsizetype length = 0;
    while (length < tag.size() && tag[length].isLetterOrNumber())
        ++length;
    return tag.left(length).toString().toLower();
}

bool EndsLine(const QString &name)
{
    static const QSet<QString> blocks{
        QStringLiteral("br"), QStringLiteral("p"),  QStringLiteral("div"), QStringLiteral("tr"),
        QStringLiteral("li"), QStringLiteral("h1"), QStringLiteral("h2"),  QStringLiteral("h3"),
        QStringLiteral("h4"), QStringLiteral("h5"), QStringLiteral("h6"),  QStringLiteral("hr"),
        QStringLiteral("table"), QStringLiteral("pre"), QStringLiteral("blockquote"), QStringLiteral("title")};
    return blocks.contains(name);
}

// The character an entity at text (after its "&") stands for, and its length
// up to its ";"; none when it is no entity known here.
std::pair<char32_t, qsizetype> Entity(QStringView text)
{
    const qsizetype end = text.left(12).indexOf(u';');
    if (end <= 0)
        return {0, 0};
    const QStringView name = text.left(end);
    static const QHash<QString, char32_t> named{{QStringLiteral("lt"), U'<'},   {QStringLiteral("gt"), U'>'},
                                                {QStringLiteral("amp"), U'&'},  {QStringLiteral("quot"), U'"'},
                                                {QStringLiteral("apos"), U'\''}, {QStringLiteral("nbsp"), U' '}};
    if (const auto found = named.constFind(name.toString()); found != named.cend())
        return {*found, end + 1};
    if (!name.startsWith(u'#'))
        return {0, 0};
    bool ok = false;
    const bool hex = name.size() > 1 && (name[1] == u'x' || name[1] == u'X');
    const uint code = name.mid(hex ? 2 : 1).toUInt(&ok, hex ? 16 : 10);
    if (!ok || code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return {0, 0};
    return {char32_t(code), end + 1};
}

} // namespace

QString PageText(const QString &html, qsizetype maxChars)
{
    QString text;
    text.reserve(std::min(html.size(), maxChars));
    const auto append = [&](QChar c) {
        if (!c.isSpace())
            text += c;
        else if (!text.isEmpty() && (c == u'\n' ? !text.endsWith(u'\n') : !text.back().isSpace()))
            text += c == u'\n' ? u'\n' : u' ';
    };
    for (qsizetype at = 0; at < html.size() && text.size() < maxChars;) {
        const QChar c = html[at];
        if (c == u'<') {
            const qsizetype end = html.indexOf(u'>', at);
            if (end < 0)
                break;
            const QString name = TagName(QStringView(html).mid(at + 1, end - at - 1));
            const bool opens = html[at + 1] != u'/' && html[end - 1] != u'/';
            at = end + 1;
            if (opens && (name == u"style" || name == u"script")) {
                const qsizetype close = html.indexOf(QStringLiteral("</") + name, at, Qt::CaseInsensitive);
                at = close < 0 ? html.size() : close;
            }
            if (EndsLine(name))
                append(u'\n');
        } else if (const auto [character, length] = c == u'&' ? Entity(QStringView(html).mid(at + 1))
                                                               : std::pair<char32_t, qsizetype>{0, 0};
                   length > 0) {
            for (const QChar unit : QString::fromUcs4(&character, 1))
                append(unit);
            at += 1 + length;
        } else {
            append(c);
            ++at;
        }
    }
    text.truncate(maxChars);
    return text;
}

QString LinePage(const QString &line, const QString &text)
{
    QString page = QStringLiteral("<p><b>") + line.toHtmlEscaped() + QStringLiteral("</b></p>");
    if (!text.isEmpty())
        page += QStringLiteral("<pre style=\"white-space: pre-wrap\">") + text.toHtmlEscaped() + QStringLiteral("</pre>");
    return page;
}

// ---- preparing a page in the child ---------------------------------------------------

namespace {

// Memory the child holds (allocated, not merely mapped): unlike the
// resident size, it does not miss memory that an earlier step freed and a
// later one takes again.
qint64 MemoryInUse()
{
    const struct mallinfo2 info = mallinfo2();
    return qint64(info.uordblks + info.hblkhd);
}

qint64 ThreadCpuNanoseconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return qint64(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

QString TooLong()
{
    return QStringLiteral("its layout takes too long");
}

QString TooBig()
{
    return QStringLiteral("its layout takes too much memory");
}

// Ends the child with a refusal when the step it watches takes longer, or
// holds more memory from its start, than the step's budget. It writes the
// refusal itself: the step may be stuck in one call for minutes. The main
// thread writes nothing while a step is watched.
class Watchdog {
public:
    Watchdog() : thread_([this] { Run(); }) {}
    ~Watchdog()
    {
        {
            std::lock_guard lock(mutex_);
            quit_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }

    void Watch(std::chrono::milliseconds time, qint64 bytes)
    {
        std::lock_guard lock(mutex_);
        deadline_ = std::chrono::steady_clock::now() + time;
        bytes_ = bytes;
        base_ = peak_ = MemoryInUse();
        watching_ = true;
    }

    // Ends the watch (no refusal comes after it); the most memory the step
    // held more than at its start.
    qint64 Stop()
    {
        std::lock_guard lock(mutex_);
        watching_ = false;
        return std::max(peak_, MemoryInUse()) - base_;
    }

private:
    void Run()
    {
        std::unique_lock lock(mutex_);
        while (!quit_) {
            wake_.wait_for(lock, std::chrono::milliseconds(5));
            if (!watching_)
                continue;
            peak_ = std::max(peak_, MemoryInUse());
            if (peak_ - base_ > bytes_)
                End(TooBig());
            if (std::chrono::steady_clock::now() > deadline_)
                End(TooLong());
        }
    }

    [[noreturn]] static void End(const QString &reason)
    {
        ::_exit(RefuseJob(reason));
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    bool quit_ = false, watching_ = false;
    std::chrono::steady_clock::time_point deadline_;
    qint64 bytes_ = 0, base_ = 0, peak_ = 0;
    std::thread thread_; // last: it runs on the members above
};

// A document that answers every request of its page itself: QTextDocument's
// own loader would read whatever file the page names.
class PageDocument : public QTextDocument {
public:
    PageDocument(const QUrl &url, int width, const QFont &font, std::function<QVariant(int, const QUrl &)> answer)
        : answer_(std::move(answer))
    {
        setBaseUrl(url.adjusted(QUrl::RemoveFilename));
        setDefaultFont(font);
        setTextWidth(width);
    }

protected:
    QVariant loadResource(int type, const QUrl &name) override { return answer_(type, name); }

private:
    std::function<QVariant(int, const QUrl &)> answer_;
};

// What a picture that is not shown shows instead: nothing. Never a null
// picture: for one of those the document reads the picture's name as a file.
QImage RefusedPicture()
{
    QImage nothing(1, 1, QImage::Format_ARGB32_Premultiplied);
    nothing.fill(Qt::transparent);
    return nothing;
}

class PagePreparation {
public:
    PagePreparation(const QString &folder, const QUrl &url, int width, const QFont &font, const QByteArray &html)
        : folder_(folder), url_(url), width_(width), font_(font), html_(DecodeHtml(html)),
          sheetBytesLeft_(MaxPageBytes - html.size())
    {
    }

    int Run()
    {
        Watchdog watchdog;
        watchdog.Watch(PageLayoutTime, PageLayoutBytes);
        CollectNames();
        watchdog.Stop();
        DecodePictures();
        watchdog.Watch(PageLayoutTime, PageLayoutBytes);
        QElapsedTimer timer;
        timer.start();
        LayOut();
        const qint64 took = timer.elapsed();
        const qint64 held = watchdog.Stop();
        // The watch samples; what it missed between two looks is refused here.
        if (took > PageLayoutTime.count())
            return RefuseJob(TooLong());
        if (held > PageLayoutBytes)
            return RefuseJob(TooBig());
        return Write(took, held) ? 0 : 1;
    }

private:
    // Parses the page once to learn every picture it names: those it asks
    // for while it is parsed and laid out, and those its formats name.
    void CollectNames()
    {
        PageDocument document(url_, width_, font_, [this](int type, const QUrl &name) -> QVariant {
            if (type == QTextDocument::StyleSheetResource)
                return StyleSheet(name);
            if (type == QTextDocument::ImageResource) {
                NamePicture(PageResourceKey(url_, name));
                return RefusedPicture();
            }
            return QByteArray();
        });
        document.setHtml(html_);
        for (const QTextFormat &format : document.allFormats()) {
            if (format.isImageFormat())
                NamePicture(PageResourceKey(url_, QUrl(format.toImageFormat().name())));
            if (format.hasProperty(QTextFormat::BackgroundImageUrl))
                NamePicture(PageResourceKey(url_, QUrl(format.stringProperty(QTextFormat::BackgroundImageUrl))));
        }
    }

    void NamePicture(const QByteArray &key)
    {
        if (!pictureKeys_.contains(key)) {
            pictureKeys_.insert(key);
            pictureNames_.append(key);
        }
    }

    // A style sheet, read once, within what is left of the page's bytes.
    QString StyleSheet(const QUrl &name)
    {
        const QByteArray key = PageResourceKey(url_, name);
        if (const auto known = sheets_.constFind(key); known != sheets_.cend())
            return *known;
        QByteArray bytes;
        if (sheetBytesLeft_ <= 0
            || !ReadPageResource(folder_, QUrl::fromEncoded(key), sheetBytesLeft_, bytes))
            bytes.clear();
        sheetBytesLeft_ -= bytes.size();
        return *sheets_.insert(key, DecodeHtml(bytes));
    }

    // Decodes the pictures in parallel, each within its share of the page's
    // picture memory, charging every one its time whatever comes of it.
    void DecodePictures()
    {
        const qsizetype count = std::min<qsizetype>(pictureNames_.size(), MaxPagePictureRequests);
        if (count == 0)
            return;
        const qint64 share = std::min(MaxPagePictureBytes, MaxPagePicturesBytes / count);
        const qint64 budget = std::chrono::nanoseconds(PagePicturesTime).count();
        std::atomic<qsizetype> next{0};
        std::atomic<qint64> spent{0};
        std::mutex decoded;
        const auto work = [&] {
            for (qsizetype i = next++; i < count; i = next++) {
                if (spent >= budget)
                    continue; // refused without decoding
                const qint64 start = ThreadCpuNanoseconds();
                QByteArray bytes;
                QImage picture;
                if (ReadPageResource(folder_, QUrl::fromEncoded(pictureNames_[i]), MaxPagePictureFileBytes, bytes))
                    DecodePagePicture(bytes, picture, nullptr, share);
                spent += ThreadCpuNanoseconds() - start;
                if (!picture.isNull()) {
                    std::lock_guard lock(decoded);
                    pictures_.insert(pictureNames_[i], picture);
                }
            }
        };
        // Each decode may hold a picture at its full size (MaxPictureBytes)
        // at once: the child's memory limit holds this many beside the page.
        constexpr int MaxDecodingThreads = 8;
        std::vector<std::thread> threads;
        const qsizetype decoders = std::min<qsizetype>({QThread::idealThreadCount(), MaxDecodingThreads, count});
        for (qsizetype i = 1; i < decoders; ++i)
            threads.emplace_back(work);
        work();
        for (std::thread &thread : threads)
            thread.join();
    }

    // Parses and lays out the page whole with its pictures, as the view will.
    void LayOut()
    {
        PageDocument document(url_, width_, font_, [this](int type, const QUrl &name) -> QVariant {
            const QByteArray key = PageResourceKey(url_, name);
            if (type == QTextDocument::ImageResource)
                return pictures_.value(key, RefusedPicture());
            if (type == QTextDocument::StyleSheetResource)
                return sheets_.value(key);
            return QByteArray();
        });
        document.setHtml(html_);
        document.documentLayout()->documentSize();
    }

    bool Write(qint64 took, qint64 held) const
    {
        for (auto sheet = sheets_.cbegin(); sheet != sheets_.cend(); ++sheet) {
            if (!WriteRecord(ChildRecord::Name, sheet.key()) || !WriteRecord(ChildRecord::StyleSheet, sheet->toUtf8()))
                return false;
        }
        for (auto picture = pictures_.cbegin(); picture != pictures_.cend(); ++picture) {
            if (!WriteRecord(ChildRecord::Name, picture.key()) || !WritePictureRecord(*picture))
                return false;
        }
        char page[16];
        qToLittleEndian<qint64>(took, page);
        qToLittleEndian<qint64>(held, page + 8);
        return WriteRecord(ChildRecord::Page, QByteArrayView(page, sizeof page));
    }

    const QString folder_;
    const QUrl url_;
    const int width_;
    const QFont font_;
    const QString html_;
    qint64 sheetBytesLeft_;
    QHash<QByteArray, QString> sheets_;
    QList<QByteArray> pictureNames_;
    QSet<QByteArray> pictureKeys_;
    QHash<QByteArray, QImage> pictures_;
};

} // namespace

int PreparePage(const QString &folder, const QUrl &url, int width, const QFont &font, const QByteArray &html)
{
    return PagePreparation(folder, url, width, font, html).Run();
}
